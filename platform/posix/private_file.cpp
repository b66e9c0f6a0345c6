/*
 * Reads a private file and looks up the host name. The type, owner and mode are taken by fstat
 * from the handle already open, so the file judged is the file read even if the path is replaced
 * meanwhile. One that fails the test yields only its mode and owner, with none of its content
 * read.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/file_io.h"
#include "platform/file_names.h"

namespace velmora {
namespace {

bool isPrivate(const struct stat& status) {
  // 077 is every group and other bit: 0640 leaves 040 and is refused, 0600 and 0400 leave 0.
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

std::string exposureOf(const struct stat& status) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string("必须是运行本程序的用户自己的文件，且只有该用户可读写（chmod 600）；现为权限 ") + mode +
         "、属主 uid " + std::to_string(status.st_uid) + "。";
}

}  // namespace

PrivateFileRead readPrivateFile(const std::filesystem::path& path, std::size_t most) {
  std::error_code error;
  const FileHandle file = openToRead(path, error);
  if (error) return {.error = error};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return {.error = lastError()};
  if (!isPrivate(status)) return {.exposure = exposureOf(status)};
  std::string bytes;
  if (const std::error_code error = readUpTo(file, most, bytes)) return {.error = error};
  return {.bytes = std::move(bytes)};
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace velmora
