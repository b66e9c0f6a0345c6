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

// The alarms of every point and concentrator and their journal, Alarms.csv, rolled over to
// Alarms-old.csv. Rows that cannot be written now wait in memory as History.csv's do. Readings and
// turns come from the worker thread, the layout, acknowledgements and reads from the UI thread; the
// one lock is held across a journal write, which never waits for another program.
class AlarmLog {
 public:
  using Status = HistoryLog::Status;
  static constexpr std::uint64_t kRollOverBytes = HistoryLog::kRollOverBytes;
  static constexpr std::size_t kMaxPendingRows = HistoryLog::kMaxPendingRows;

  // `rowsWaiting`, if given, is kept at the count of rows waiting in memory after every journal
  // write, for a reader that must not wait for the lock; it must outlive the log.
  explicit AlarmLog(std::filesystem::path directory = ".", std::uint64_t rollOverBytes = kRollOverBytes,
                    std::atomic<std::size_t>* rowsWaiting = nullptr);

  void setSettings(const AlarmSettings& settings);
  AlarmSettings settings() const;

  // Rebuilds the alarms from the journal, before the first reading: an alarm active when the program
  // stopped is active again, and its next readings decide from there.
  void restore(int pointCount);

  // The layout in force from now on. The alarms of points and concentrators outside it return
  // (detail "点已移除": nothing is left to judge them) and are acknowledged as any other; readings and
  // turns from outside it are passed over. Until a layout is given every point and concentrator counts.
  std::vector<AlarmEvent> setLayout(const AlarmLayout& layout);

  // The events a reading or a concentrator's turn caused, already journaled. A write of rows still
  // waiting is tried again even when it caused none.
  std::vector<AlarmEvent> onReading(const AlarmReading& reading);
  std::vector<AlarmEvent> onConcentratorTurn(int address, ConcentratorHeard heard);

  std::vector<AlarmEvent> acknowledge(const AlarmKey& key);
  // The point's alarm by its index across the line; never a concentrator's.
  std::vector<AlarmEvent> acknowledge(int point);
  std::vector<AlarmEvent> acknowledgeAll();

  // Every alarm not normal, the unacknowledged first, then the newest first.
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
  struct JournalRow {
    std::string text;
  };

  // The alarm of a point or a concentrator, normal at first; a point's with the index that the point
  // count now gives it.
  TrackedAlarm& pointFor(int point, int concentrator, int pointCount);
  TrackedAlarm& concentratorFor(int address);
  bool inLayout(const AlarmKey& key) const { return !layout_ || layout_->holds(key); }
  template <typename Which>
  std::vector<AlarmEvent> acknowledgeWhere(Which which);
  void journal(const std::vector<AlarmEvent>& events);

  std::filesystem::path directory_;
  std::uint64_t rollOverBytes_;
  std::atomic<std::size_t>* rowsWaiting_;
  std::atomic<AlarmListener*> observer_{nullptr};

  mutable std::mutex mutex_;
  AlarmSettings settings_;
  std::optional<AlarmLayout> layout_;
  // By key: whatever the point count, a point keeps its alarm, and points and concentrators never meet.
  std::map<AlarmKey, TrackedAlarm> alarms_;
  PendingRows<JournalRow> pending_{kMaxPendingRows};
  Status status_;
};

}  // namespace velmora
