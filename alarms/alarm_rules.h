#pragma once

#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// When a point alarms and returns, apart from where its changes are kept: no files, no locks, no
// clock (the caller says when it is).

struct AlarmSettings {
  int onDelay = 2;        // consecutive readings in a condition before it alarms; below 1 counts as 1
  double deadband = 2.0;  // °C back inside a limit before its alarm returns, not negative
  bool bell = false;      // for the window: sound while an alarm is unacknowledged
};

enum class AlarmCondition { High, Low, Silent };
enum class AlarmState { Normal, ActiveUnacknowledged, ActiveAcknowledged, ReturnedUnacknowledged };
enum class AlarmChange { Activated, Returned, Acknowledged };

bool isActive(AlarmState state);
bool isUnacknowledged(AlarmState state);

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

// One change of a point's alarm: a row of Alarms.csv.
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

// The one way a change reaches an alarm, for readings, acknowledgements and the journal alike; false
// where it does not apply (a journal may hold the return or the acknowledgement of an alarm whose
// activation rolled away with Alarms-old.csv).
bool apply(Alarm& alarm, const AlarmEvent& event);

// A point's alarm with its count toward the on-delay. The changes it makes at `now` are applied to
// `alarm` and added to `events`.
struct PointAlarm {
  Alarm alarm;
  std::optional<AlarmCondition> candidate = std::nullopt;  // the condition being counted toward the on-delay
  int candidateCount = 0;

  // A reading that was heard.
  void judge(const AlarmReading& reading, const AlarmSettings& settings, std::time_t now,
             std::vector<AlarmEvent>& events);
  // Acknowledges the alarm where it awaits that.
  void acknowledge(std::time_t now, std::vector<AlarmEvent>& events);

 private:
  // Counts a reading in `condition` (none: in no condition); true once the on-delay is reached.
  bool confirms(std::optional<AlarmCondition> condition, int onDelay);
  void change(AlarmChange change, AlarmCondition condition, float value, std::optional<int> limit, std::time_t now,
              std::vector<AlarmEvent>& events);
};

}  // namespace velmora
