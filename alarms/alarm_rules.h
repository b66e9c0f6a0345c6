#pragma once

#include <compare>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// When a point or a concentrator alarms and returns, apart from where its changes are kept: no files,
// no locks, no clock (the caller says when it is).

struct AlarmSettings {
  int onDelay = 2;        // consecutive readings in a condition before it alarms; below 1 counts as 1
  double deadband = 2.0;  // °C back inside a limit before its alarm returns, not negative
  bool bell = false;      // for the window: sound while an alarm is unacknowledged
};

// ConcentratorLost is a concentrator's own alarm; the others are a point's.
enum class AlarmCondition { High, Low, Silent, ConcentratorLost };
enum class AlarmState { Normal, ActiveUnacknowledged, ActiveAcknowledged, ReturnedUnacknowledged };
enum class AlarmChange { Activated, Returned, Acknowledged };
// Why a change happened, where the change alone does not say: PointRemoved, a return because the
// layout no longer has the point or concentrator.
enum class AlarmDetail { None, PointRemoved };

bool isActive(AlarmState state);
bool isUnacknowledged(AlarmState state);

// The index of an alarm that has no point across the line: a concentrator's own, or a point the
// layout no longer has.
inline constexpr int kNoPoint = -1;

// "集中器<address>": the label of a concentrator's own alarm.
std::string concentratorAlarmLabel(int address);

// Which alarm, whatever the layout: a point's by its concentrator and its place there (from 0), as
// its label names it; a concentrator's own with no place. A point's index across the line moves when
// the point count changes, and a concentrator has none.
struct AlarmKey {
  int concentrator;
  std::optional<int> place;

  auto operator<=>(const AlarmKey&) const = default;
};

// The points and concentrators the line is set up with: concentrators 1 to `concentratorCount`
// (a concentrator's own alarm only up to the line's four), `pointCount` points each.
struct AlarmLayout {
  int concentratorCount;
  int pointCount;

  bool holds(const AlarmKey& key) const;
};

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

// A NaN that is not the silent pattern is a concentrator not heard: it tells nothing of the point.
bool isHeard(const AlarmReading& reading);

// How a concentrator stands after one of its turns, as the line counts them: answered (a good
// reply), missed, or lost (too many turns in a row without a good reply).
enum class ConcentratorHeard { Answered, Missed, Lost };

// One change of an alarm: a row of Alarms.csv.
struct AlarmEvent {
  std::time_t time;
  int point;  // as Alarm::point
  std::string label;
  int concentrator;
  AlarmCondition condition;
  float value;               // NaN for a silent sensor and for a concentrator
  std::optional<int> limit;  // the limit then in force; none for a silent sensor and for a concentrator
  AlarmChange change;
  AlarmDetail detail = AlarmDetail::None;
};

// An alarm. `condition`, `since`, `value` and `limit` are those of its last activation.
struct Alarm {
  int point;  // index across the line by the point count in force, from 0; kNoPoint where there is none
  std::string label;
  int concentrator;
  std::optional<int> place = std::nullopt;  // as AlarmKey's: none for a concentrator's own alarm
  AlarmCondition condition = AlarmCondition::High;
  AlarmState state = AlarmState::Normal;
  std::time_t since = 0;
  float value = std::numeric_limits<float>::quiet_NaN();
  std::optional<int> limit = std::nullopt;

  AlarmKey key() const { return {concentrator, place}; }
};

// The one way a change reaches an alarm, for readings, acknowledgements and the journal alike; false
// where it does not apply (a journal may hold the return or the acknowledgement of an alarm whose
// activation rolled away with Alarms-old.csv).
bool apply(Alarm& alarm, const AlarmEvent& event);

// An alarm and what decides its changes: a point's readings, with its count toward the on-delay, or a
// concentrator's turns, whose count the line keeps (the turns to lost are its on-delay, and a good
// reply returns it: it has no deadband). The changes it makes at `now` are applied to `alarm` and
// added to `events`.
struct TrackedAlarm {
  Alarm alarm;
  std::optional<AlarmCondition> candidate = std::nullopt;  // the condition being counted toward the on-delay
  int candidateCount = 0;

  // A point's reading that was heard.
  void judge(const AlarmReading& reading, const AlarmSettings& settings, std::time_t now,
             std::vector<AlarmEvent>& events);
  // A concentrator's turn.
  void judge(ConcentratorHeard heard, std::time_t now, std::vector<AlarmEvent>& events);
  // Acknowledges the alarm where it awaits that.
  void acknowledge(std::time_t now, std::vector<AlarmEvent>& events);
  // Returns an active alarm whose point or concentrator the layout no longer has.
  void returnRemoved(std::time_t now, std::vector<AlarmEvent>& events);

 private:
  // Counts a reading in `condition` (none: in no condition); true once the on-delay is reached.
  bool confirms(std::optional<AlarmCondition> condition, int onDelay);
  void change(AlarmChange change, AlarmCondition condition, float value, std::optional<int> limit, std::time_t now,
              std::vector<AlarmEvent>& events, AlarmDetail detail = AlarmDetail::None);
};

}  // namespace velmora
