/*
 * Holds the rules by which a reading or a concentrator's turn changes an alarm, with no locking or
 * file access. judge compares the input with the current alarm and calls change, which records an
 * event and puts it through apply. apply asks stateAfter whether the change is allowed, and is
 * also what a journal replay uses, so live and restored alarms obey the same rules. An alarm
 * becomes normal again only after it has both returned and been acknowledged, in either order.
 */
#include "alarms/alarm_rules.h"

#include <cmath>

#include "settings/line_layout.h"

namespace velmora {
namespace {

// Silence comes first, since the value then says nothing. A value equal to a limit is normal: with
// an upper limit of 50, 50.0 raises nothing and 50.1 is High.
std::optional<AlarmCondition> conditionOf(const AlarmReading& reading) {
  if (reading.silent) return AlarmCondition::Silent;
  const auto value = static_cast<double>(reading.value);
  if (value > reading.upperLimit) return AlarmCondition::High;
  if (value < reading.lowerLimit) return AlarmCondition::Low;
  return std::nullopt;
}

std::optional<int> limitOf(AlarmCondition condition, const AlarmReading& reading) {
  switch (condition) {
    case AlarmCondition::High:
      return reading.upperLimit;
    case AlarmCondition::Low:
      return reading.lowerLimit;
    case AlarmCondition::Silent:
    case AlarmCondition::ConcentratorLost:
      break;
  }
  return std::nullopt;
}

// Only a value back inside its limit by the deadband ends a limit alarm, so a value hovering at the
// limit does not chatter; a silent reading tells nothing of the temperature, so it ends none.
bool hasReturned(AlarmCondition condition, const AlarmReading& reading, double deadband) {
  if (reading.silent) return false;
  const auto value = static_cast<double>(reading.value);
  switch (condition) {
    case AlarmCondition::High:
      // With a limit of 50 and a deadband of 0.5, 49.8 keeps the alarm active and 49.5 ends it.
      return value <= reading.upperLimit - deadband;
    case AlarmCondition::Low:
      return value >= reading.lowerLimit + deadband;
    case AlarmCondition::Silent:
    case AlarmCondition::ConcentratorLost:
      break;
  }
  // Reached by a reading that is not silent, which by itself ends a Silent alarm.
  return true;
}

// The state a change leads to, or nothing where it does not apply.
std::optional<AlarmState> stateAfter(AlarmState state, AlarmChange change) {
  switch (change) {
    case AlarmChange::Activated:
      // Allowed from any state, so an acknowledged alarm replaced by another condition has to be
      // acknowledged again.
      return AlarmState::ActiveUnacknowledged;
    case AlarmChange::Returned:
      if (!isActive(state)) return std::nullopt;
      return state == AlarmState::ActiveUnacknowledged ? AlarmState::ReturnedUnacknowledged : AlarmState::Normal;
    case AlarmChange::Acknowledged:
      if (!isUnacknowledged(state)) return std::nullopt;
      return state == AlarmState::ActiveUnacknowledged ? AlarmState::ActiveAcknowledged : AlarmState::Normal;
  }
  return std::nullopt;
}

}  // namespace

bool isActive(AlarmState state) {
  return state == AlarmState::ActiveUnacknowledged || state == AlarmState::ActiveAcknowledged;
}

bool isUnacknowledged(AlarmState state) {
  return state == AlarmState::ActiveUnacknowledged || state == AlarmState::ReturnedUnacknowledged;
}

std::string concentratorAlarmLabel(int address) { return "集中器" + std::to_string(address); }

bool AlarmLayout::holds(const AlarmKey& key) const {
  if (key.concentrator < 1 || key.concentrator > concentratorCount) return false;
  // A concentrator's own alarm is also bound by kMaxConcentrators, whatever count the layout
  // gives; its points are not.
  if (!key.place) return key.concentrator <= kMaxConcentrators;
  return *key.place >= 0 && *key.place < pointCount;
}

bool isHeard(const AlarmReading& reading) { return reading.silent || !std::isnan(reading.value); }

bool apply(Alarm& alarm, const AlarmEvent& event) {
  // A return or acknowledgement must name the condition the alarm now has. Once Silent has
  // replaced High, a return of High changes nothing.
  if (event.change != AlarmChange::Activated && event.condition != alarm.condition) return false;
  const auto next = stateAfter(alarm.state, event.change);
  if (!next) return false;
  // Time, value and limit stay those of the activation; a return or acknowledgement changes just
  // the state.
  if (event.change == AlarmChange::Activated) {
    alarm.condition = event.condition;
    alarm.since = event.time;
    alarm.value = event.value;
    alarm.limit = event.limit;
  }
  alarm.state = *next;
  return true;
}

void TrackedAlarm::judge(const AlarmReading& reading, const AlarmSettings& settings, std::time_t now,
                         std::vector<AlarmEvent>& events) {
  // The return is judged first, so one reading can cause two events. With limits 10 and 50, no
  // deadband and an on-delay of 1, a fall from 51 to 9 returns High and then activates Low. The
  // return event carries the limit of this reading, which may differ from the one at activation.
  if (isActive(alarm.state) && hasReturned(alarm.condition, reading, settings.deadband))
    change(AlarmChange::Returned, alarm.condition, reading.value, limitOf(alarm.condition, reading), now, events);
  // A different condition, confirmed over the on-delay, replaces an active alarm that has not
  // returned (high, then silent: the temperature is no longer known, so the high alarm neither
  // returns nor stays); the point carries the one alarm that holds now.
  const auto condition = conditionOf(reading);
  if (isActive(alarm.state) && condition == alarm.condition) {
    candidate.reset();
  } else if (confirms(condition, settings.onDelay)) {
    change(AlarmChange::Activated, *condition, reading.value, limitOf(*condition, reading), now, events);
  }
}

// No on-delay applies here. Lost while already active, or Answered while not active, adds no
// event, so it can be called at each turn.
void TrackedAlarm::judge(ConcentratorHeard heard, std::time_t now, std::vector<AlarmEvent>& events) {
  constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
  if (heard == ConcentratorHeard::Lost && !isActive(alarm.state))
    change(AlarmChange::Activated, AlarmCondition::ConcentratorLost, kNoValue, std::nullopt, now, events);
  else if (heard == ConcentratorHeard::Answered && isActive(alarm.state))
    change(AlarmChange::Returned, AlarmCondition::ConcentratorLost, kNoValue, std::nullopt, now, events);
}

void TrackedAlarm::acknowledge(std::time_t now, std::vector<AlarmEvent>& events) {
  if (isUnacknowledged(alarm.state))
    change(AlarmChange::Acknowledged, alarm.condition, alarm.value, alarm.limit, now, events);
}

void TrackedAlarm::returnRemoved(std::time_t now, std::vector<AlarmEvent>& events) {
  // Otherwise a count begun before the removal could go on if the point came back.
  candidate.reset();
  if (isActive(alarm.state))
    change(AlarmChange::Returned, alarm.condition, alarm.value, alarm.limit, now, events, AlarmDetail::PointRemoved);
}

bool TrackedAlarm::confirms(std::optional<AlarmCondition> condition, int onDelay) {
  if (!condition) {
    candidate.reset();
    return false;
  }
  // Counts equal conditions in a row. With an on-delay of 3, High, High, Low, High counts 1, 2, 1,
  // 1 and confirms nothing. An on-delay of 1 or less confirms at the first reading. An empty
  // candidate equals no condition, so resetting it is enough to restart the count.
  candidateCount = candidate == condition ? candidateCount + 1 : 1;
  candidate = condition;
  if (candidateCount < onDelay) return false;
  candidate.reset();
  return true;
}

void TrackedAlarm::change(AlarmChange change, AlarmCondition condition, float value, std::optional<int> limit,
                          std::time_t now, std::vector<AlarmEvent>& events, AlarmDetail detail) {
  // The event is stored first and that same event is applied, so the alarm and its journal row
  // cannot differ. Callers make sure the change is allowed, since the result of apply is not
  // looked at here.
  events.push_back(
      AlarmEvent{now, alarm.point, alarm.label, alarm.concentrator, condition, value, limit, change, detail});
  apply(alarm, events.back());
}

}  // namespace velmora
