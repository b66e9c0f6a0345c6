#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "records/fault_notice.h"

namespace velmora {

// Keeps the History-old.csv that a roll-over would replace, for 保留天数 days: the roll-over moves it
// into History-archive/ (a rename, no copy, on the line's thread), and the archive's own thread
// compresses it there into History-<its first row's stamp>.csv.gz, written under a temporary name,
// synced and renamed, so that a stop at any moment leaves no half file under the final name. A file
// moved in and not yet compressed when the program stopped is compressed at the next start. Files
// whose last row is older than the retention are removed, oldest first.
// A failure (a full disk, a folder that takes no file) is told once until the archive works again,
// and never holds up History.csv: at worst History-old.csv is replaced as without an archive.
// Threads: take() on the line's thread; the rest on the archive's own thread, `tell` included.
class HistoryArchive {
 public:
  static constexpr const char* kFolderName = "History-archive";
  // What the operator reads: a text and its detail. Never waits.
  using Tell = FaultNotice::Tell;

  HistoryArchive(std::filesystem::path directory, int keepDays, Tell tell);
  ~HistoryArchive();
  HistoryArchive(const HistoryArchive&) = delete;
  HistoryArchive& operator=(const HistoryArchive&) = delete;

  // At a roll-over, before `old` is replaced: moves it into the archive's folder. Never waits for the
  // compression, and never throws.
  void take(const std::filesystem::path& old) noexcept;

  std::filesystem::path folder() const { return directory_ / kFolderName; }

 private:
  void run();
  void archiveWaiting();
  std::error_code archive(const std::filesystem::path& moved);
  void removeExpired();

  std::filesystem::path directory_;
  int keepDays_;
  FaultNotice fault_;  // the archive's thread only, after the start

  std::mutex mutex_;
  std::condition_variable changed_;
  bool taken_ = false;         // something was moved in since the thread last looked
  std::error_code takeError_;  // of the last move in, for the thread to tell
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is in place
};

// The history files the archive in `folder` holds: those compressed and those moved in and not yet
// compressed, by name.
std::vector<std::filesystem::path> archivedFiles(const std::filesystem::path& folder);
// When the first row of one of them was written, as its name says; none for one not yet compressed.
std::optional<std::int64_t> archivedFirstRow(const std::filesystem::path& file);
// The rows of one of them, as History.csv held them.
std::error_code readArchivedFile(const std::filesystem::path& file, std::string& bytes);

// "History-YYYYMMDD-HHMMSS.csv.gz" for a History.csv whose first row has `stamp` ("YYYYMMDD-HH:MM:SS"):
// a name without the colons that Windows refuses in file names.
std::string archiveName(std::string_view stamp);

}  // namespace velmora
