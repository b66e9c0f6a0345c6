#include "alarms/alarm_log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>

#include "settings/line_layout.h"
#include "platform/clock_text.h"
#include "platform/file_io.h"

namespace velmora {
namespace {

// The byte-order mark lets a spreadsheet see UTF-8 and show the Chinese.
constexpr std::string_view kHeader = "\xEF\xBB\xBF时间,位号,集中器,条件,数值,限值,变化\r\n";
constexpr std::size_t kFields = 7;

constexpr AlarmCondition kConditions[] = {AlarmCondition::High, AlarmCondition::Low, AlarmCondition::Silent};
constexpr AlarmChange kChanges[] = {AlarmChange::Activated, AlarmChange::Returned, AlarmChange::Acknowledged};

bool isActive(AlarmState state) {
  return state == AlarmState::ActiveUnacknowledged || state == AlarmState::ActiveAcknowledged;
}

bool isUnacknowledged(AlarmState state) {
  return state == AlarmState::ActiveUnacknowledged || state == AlarmState::ReturnedUnacknowledged;
}

// A NaN that is not the silent pattern is a concentrator not heard: it tells nothing of the point.
bool isHeard(const AlarmReading& reading) { return reading.silent || !std::isnan(reading.value); }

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
      return value <= reading.upperLimit - deadband;
    case AlarmCondition::Low:
      return value >= reading.lowerLimit + deadband;
    case AlarmCondition::Silent:
      break;
  }
  return true;
}

// The state a change leads to, or nothing where it does not apply: a journal may hold the return or the
// acknowledgement of an alarm whose activation rolled away with Alarms-old.csv.
std::optional<AlarmState> stateAfter(AlarmState state, AlarmChange change) {
  switch (change) {
    case AlarmChange::Activated:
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

// The one way a change reaches an alarm, for readings, acknowledgements and the journal alike.
bool apply(Alarm& alarm, const AlarmEvent& event) {
  if (event.change != AlarmChange::Activated && event.condition != alarm.condition) return false;
  const auto next = stateAfter(alarm.state, event.change);
  if (!next) return false;
  if (event.change == AlarmChange::Activated) {
    alarm.condition = event.condition;
    alarm.since = event.time;
    alarm.value = event.value;
    alarm.limit = event.limit;
  }
  alarm.state = *next;
  return true;
}

// A change made now, applied to the alarm and added to `events`.
void changeNow(Alarm& alarm, AlarmChange change, AlarmCondition condition, float value, std::optional<int> limit,
               std::vector<AlarmEvent>& events) {
  events.push_back(
      AlarmEvent{std::time(nullptr), alarm.point, alarm.label, alarm.concentrator, condition, value, limit, change});
  apply(alarm, events.back());
}

std::string valueText(float value) {
  if (std::isnan(value)) return "nan";
  char number[64];
  const auto result =
      std::to_chars(number, number + sizeof number, static_cast<double>(value), std::chars_format::fixed, 1);
  return std::string(number, result.ptr);
}

std::string rowText(const AlarmEvent& event) {
  return historyTime(event.time) + ',' + event.label + ',' + std::to_string(event.concentrator) + ',' +
         conditionText(event.condition) + ',' + valueText(event.value) + ',' +
         (event.limit ? std::to_string(*event.limit) : "") + ',' + changeText(event.change) + "\r\n";
}

template <typename Number>
std::optional<Number> numberOf(std::string_view text) {
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Whatever the fields hold, only a time that prints back as the same text is taken.
std::optional<std::time_t> timeOf(std::string_view text) {
  const auto local = parseHistoryTime(text);
  const auto time = local ? momentOf(*local) : std::nullopt;
  if (!time || historyTime(*time) != text) return std::nullopt;
  return time;
}

// The point's place on its concentrator (from 0), where `label` names a point of it.
std::optional<int> placeOf(std::string_view label, int concentrator) {
  const auto dash = label.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = numberOf<int>(label.substr(dash + 1));
  if (!number || *number < 1 || labelText(concentrator, *number) != label) return std::nullopt;
  return *number - 1;
}

std::optional<float> readingOf(std::string_view text) {
  if (text == "nan") return std::numeric_limits<float>::quiet_NaN();
  return numberOf<float>(text);
}

template <typename Enum, std::size_t N>
std::optional<Enum> enumOf(std::string_view text, const Enum (&values)[N], std::string (*textOf)(Enum)) {
  for (const Enum value : values)
    if (textOf(value) == text) return value;
  return std::nullopt;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto comma = line.find(',', start);
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

std::optional<AlarmEvent> eventOf(std::string_view line, int pointCount) {
  const auto fields = fieldsOf(line);
  if (fields.size() != kFields) return std::nullopt;
  const auto time = timeOf(fields[0]);
  const auto concentrator = numberOf<int>(fields[2]);
  const auto place = concentrator ? placeOf(fields[1], *concentrator) : std::nullopt;
  const auto condition = enumOf(fields[3], kConditions, conditionText);
  const auto value = readingOf(fields[4]);
  const auto limit = numberOf<int>(fields[5]);
  const auto change = enumOf(fields[6], kChanges, changeText);
  if (!time || !place || !condition || !value || (!limit && !fields[5].empty()) || !change) return std::nullopt;
  return AlarmEvent{*time,
                    pointIndex(*concentrator, *place, pointCount),
                    std::string(fields[1]),
                    *concentrator,
                    *condition,
                    *value,
                    limit,
                    *change};
}

// Whole lines only: a last line without its line end was cut off in the middle of a write.
void readJournalFile(const std::filesystem::path& path, int pointCount, std::vector<AlarmEvent>& events) {
  std::string bytes;
  if (readWholeFile(path, bytes)) return;
  std::string_view rest = bytes;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto event = eventOf(line, pointCount)) events.push_back(std::move(*event));
  }
}

}  // namespace

std::string conditionText(AlarmCondition condition) {
  switch (condition) {
    case AlarmCondition::High:
      return "高于上限";
    case AlarmCondition::Low:
      return "低于下限";
    case AlarmCondition::Silent:
      return "通信超时";
  }
  return {};
}

std::string changeText(AlarmChange change) {
  switch (change) {
    case AlarmChange::Activated:
      return "报警";
    case AlarmChange::Returned:
      return "恢复";
    case AlarmChange::Acknowledged:
      return "确认";
  }
  return {};
}

std::vector<AlarmEvent> readAlarmJournal(const std::filesystem::path& directory, int pointCount) {
  std::vector<AlarmEvent> events;
  readJournalFile(directory / "Alarms-old.csv", pointCount, events);
  readJournalFile(directory / "Alarms.csv", pointCount, events);
  return events;
}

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
  if (isHeard(reading))
    judge(pointFor(reading.point, reading.concentrator, reading.pointCount), reading, events);
  journal(events);
  return events;
}

AlarmLog::PointAlarm& AlarmLog::pointFor(int point, int concentrator, int pointCount) {
  const PointKey key{concentrator, point - (concentrator - 1) * pointCount};
  auto found = points_.find(key);
  if (found == points_.end()) {
    const Alarm normal{.point = point, .label = labelText(concentrator, key.second + 1), .concentrator = concentrator};
    found = points_.emplace(key, PointAlarm{normal}).first;
  }
  found->second.alarm.point = point;
  return found->second;
}

void AlarmLog::judge(PointAlarm& point, const AlarmReading& reading, std::vector<AlarmEvent>& events) const {
  Alarm& alarm = point.alarm;
  if (isActive(alarm.state) && hasReturned(alarm.condition, reading, settings_.deadband)) {
    changeNow(alarm, AlarmChange::Returned, alarm.condition, reading.value,
                         limitOf(alarm.condition, reading), events);
  }
  // A different condition, confirmed over the on-delay, replaces an active alarm that has not
  // returned (high, then silent: the temperature is no longer known, so the high alarm neither
  // returns nor stays); the point carries the one alarm that holds now.
  const auto condition = conditionOf(reading);
  if (isActive(alarm.state) && condition == alarm.condition) {
    point.candidate.reset();
  } else if (point.confirms(condition, settings_.onDelay)) {
    changeNow(alarm, AlarmChange::Activated, *condition, reading.value,
                         limitOf(*condition, reading), events);
  }
}

bool AlarmLog::PointAlarm::confirms(std::optional<AlarmCondition> condition, int onDelay) {
  if (!condition) {
    candidate.reset();
    return false;
  }
  candidateCount = candidate == condition ? candidateCount + 1 : 1;
  candidate = condition;
  if (candidateCount < onDelay) return false;
  candidate.reset();
  return true;
}

std::vector<AlarmEvent> AlarmLog::acknowledge(int point) { return acknowledgeWhere(point); }

std::vector<AlarmEvent> AlarmLog::acknowledgeAll() { return acknowledgeWhere(std::nullopt); }

std::vector<AlarmEvent> AlarmLog::acknowledgeWhere(std::optional<int> point) {
  std::lock_guard lock(mutex_);
  std::vector<AlarmEvent> events;
  for (auto& [key, entry] : points_) {
    Alarm& alarm = entry.alarm;
    if ((point && alarm.point != *point) || !isUnacknowledged(alarm.state)) continue;
    changeNow(alarm, AlarmChange::Acknowledged, alarm.condition, alarm.value, alarm.limit, events);
  }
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
      pending_.keep(JournalRow{rowText(event)});
      if (observer) observer->alarmJournaled(event);
    }
    const auto [written, error] =
        appendRolling(currentPath(), oldPath(), rollOverBytes_, kHeader, pending_.text());
    if (written) pending_.clear();
    status_.lastError = error;
  } catch (const std::bad_alloc&) {
    status_.lastError = std::make_error_code(std::errc::not_enough_memory);
  }
  status_.pendingRows = pending_.size();
  status_.droppedRows = pending_.dropped();
}

}  // namespace velmora
