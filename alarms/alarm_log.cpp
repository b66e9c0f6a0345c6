/*
 * Keeps one tracked alarm per point or concentrator and records each change in the journal.
 * Readings, turns, layout changes and acknowledgements follow one path: take the lock, let the
 * tracked alarms add events, pass these to journal, and return them. journal is called even with
 * no events, which is what retries rows left from a failed write. restore must come before the
 * first reading, as it clears the alarms and replays the file without writing to it.
 */
#include "alarms/alarm_log.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "settings/line_layout.h"

namespace velmora {
namespace {

// A point's key from its index across the line under `pointCount`.
AlarmKey pointKey(int point, int concentrator, int pointCount) {
  // Concentrators count from 1 and places from 0. Index 11 with 8 points each is place 11 - 8 = 3
  // of concentrator 2; with 4 points each the same place has index 7.
  return {concentrator, point - (concentrator - 1) * pointCount};
}

}  // namespace

AlarmLog::AlarmLog(std::filesystem::path directory, std::uint64_t rollOverBytes, std::atomic<std::size_t>* rowsWaiting)
    : directory_(std::move(directory)), rollOverBytes_(rollOverBytes), rowsWaiting_(rowsWaiting) {}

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
  // The file is read before the lock is taken, so readers of the log are not held up by it.
  const auto events = readAlarmJournal(directory_, pointCount);
  std::lock_guard lock(mutex_);
  alarms_.clear();
  for (const AlarmEvent& event : events) {
    TrackedAlarm& entry = event.condition == AlarmCondition::ConcentratorLost
                              ? concentratorFor(event.concentrator)
                              : pointFor(event.point, event.concentrator, pointCount);
    // The same apply as for live changes, so the replay ends in the same state; a row that does
    // not fit the state reached is ignored. Counts towards the on-delay are not in the journal and
    // start afresh.
    apply(entry.alarm, event);
  }
}

std::vector<AlarmEvent> AlarmLog::setLayout(const AlarmLayout& layout) {
  std::lock_guard lock(mutex_);
  layout_ = layout;
  std::vector<AlarmEvent> events;
  const std::time_t now = std::time(nullptr);
  for (auto& [key, entry] : alarms_) {
    const bool held = layout.holds(key);
    // The index is updated before returnRemoved, so the event of a removed point already carries
    // kNoPoint. The entry itself stays in the map, because its alarm may still need acknowledging.
    if (key.place) entry.alarm.point = held ? pointIndex(key.concentrator, *key.place, layout.pointCount) : kNoPoint;
    if (!held) entry.returnRemoved(now, events);
  }
  journal(events);
  return events;
}

std::vector<AlarmEvent> AlarmLog::onReading(const AlarmReading& reading) {
  std::lock_guard lock(mutex_);
  std::vector<AlarmEvent> events;
  // The layout is checked before pointFor, which would otherwise create an entry for a point
  // outside it.
  if (isHeard(reading) && inLayout(pointKey(reading.point, reading.concentrator, reading.pointCount)))
    pointFor(reading.point, reading.concentrator, reading.pointCount)
        .judge(reading, settings_, std::time(nullptr), events);
  journal(events);
  return events;
}

std::vector<AlarmEvent> AlarmLog::onConcentratorTurn(int address, ConcentratorHeard heard) {
  std::lock_guard lock(mutex_);
  std::vector<AlarmEvent> events;
  if (inLayout({address, std::nullopt})) concentratorFor(address).judge(heard, std::time(nullptr), events);
  journal(events);
  return events;
}

TrackedAlarm& AlarmLog::pointFor(int point, int concentrator, int pointCount) {
  const AlarmKey key = pointKey(point, concentrator, pointCount);
  auto found = alarms_.find(key);
  if (found == alarms_.end()) {
    const Alarm normal{.point = point,
                       .label = labelText(concentrator, *key.place + 1),
                       .concentrator = concentrator,
                       .place = key.place};
    found = alarms_.emplace(key, TrackedAlarm{normal}).first;
  }
  // The key stays the same when the point count changes, but the index does not, so it is
  // refreshed at each call. The returned reference is into alarms_ and is for use under the lock.
  found->second.alarm.point = point;
  return found->second;
}

TrackedAlarm& AlarmLog::concentratorFor(int address) {
  const AlarmKey key{address, std::nullopt};
  // Asked at every turn: the label is only built for a concentrator not seen before.
  if (const auto found = alarms_.find(key); found != alarms_.end()) return found->second;
  const Alarm normal{.point = kNoPoint, .label = concentratorAlarmLabel(address), .concentrator = address};
  return alarms_.emplace(key, TrackedAlarm{normal}).first->second;
}

std::vector<AlarmEvent> AlarmLog::acknowledge(const AlarmKey& key) {
  return acknowledgeWhere([&](const Alarm& alarm) { return alarm.key() == key; });
}

std::vector<AlarmEvent> AlarmLog::acknowledge(int point) {
  // Concentrators and removed points share kNoPoint, so without the first test a call with that
  // value would acknowledge all of them.
  return acknowledgeWhere([point](const Alarm& alarm) { return alarm.point != kNoPoint && alarm.point == point; });
}

std::vector<AlarmEvent> AlarmLog::acknowledgeAll() {
  return acknowledgeWhere([](const Alarm&) { return true; });
}

// which runs under the lock and must not call back into the log. Alarms with nothing to
// acknowledge add no event, and all rows of one call share one time.
template <typename Which>
std::vector<AlarmEvent> AlarmLog::acknowledgeWhere(Which which) {
  std::lock_guard lock(mutex_);
  std::vector<AlarmEvent> events;
  const std::time_t now = std::time(nullptr);
  for (auto& [key, entry] : alarms_)
    if (which(entry.alarm)) entry.acknowledge(now, events);
  journal(events);
  return events;
}

std::vector<Alarm> AlarmLog::current() const {
  std::vector<Alarm> alarms;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : alarms_)
      if (entry.alarm.state != AlarmState::Normal) alarms.push_back(entry.alarm);
  }
  // Sorting works on the copies, after the lock is released. The key settles equal times, so the
  // order is the same from call to call.
  std::sort(alarms.begin(), alarms.end(), [](const Alarm& a, const Alarm& b) {
    if (isUnacknowledged(a.state) != isUnacknowledged(b.state))
      return isUnacknowledged(a.state);
    if (a.since != b.since) return a.since > b.since;
    return a.key() < b.key();
  });
  return alarms;
}

// An active alarm not yet acknowledged is in both this count and unacknowledgedCount, so the two
// cannot be added up.
std::size_t AlarmLog::activeCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(alarms_.begin(), alarms_.end(),
                                                [](const auto& entry) { return isActive(entry.second.alarm.state); }));
}

std::size_t AlarmLog::unacknowledgedCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      alarms_.begin(), alarms_.end(), [](const auto& entry) { return isUnacknowledged(entry.second.alarm.state); }));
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
    // Rows are cleared once written, even if an error is reported as well, so they are not written
    // twice. Otherwise they stay for the next call.
    if (written) pending_.clear();
    status_.lastError = error;
  } catch (const std::bad_alloc&) {
    status_.lastError = std::make_error_code(std::errc::not_enough_memory);
  }
  // Outside the try block, so the counts are also right after running out of memory.
  status_.pendingRows = pending_.size();
  status_.droppedRows = pending_.dropped();
  if (rowsWaiting_) rowsWaiting_->store(status_.pendingRows);
}

}  // namespace velmora
