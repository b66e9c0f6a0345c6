/*
 * Holds the parts of file reading and saving that make no system call of their own: temporary
 * names, reading in blocks through readNext, and the operator's text for a failed write.
 * readWholeFile is readUpTo with a limit that no string can exceed.
 */
#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/file_names.h"

namespace velmora {

std::filesystem::path temporaryNameBeside(const std::filesystem::path& target, unsigned long processId) {
  // The process number tells programs apart and the counter tells the saves within one apart, as
  // in ".a.txt.new-41-0".
  static std::atomic<unsigned> counter{0};
  std::filesystem::path name = ".";
  name += target.filename();
  name += ".new-" + std::to_string(processId) + "-" + std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

std::error_code readUpTo(const FileHandle& file, std::size_t most, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (std::size_t got = 0; bytes.size() < most; bytes.append(buffer, got)) {
    // At least one byte is asked for here, so a got of 0 means the end of the file. With full
    // reads, a limit of 70000 asks for 65536 and then 4464.
    const std::size_t wanted = std::min(sizeof buffer, most - bytes.size());
    if (const std::error_code error = readNext(file, std::span(buffer, wanted), got); error || got == 0) return error;
  }
  return {};
}

std::error_code readWholeFile(const std::filesystem::path& path, std::string& bytes) {
  std::error_code error;
  const FileHandle file = openToRead(path, error);
  return error ? error : readUpTo(file, bytes.max_size(), bytes);
}

namespace {

bool isQuotaExceeded([[maybe_unused]] std::error_code error) {
#ifdef EDQUOT
  // std::errc has no name for a used-up quota, so the raw code is compared.
  return error == std::error_code(EDQUOT, std::generic_category());
#else
  return false;
#endif
}

}  // namespace

std::string writeFailureText(std::error_code error, const std::string& fileName) {
  if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block)
    return fileName + " 正被其他程序占用";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return "没有写入 " + fileName + " 的权限";
  if (error == std::errc::no_space_on_device || isQuotaExceeded(error)) return "磁盘已满";
  if (error == std::errc::read_only_file_system) return "文件夹只读";
  return error.message();
}

}  // namespace velmora
