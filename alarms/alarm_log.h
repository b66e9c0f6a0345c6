#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_journal.h"
#include "alarms/alarm_rules.h"
#include "records/history_log.h"

namespace velmora {

// Someone to tell of every journal row, on the thread that caused it (the worker for a reading, the
// window for an acknowledgement), before the row is written. It never waits for another thread.
class AlarmListener {
 public:
  virtual ~AlarmListener() = default;
  virtual void alarmJournaled(const AlarmEvent& event) = 0;
};

// The alarms of every point and their journal, Alarms.csv, rolled over to Alarms-old.csv. Rows that
// cannot be written now wait in memory as History.csv's do. Readings come from the worker thread,
// acknowledgements and reads from the UI thread; the one lock is held across a journal write, which
// never waits for another program.
class AlarmLog {
 public:
  using Status = HistoryLog::Status;
  static constexpr std::uint64_t kRollOverBytes = HistoryLog::kRollOverBytes;
  static constexpr std::size_t kMaxPendingRows = HistoryLog::kMaxPendingRows;

  explicit AlarmLog(std::filesystem::path directory = ".", std::uint64_t rollOverBytes = kRollOverBytes);

  void setSettings(const AlarmSettings& settings);
  AlarmSettings settings() const;

  // Rebuilds the alarms from the journal, before the first reading: an alarm active when the program
  // stopped is active again, and its next readings decide from there.
  void restore(int pointCount);

  // The events a reading caused, already journaled. A write of rows still waiting is tried again even
  // when it caused none.
  std::vector<AlarmEvent> onReading(const AlarmReading& reading);
  std::vector<AlarmEvent> acknowledge(int point);
  std::vector<AlarmEvent> acknowledgeAll();

  // Unacknowledged first, then the newest first.
  std::vector<Alarm> current() const;
  std::size_t activeCount() const;
  std::size_t unacknowledgedCount() const;

  // Of the last journal write.
  Status journalStatus() const;

  // Told of every journal row from now on, as it is kept; nullptr for no one.
  void setObserver(AlarmListener* observer) { observer_ = observer; }

  std::filesystem::path currentPath() const { return directory_ / kAlarmJournalFile; }
  std::filesystem::path oldPath() const { return directory_ / kOldAlarmJournalFile; }

 private:
  // A point by its concentrator and its place there (from 0), which its label names; its index
  // across the line follows the point count, which may change.
  using PointKey = std::pair<int, int>;

  struct JournalRow {
    std::string text;
  };

  // The point's alarm, normal at first, with the index that the point count now gives it.
  PointAlarm& pointFor(int point, int concentrator, int pointCount);
  std::vector<AlarmEvent> acknowledgeWhere(std::optional<int> point);  // every point: none
  void journal(const std::vector<AlarmEvent>& events);

  std::filesystem::path directory_;
  std::uint64_t rollOverBytes_;
  std::atomic<AlarmListener*> observer_{nullptr};

  mutable std::mutex mutex_;
  AlarmSettings settings_;
  std::map<PointKey, PointAlarm> points_;
  PendingRows<JournalRow> pending_{kMaxPendingRows};
  Status status_;
};

}  // namespace velmora
