#include "alarms/alarm_log.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "settings/line_layout.h"

namespace velmora {

AlarmLog::AlarmLog(std::filesystem::path directory, std::uint64_t rollOverBytes)
    : directory_(std::move(directory)), rollOverBytes_(rollOverBytes) {}

void AlarmLog::setSettings(const AlarmSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  // Below zero (or NaN) an alarm would return while still beyond its limit, and chatter.
  if (!(settings.deadband >= 0)) settings_.deadband = 0;
}

AlarmSettings AlarmLog::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void AlarmLog::restore(int pointCount) {
  const auto events = readAlarmJournal(directory_, pointCount);
  std::lock_guard lock(mutex_);
  points_.clear();
  for (const AlarmEvent& event : events)
    apply(pointFor(event.point, event.concentrator, pointCount).alarm, event);
}

std::vector<AlarmEvent> AlarmLog::onReading(const AlarmReading& reading) {
  std::lock_guard lock(mutex_);
  std::vector<AlarmEvent> events;
  if (isHeard(reading)) {
    PointAlarm& point = pointFor(reading.point, reading.concentrator, reading.pointCount);
    point.judge(reading, settings_, std::time(nullptr), events);
  }
  journal(events);
  return events;
}

PointAlarm& AlarmLog::pointFor(int point, int concentrator, int pointCount) {
  const PointKey key{concentrator, point - (concentrator - 1) * pointCount};
  auto found = points_.find(key);
  if (found == points_.end()) {
    const Alarm normal{.point = point, .label = labelText(concentrator, key.second + 1), .concentrator = concentrator};
    found = points_.emplace(key, PointAlarm{normal}).first;
  }
  found->second.alarm.point = point;
  return found->second;
}

std::vector<AlarmEvent> AlarmLog::acknowledge(int point) { return acknowledgeWhere(point); }

std::vector<AlarmEvent> AlarmLog::acknowledgeAll() { return acknowledgeWhere(std::nullopt); }

std::vector<AlarmEvent> AlarmLog::acknowledgeWhere(std::optional<int> point) {
  std::lock_guard lock(mutex_);
  std::vector<AlarmEvent> events;
  const std::time_t now = std::time(nullptr);
  for (auto& [key, entry] : points_)
    if (!point || entry.alarm.point == *point) entry.acknowledge(now, events);
  journal(events);
  return events;
}

std::vector<Alarm> AlarmLog::current() const {
  std::vector<Alarm> alarms;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : points_)
      if (entry.alarm.state != AlarmState::Normal) alarms.push_back(entry.alarm);
  }
  std::sort(alarms.begin(), alarms.end(), [](const Alarm& a, const Alarm& b) {
    if (isUnacknowledged(a.state) != isUnacknowledged(b.state))
      return isUnacknowledged(a.state);
    if (a.since != b.since) return a.since > b.since;
    return a.point < b.point;
  });
  return alarms;
}

std::size_t AlarmLog::activeCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      points_.begin(), points_.end(), [](const auto& entry) { return isActive(entry.second.alarm.state); }));
}

std::size_t AlarmLog::unacknowledgedCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(points_.begin(), points_.end(), [](const auto& entry) {
    return isUnacknowledged(entry.second.alarm.state);
  }));
}

AlarmLog::Status AlarmLog::journalStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Rows still waiting go out first, so the journal keeps the order of the changes.
void AlarmLog::journal(const std::vector<AlarmEvent>& events) {
  if (events.empty() && pending_.empty()) return;
  try {
    AlarmListener* observer = observer_.load();
    for (const AlarmEvent& event : events) {
      pending_.keep(JournalRow{alarmJournalRow(event)});
      if (observer) observer->alarmJournaled(event);
    }
    const auto [written, error] =
        appendRolling(currentPath(), oldPath(), rollOverBytes_, kAlarmJournalHeader, pending_.text());
    if (written) pending_.clear();
    status_.lastError = error;
  } catch (const std::bad_alloc&) {
    status_.lastError = std::make_error_code(std::errc::not_enough_memory);
  }
  status_.pendingRows = pending_.size();
  status_.droppedRows = pending_.dropped();
}

}  // namespace velmora
