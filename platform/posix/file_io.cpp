#include "platform/file_io.h"

#include "platform/file_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora {
namespace {

// 0666 lets the umask decide the bits of a new file, as for any file the operator creates.
constexpr mode_t kNewFileMode = 0666;

FileHandle openWith(const std::filesystem::path& path, int flags, std::error_code& error) {
  FileHandle file(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, kNewFileMode));
  error = file.isOpen() ? std::error_code{} : lastError();
  return file;
}

// Linux follows at most this many links in one path.
constexpr int kMostLinks = 40;

// Where `path` is a link, or a link to a link, the file it ends at: a save writes that file and the link
// stays a link. The file need not exist.
std::error_code followLinks(std::filesystem::path path, std::filesystem::path& target) {
  std::error_code error;
  for (int link = 0; link < kMostLinks; ++link) {
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
      target = std::move(path);
      return {};
    }
    path = path.parent_path() / std::filesystem::read_symlink(path, error);
    if (error) return error;
  }
  return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

// The new file gets the owner and group of the one it replaces where the system lets us give them. A user
// who may not give a file away may still keep its group, which is often what lets the others write it.
// Beyond that a save does not fail over whom the file belongs to.
std::error_code keepOwnerAndGroup(const FileHandle& file, const struct stat& replaced) {
  const auto notAllowed = [] { return errno == EPERM || errno == EINVAL; };
  if (::fchown(file.get(), replaced.st_uid, replaced.st_gid) == 0) return {};
  if (!notAllowed()) return lastError();
  if (::fchown(file.get(), static_cast<uid_t>(-1), replaced.st_gid) == 0 || notAllowed()) return {};
  return lastError();
}

std::error_code syncAll(const FileHandle& file) { return ::fsync(file.get()) == 0 ? std::error_code{} : lastError(); }

// Writes the new file whole, with the owner, group and mode of the file it replaces if there is one.
std::error_code fillNewFile(const FileHandle& file, std::string_view bytes, const struct stat* replaced) {
  if (const auto error = writeAll(file, bytes)) return error;
  if (replaced) {
    if (const auto error = keepOwnerAndGroup(file, *replaced)) return error;
    // After the owner, since giving a file away clears its set-user-ID and set-group-ID bits.
    if (::fchmod(file.get(), replaced->st_mode & 07777) != 0) return lastError();
  }
  return syncAll(file);
}

// A folder that takes no new file may still hold a file we may write.
bool folderRefusesNewFiles(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Unlike a rename this can leave the file half-written, but it is the one way left to save it.
std::error_code overwriteInPlace(const std::filesystem::path& target, std::string_view bytes) {
  std::error_code error;
  FileHandle file = openWith(target, O_WRONLY, error);
  if (error) return error;
  error = writeAll(file, bytes);
  if (!error) error = truncateTo(file, bytes.size());
  if (!error) error = syncAll(file);
  const auto closeError = file.close();
  return error ? error : closeError;
}

}  // namespace

FileHandle openToRead(const std::filesystem::path& path, std::error_code& error) {
  return openWith(path, O_RDONLY, error);
}

FileHandle openToWrite(const std::filesystem::path& path, std::error_code& error) {
  return openWith(path, O_WRONLY | O_CREAT, error);
}

FileHandle openToAppendLocked(const std::filesystem::path& path, std::error_code& error) {
  FileHandle file = openWith(path, O_WRONLY | O_APPEND | O_CREAT, error);
  if (!error && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    error = lastError();
    file = FileHandle();
  }
  return file;
}

std::error_code statusOf(const FileHandle& file, FileStatus& status) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return lastError();
  status = {.identity = {.volume = info.st_dev, .index = info.st_ino},
            .size = static_cast<std::uint64_t>(info.st_size),
            .regular = S_ISREG(info.st_mode)};
  return {};
}

std::error_code writeAll(const FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code writeAt(const FileHandle& file, std::uint64_t offset, std::string_view bytes) {
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return lastError();
  return writeAll(file, bytes);
}

std::size_t readAt(const FileHandle& file, std::uint64_t offset, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::pread(file.get(), into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::error_code truncateTo(const FileHandle& file, std::uint64_t size) {
  return ::ftruncate(file.get(), static_cast<off_t>(size)) == 0 ? std::error_code{} : lastError();
}

std::error_code syncData(const FileHandle& file) {
  return ::fdatasync(file.get()) == 0 ? std::error_code{} : lastError();
}

std::error_code syncFolder(const std::filesystem::path& folder) {
  std::error_code error;
  const FileHandle handle = openWith(folder, O_RDONLY | O_DIRECTORY, error);
  if (error) return error;
  return syncAll(handle);
}

std::error_code checkFolderAccess(const std::filesystem::path& folder) {
  return ::access(folder.c_str(), R_OK | W_OK | X_OK) == 0 ? std::error_code{} : lastError();
}

std::error_code readNext(const FileHandle& file, std::span<char> into, std::size_t& got) {
  for (;;) {
    const ssize_t n = ::read(file.get(), into.data(), into.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    got = static_cast<std::size_t>(n);
    return {};
  }
}

std::error_code replaceFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path target;
  if (const auto error = followLinks(path, target)) return error;
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // A rename would go over a file that its owner made read-only; honour that instead.
  if (exists && ::access(target.c_str(), W_OK) != 0) return lastError();
  const struct stat* replaced = exists && S_ISREG(existing.st_mode) ? &existing : nullptr;

  const std::filesystem::path temporary = temporaryNameBeside(target, static_cast<unsigned long>(::getpid()));
  std::error_code error;
  FileHandle file = openWith(temporary, O_WRONLY | O_CREAT | O_EXCL, error);
  if (error) return replaced && folderRefusesNewFiles(error.value()) ? overwriteInPlace(target, bytes) : error;
  error = fillNewFile(file, bytes, replaced);
  if (const auto closeError = file.close(); !error) error = closeError;
  if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = lastError();
  if (error) ::unlink(temporary.c_str());
  return error;
}

std::error_code moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : lastError();
}

}  // namespace velmora
