#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/history_log.h"

namespace velmora {

struct AlarmSettings {
  int onDelay = 2;        // consecutive readings in a condition before it alarms; below 1 counts as 1
  double deadband = 2.0;  // °C back inside a limit before its alarm returns, not negative
  bool bell = false;      // for the window: sound while an alarm is unacknowledged
};

enum class AlarmCondition { High, Low, Silent };
enum class AlarmState { Normal, ActiveUnacknowledged, ActiveAcknowledged, ReturnedUnacknowledged };
enum class AlarmChange { Activated, Returned, Acknowledged };

// One reading of a point as the worker took it from a reply.
struct AlarmReading {
  int point;         // index across the line, from 0, as the grid and History.csv count
  int concentrator;  // its address, from 1
  int pointCount;    // points per concentrator, which places `point` within its concentrator
  float value;       // NaN when not heard
  bool silent;       // the concentrator reported the sensor silent (FF FF FF FF)
  int lowerLimit;
  int upperLimit;
};

// One row of Alarms.csv.
struct AlarmEvent {
  std::time_t time;
  int point;
  std::string label;
  int concentrator;
  AlarmCondition condition;
  float value;               // NaN for a silent sensor
  std::optional<int> limit;  // the limit then in force; none for a silent sensor
  AlarmChange change;
};

// Someone to tell of every journal row, on the thread that caused it: the worker for a reading, the
// window for an acknowledgement. It takes a copy and returns at once.
class AlarmListener {
 public:
  virtual ~AlarmListener() = default;
  virtual void alarmJournaled(const AlarmEvent& event) = 0;
};

// A point's alarm. `condition`, `since`, `value` and `limit` are those of its last activation.
struct Alarm {
  int point;
  std::string label;
  int concentrator;
  AlarmCondition condition = AlarmCondition::High;
  AlarmState state = AlarmState::Normal;
  std::time_t since = 0;
  float value = std::numeric_limits<float>::quiet_NaN();
  std::optional<int> limit = std::nullopt;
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

  std::filesystem::path currentPath() const { return directory_ / "Alarms.csv"; }
  std::filesystem::path oldPath() const { return directory_ / "Alarms-old.csv"; }

 private:
  // A point by its concentrator and its place there (from 0), which its label names; its index
  // across the line follows the point count, which may change.
  using PointKey = std::pair<int, int>;

  struct PointAlarm {
    Alarm alarm;
    std::optional<AlarmCondition> candidate = std::nullopt;  // the condition being counted toward the on-delay
    int candidateCount = 0;

    // Counts a reading in `condition` (none: in no condition); true once the on-delay is reached.
    bool confirms(std::optional<AlarmCondition> condition, int onDelay);
  };

  struct JournalRow {
    std::string text;
  };

  // The point's alarm, normal at first, with the index that the point count now gives it.
  PointAlarm& pointFor(int point, int concentrator, int pointCount);
  void judge(PointAlarm& point, const AlarmReading& reading, std::vector<AlarmEvent>& events) const;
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

// Every event of Alarms-old.csv, then Alarms.csv, in `directory`, oldest first; a line that is not a
// whole journal row is passed over. `pointCount` gives each event its point index.
std::vector<AlarmEvent> readAlarmJournal(const std::filesystem::path& directory, int pointCount);

std::string conditionText(AlarmCondition condition);
std::string changeText(AlarmChange change);

}  // namespace velmora
