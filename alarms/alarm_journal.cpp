/*
 * Writes alarm events as CSV rows and reads them back strictly, so that a restart can rebuild the
 * alarms from the file. alarmJournalRow and eventOf are the two directions and must agree on field
 * order, words and number format. Reading goes from file to lines to fields, and eventOf passes a
 * line on only when all its fields parse and fit each other. The words come from the same text
 * functions both ways, so changing one makes rows already on disk unreadable.
 */
#include "alarms/alarm_journal.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/clock_text.h"
#include "platform/file_io.h"
#include "platform/number_text.h"
#include "records/csv.h"
#include "records/history_log.h"
#include "settings/line_layout.h"

namespace velmora {
namespace {

constexpr std::size_t kFields = 7;  // and 说明, on a row that carries a detail

// enumOf searches these lists when reading. A value added to an enum but not here would be
// written, and its rows then passed over on reading.
constexpr AlarmCondition kConditions[] = {AlarmCondition::High, AlarmCondition::Low, AlarmCondition::Silent,
                                          AlarmCondition::ConcentratorLost};
constexpr AlarmChange kChanges[] = {AlarmChange::Activated, AlarmChange::Returned, AlarmChange::Acknowledged};
constexpr AlarmDetail kDetails[] = {AlarmDetail::PointRemoved};

std::string valueText(float value) {
  if (std::isnan(value)) return "nan";
  // The largest float has 39 digits before the point; with a sign, the point and one decimal that
  // is 42 characters, so 64 is enough.
  char number[64];
  const auto result = fixedText(number, number + sizeof number, value, 1);
  return std::string(number, result.ptr);
}

// Takes the text only if the number uses all of it: "50" gives 50, while "50x", " 50" and an empty
// field give nothing. from_chars does not depend on the locale.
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
  // The last dash is taken, then the label is rebuilt from the parsed number and compared, which
  // refuses a label of another concentrator or one spelled differently. With concentrator 4,
  // "温度R4-7" gives number 7 and so place 6.
  const auto dash = label.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = numberOf<int>(label.substr(dash + 1));
  if (!number || *number < 1 || labelText(concentrator, *number) != label) return std::nullopt;
  return *number - 1;
}

// What a row's label names, where it fits the concentrator and the condition: a point, or the
// concentrator itself for its own alarm.
std::optional<AlarmKey> keyOf(std::string_view label, int concentrator, AlarmCondition condition) {
  if (condition != AlarmCondition::ConcentratorLost) {
    const auto place = placeOf(label, concentrator);
    return place ? std::optional(AlarmKey{concentrator, *place}) : std::nullopt;
  }
  if (concentrator < 1 || label != concentratorAlarmLabel(concentrator)) return std::nullopt;
  return AlarmKey{concentrator, std::nullopt};
}

// A point's value as written, "nan" for a silent sensor; a concentrator's alarm has none, left empty.
std::string valueText(const AlarmEvent& event) {
  return event.condition == AlarmCondition::ConcentratorLost ? std::string() : valueText(event.value);
}

// A concentrator's alarm must have an empty value and gets NaN in memory; for other conditions an
// empty value is refused. A number comes back with the one decimal it was written with, not the
// full reading.
std::optional<float> readingOf(std::string_view text, AlarmCondition condition) {
  constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
  if (condition == AlarmCondition::ConcentratorLost) return text.empty() ? std::optional(kNoValue) : std::nullopt;
  if (text == "nan") return kNoValue;
  return numberOf<float>(text);
}

template <typename Enum, std::size_t N>
std::optional<Enum> enumOf(std::string_view text, const Enum (&values)[N], std::string (*textOf)(Enum)) {
  for (const Enum value : values)
    if (textOf(value) == text) return value;
  return std::nullopt;
}

// Splits at each comma, quotes or not. Empty fields are kept, so "a,,b" gives three and an empty
// line gives one.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto comma = line.find(',', start);
    // At the last field comma is npos, and substr cuts the oversized length to the end of the
    // line.
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

// Accepts seven fields, or eight with a detail. An eighth field that is present but empty is
// refused, because None is not in kDetails. The header line also has eight fields, but falls out
// because its first is not a time.
std::optional<AlarmEvent> eventOf(std::string_view line, int pointCount) {
  const auto fields = fieldsOf(line);
  if (fields.size() != kFields && fields.size() != kFields + 1) return std::nullopt;
  const auto time = timeOf(fields[0]);
  const auto concentrator = numberOf<int>(fields[2]);
  const auto condition = enumOf(fields[3], kConditions, conditionText);
  const auto key = concentrator && condition ? keyOf(fields[1], *concentrator, *condition) : std::nullopt;
  const auto value = condition ? readingOf(fields[4], *condition) : std::nullopt;
  const auto limit = numberOf<int>(fields[5]);
  // An empty limit fits any condition. One that is filled in must be a whole number and must not
  // belong to a concentrator's alarm.
  const bool limitFits = fields[5].empty() || (limit && condition != AlarmCondition::ConcentratorLost);
  const auto change = enumOf(fields[6], kChanges, changeText);
  const auto detail =
      fields.size() == kFields ? std::optional(AlarmDetail::None) : enumOf(fields[kFields], kDetails, detailText);
  if (!time || !key || !value || !limitFits || !change || !detail) return std::nullopt;
  return AlarmEvent{*time,
                    key->place ? pointIndex(*concentrator, *key->place, pointCount) : kNoPoint,
                    std::string(fields[1]),
                    *concentrator,
                    *condition,
                    *value,
                    limit,
                    *change,
                    *detail};
}

// Whole lines only: a last line without its line end was cut off in the middle of a write.
void readJournalFile(const std::filesystem::path& path, int pointCount, std::vector<AlarmEvent>& events) {
  std::string bytes;
  // A file that cannot be read, such as one not made yet, adds no events and is not reported.
  if (readWholeFile(path, bytes)) return;
  std::string_view rest = bytes;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The event holds its own copy of the label, since the line is a view into bytes, which ends
    // with this function.
    if (auto event = eventOf(line, pointCount)) events.push_back(std::move(*event));
  }
}

}  // namespace

std::string alarmJournalRow(const AlarmEvent& event) {
  std::vector<std::string> fields = {
      historyTime(event.time),        event.label,      std::to_string(event.concentrator),
      conditionText(event.condition), valueText(event), event.limit ? std::to_string(*event.limit) : "",
      changeText(event.change)};
  // The eighth field is added only for a real detail, matching the two lengths that eventOf
  // accepts.
  if (event.detail != AlarmDetail::None) fields.push_back(detailText(event.detail));
  return csvRow(fields);
}

std::string conditionText(AlarmCondition condition) {
  switch (condition) {
    case AlarmCondition::High:
      return "高于上限";
    case AlarmCondition::Low:
      return "低于下限";
    case AlarmCondition::Silent:
      return "通信超时";
    case AlarmCondition::ConcentratorLost:
      return "集中器失联";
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

std::string detailText(AlarmDetail detail) {
  switch (detail) {
    case AlarmDetail::PointRemoved:
      return "点已移除";
    case AlarmDetail::None:
      break;
  }
  return {};
}

std::string changeAndDetailText(const AlarmEvent& event) {
  const std::string change = changeText(event.change);
  return event.detail == AlarmDetail::None ? change : change + "（" + detailText(event.detail) + "）";
}

std::vector<AlarmEvent> readAlarmJournal(const std::filesystem::path& directory, int pointCount) {
  std::vector<AlarmEvent> events;
  // The rolled-over file holds the earlier rows, and the events are replayed in this order, so it
  // has to be read first.
  readJournalFile(directory / kOldAlarmJournalFile, pointCount, events);
  readJournalFile(directory / kAlarmJournalFile, pointCount, events);
  return events;
}

}  // namespace velmora
