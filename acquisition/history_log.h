#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace velmora {

// History.csv: one row per complete scan, rolled over to History-old.csv once it has grown beyond
// the threshold. A row that cannot be written now (the file held by another program, not writable,
// the disk full) waits in memory and goes out, in order, before the next row once the file opens
// again; beyond kMaxPendingRows the oldest waiting rows are dropped and counted.
class HistoryLog {
 public:
  static constexpr std::uint64_t kRollOverBytes = 10485760;
  static constexpr std::size_t kMaxPendingRows = 10000;

  struct Status {
    std::size_t pendingRows = 0;    // rows waiting for the file
    std::uint64_t droppedRows = 0;  // rows lost to the bound since the log was made
    std::error_code lastError;      // of this call; empty when every row went out and any roll-over was done
  };

  explicit HistoryLog(std::filesystem::path directory = ".", std::uint64_t rollOverBytes = kRollOverBytes);

  // Appends a row of `count` values stamped with the local time now. Never throws and never waits
  // for another program: a file held by one counts as not writable now.
  Status AppendScan(const float* values, std::uint8_t count) noexcept;

  std::filesystem::path currentPath() const { return directory_ / "History.csv"; }
  std::filesystem::path oldPath() const { return directory_ / "History-old.csv"; }

 private:
  struct Row {
    std::size_t valueCount;
    std::string text;
  };

  void keep(Row row);
  std::error_code flush();

  std::filesystem::path directory_;
  std::uint64_t rollOverBytes_;
  std::deque<Row> pending_;
  std::uint64_t dropped_ = 0;
};

// "Time,Pos1,...,PosN" and "YYYYMMDD-HH:MM:SS,v1,...,vN", each with CR LF, whatever the process's
// locale: fixed decimals with "." as the decimal point.
std::string historyHeader(std::size_t valueCount);
std::string historyRow(std::span<const float> values, std::time_t when);

}  // namespace velmora
