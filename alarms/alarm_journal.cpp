#include "alarms/alarm_journal.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/clock_text.h"
#include "platform/file_io.h"
#include "records/csv.h"
#include "records/history_log.h"
#include "settings/line_layout.h"

namespace velmora {
namespace {

constexpr std::size_t kFields = 7;

constexpr AlarmCondition kConditions[] = {AlarmCondition::High, AlarmCondition::Low, AlarmCondition::Silent};
constexpr AlarmChange kChanges[] = {AlarmChange::Activated, AlarmChange::Returned, AlarmChange::Acknowledged};

std::string valueText(float value) {
  if (std::isnan(value)) return "nan";
  char number[64];
  const auto result =
      std::to_chars(number, number + sizeof number, static_cast<double>(value), std::chars_format::fixed, 1);
  return std::string(number, result.ptr);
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

std::string alarmJournalRow(const AlarmEvent& event) {
  return csvRow({historyTime(event.time), event.label, std::to_string(event.concentrator),
                 conditionText(event.condition), valueText(event.value),
                 event.limit ? std::to_string(*event.limit) : "", changeText(event.change)});
}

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
  readJournalFile(directory / kOldAlarmJournalFile, pointCount, events);
  readJournalFile(directory / kAlarmJournalFile, pointCount, events);
  return events;
}

}  // namespace velmora
