#include "records/history_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/file_io.h"

namespace velmora {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// An open log file, locked against any other writer for as long as it is held.
class LockedFile {
 public:
  explicit LockedFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666)) {
    if (fd_ < 0) {
      error_ = lastError();
    } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      error_ = lastError();
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  std::error_code error() const { return error_; }
  int fd() const { return fd_; }

  bool stat(struct stat& info) const { return ::fstat(fd_, &info) == 0; }

  // Closing reports what a delayed write could not do.
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : lastError();
  }

 private:
  int fd_;
  std::error_code error_;
};

}  // namespace

std::string historyHeader(std::size_t valueCount) {
  std::string header = "Time";
  for (std::size_t i = 1; i <= valueCount; ++i) header += ",Pos" + std::to_string(i);
  return header + "\r\n";
}

std::string historyTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[80];  // room for any int the fields may hold
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

std::string historyRow(std::span<const float> values, std::time_t when) {
  std::string row = historyTime(when);
  char number[64];
  for (const float value : values) {
    const auto result =
        std::to_chars(number, number + sizeof number, static_cast<double>(value), std::chars_format::fixed, 6);
    row += ',';
    row.append(number, result.ptr);
  }
  return row + "\r\n";
}

HistoryLog::HistoryLog(std::filesystem::path directory, std::uint64_t rollOverBytes)
    : directory_(std::move(directory)), rollOverBytes_(rollOverBytes) {}

HistoryLog::Status HistoryLog::AppendScan(const float* values, std::uint8_t count, std::time_t when) noexcept {
  Status status;
  try {
    pending_.keep(Row{count, historyRow(std::span(values, count), when)});
    status.lastError = flush();
  } catch (const std::bad_alloc&) {
    status.lastError = std::make_error_code(std::errc::not_enough_memory);
  }
  status.pendingRows = pending_.size();
  status.droppedRows = pending_.dropped();
  return status;
}

std::error_code HistoryLog::flush() {
  const auto [written, error] = appendRolling(currentPath(), oldPath(), rollOverBytes_,
                                              historyHeader(pending_.front().valueCount), pending_.text());
  if (written) pending_.clear();
  return error;
}

AppendOutcome appendRolling(const std::filesystem::path& current, const std::filesystem::path& old,
                            std::uint64_t rollOverBytes, std::string_view header, std::string_view rows) {
  LockedFile file(current);
  if (file.error()) return {false, file.error()};

  struct stat before {};
  if (!file.stat(before)) return {false, lastError()};
  // A file with nothing in it yet gets its header, also one left empty by an earlier failed write.
  std::string headed;
  std::string_view bytes = rows;
  if (before.st_size == 0) bytes = headed.append(header).append(rows);

  if (const auto error = writeAll(file.fd(), bytes)) {
    // Take back a partial row, so that the file holds whole rows only and the row can go out again.
    if (S_ISREG(before.st_mode)) static_cast<void>(::ftruncate(file.fd(), before.st_size));
    return {false, error};
  }

  struct stat after {};
  std::error_code error;
  // Rolled while still locked, so that no other writer appends between the size and the rename;
  // rename replaces the old file in one step, so a stop at any moment leaves both files whole.
  if (file.stat(after) && S_ISREG(after.st_mode) && static_cast<std::uint64_t>(after.st_size) > rollOverBytes &&
      ::rename(current.c_str(), old.c_str()) != 0)
    error = lastError();
  if (const auto closeError = file.close(); !error) error = closeError;
  return {true, error};
}

}  // namespace velmora
