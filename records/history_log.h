#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/clock_text.h"  // historyTime, which each row begins with
#include "records/history_archive.h"
#include "records/history_layout.h"

namespace velmora {

// Rows waiting in memory for a file that cannot take them now, oldest first; beyond the bound the
// oldest make room and are counted as dropped. A Row carries its line in `text`.
template <typename Row>
class PendingRows {
 public:
  explicit PendingRows(std::size_t bound) : bound_(bound) {}

  void keep(Row row) {
    if (rows_.size() == bound_) {
      rows_.pop_front();
      ++dropped_;
    }
    rows_.push_back(std::move(row));
  }

  std::string text() const {
    std::string bytes;
    for (const Row& row : rows_) bytes += row.text;
    return bytes;
  }

  const Row& front() const { return rows_.front(); }
  const std::deque<Row>& rows() const { return rows_; }
  bool empty() const { return rows_.empty(); }
  std::size_t size() const { return rows_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  void clear() { rows_.clear(); }

 private:
  std::size_t bound_;
  std::deque<Row> rows_;
  std::uint64_t dropped_ = 0;
};

struct AppendOutcome {
  bool written = false;  // also when only the roll-over failed
  std::error_code error;
};

// Appends `rows` to `current`, with `header` first where the file is empty, under a lock that no other
// writer holds meanwhile; never waits for that lock. A failed write leaves the file as it was. Beyond
// `rollOverBytes` the file becomes `old`, replacing it.
// `beforeRollOver`, where given, is called while the file is still locked, before `old` is replaced.
AppendOutcome appendRolling(const std::filesystem::path& current, const std::filesystem::path& old,
                            std::uint64_t rollOverBytes, std::string_view header, std::string_view rows,
                            const std::function<void()>& beforeRollOver = {});

// History.csv: one row per complete scan, rolled over to History-old.csv once it has grown beyond
// the threshold. A row that cannot be written now (the file held by another program, not writable,
// the disk full) waits in memory and goes out, in order, before the next row once the file opens
// again; beyond kMaxPendingRows the oldest waiting rows are dropped and counted. The first row of
// a layout other than the record's last goes out only after its line in History-layout.csv.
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

  // Appends a row of the layout's width() values stamped with `when` in local time. Never throws and
  // never waits for another program: a file held by one counts as not writable now.
  Status AppendScan(const float* values, HistoryLayout layout, std::time_t when = std::time(nullptr)) noexcept;

  // History-old.csv goes to `archive` at each roll-over instead of being replaced; none by default.
  // The line's thread, between scans. The archive outlives the log's use of it.
  void setArchive(HistoryArchive* archive) { archive_ = archive; }

  std::filesystem::path currentPath() const { return directory_ / "History.csv"; }
  std::filesystem::path oldPath() const { return directory_ / "History-old.csv"; }
  std::filesystem::path layoutPath() const { return directory_ / kLayoutRecordFile; }

 private:
  struct Row {
    HistoryLayout layout;
    std::time_t when;
    std::string text;
  };

  std::error_code flush();
  // Records the layouts of the waiting rows that the record does not end with yet.
  std::error_code recordLayoutChanges();

  std::filesystem::path directory_;
  std::uint64_t rollOverBytes_;
  PendingRows<Row> pending_{kMaxPendingRows};
  bool recordRead_ = false;
  std::optional<HistoryLayout> recorded_;  // the record's last layout, once read
  std::string header_;                     // for rows of headerWidth_ values
  std::size_t headerWidth_ = 0;
  HistoryArchive* archive_ = nullptr;
};

// "Time,Pos1,...,PosN" and "YYYYMMDD-HH:MM:SS,v1,...,vN", each with CR LF, whatever the process's
// locale: fixed decimals with "." as the decimal point.
std::string historyHeader(std::size_t valueCount);
std::string historyRow(std::span<const float> values, std::time_t when);

}  // namespace velmora
