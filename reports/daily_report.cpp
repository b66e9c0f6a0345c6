#include "reports/daily_report.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "alarms/alarm_journal.h"
#include "platform/clock_text.h"
#include "platform/file_io.h"
#include "records/csv.h"
#include "records/history_archive.h"
#include "settings/line_layout.h"
#include "settings/product.h"

namespace velmora {
namespace {

// A history file in the order rows were written: the archive's, then History-old.csv and History.csv
// read together. `firstRow` is none where it is not known without reading the file.
struct HistorySource {
  std::optional<std::int64_t> firstRow;
  std::filesystem::path archived;  // empty for the two files beside History.csv
};

// The sources whose rows can reach into [from, to), and when the first row after them came where a
// later source's name says so.
struct SourcesOfDay {
  std::vector<HistorySource> sources;
  std::optional<std::int64_t> nextRow;
};

// The time of the first row within the head of `file`; none where it has no row there or is missing.
std::optional<std::int64_t> firstRowOf(const std::filesystem::path& file) {
  std::error_code error;
  const FileHandle held = openToRead(file, error);
  if (!held.isOpen()) return std::nullopt;
  std::string head(8192, '\0');
  head.resize(readAt(held, 0, head));
  std::string_view rest = head;
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
    if (const auto stamp = parseHistoryTime(rest.substr(0, lf))) {
      const auto moment = momentOf(*stamp);
      return moment ? std::optional<std::int64_t>(*moment) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<HistorySource> historySources(const std::filesystem::path& directory) {
  std::vector<HistorySource> compressed, waiting;
  for (const std::filesystem::path& file : archivedFiles(directory / HistoryArchive::kFolderName)) {
    const auto firstRow = archivedFirstRow(file);
    (firstRow ? compressed : waiting).push_back({firstRow, file});
  }
  std::ranges::stable_sort(compressed, {}, [](const HistorySource& source) { return *source.firstRow; });
  // Files moved in and not compressed yet came after every compressed one.
  compressed.insert(compressed.end(), waiting.begin(), waiting.end());
  auto live = firstRowOf(directory / "History-old.csv");
  if (!live && !std::filesystem::exists(directory / "History-old.csv")) live = firstRowOf(directory / "History.csv");
  compressed.push_back({live, {}});
  return compressed;
}

// A source is left unread where the next one began before its rows could stand for any time in the
// day, or where it began after the day; a source not known to begin when counts as one that may.
SourcesOfDay sourcesOfDay(const std::filesystem::path& directory, std::int64_t from, std::int64_t to) {
  const std::vector<HistorySource> all = historySources(directory);
  SourcesOfDay day;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].firstRow && *all[i].firstRow >= to) {
      day.nextRow = all[i].firstRow;
      break;
    }
    const bool last = i + 1 == all.size();
    if (last || !all[i + 1].firstRow || *all[i + 1].firstRow > from - kLongestReadingSeconds)
      day.sources.push_back(all[i]);
  }
  return day;
}

std::string oneDecimal(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  return std::string(text, end);
}

}  // namespace

ReportDay ReportDay::of(std::time_t when) {
  const LocalTime local = localTimeOf(when);
  return {local.year, local.month, local.day};
}

ReportDay ReportDay::before() const {
  // Noon is in the day whatever the clocks do at its ends.
  const auto noon = momentOf({year, month, day, 12, 0, 0});
  return noon ? of(*noon - 24 * 3600) : ReportDay{};
}

std::optional<std::pair<std::int64_t, std::int64_t>> ReportDay::bounds() const {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const auto start = momentOf({year, month, day, 0, 0, 0});
  const auto end = momentOf({year, month, day + 1, 0, 0, 0});  // the day after, as the calendar counts
  if (!start || !end || of(*start) != *this) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>(*start, *end);
}

std::string ReportDay::compactText() const { return text().erase(7, 1).erase(4, 1); }

std::string ReportDay::text() const {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

DayTally::DayTally(std::int64_t from, std::int64_t to, ReportLimits limits) : from_(from), to_(to), limits_(limits) {}

void DayTally::take(const LaidOutRow& row) {
  nextRowAt(row.time);
  // Rows that stand for no time of the day are passed over whole.
  if (!row.layout || row.time < from_ - kLongestReadingSeconds || row.time >= to_) return;
  for (std::size_t column = 0; column < row.fields.size(); ++column) {
    Point& point = pointAt(linePointOf(static_cast<int>(column), row.layout->points));
    standing_.emplace_back(&point, standingOf(row.fields[column], point, row.time));
  }
}

void DayTally::nextRowAt(std::int64_t time) {
  if (lastTime_) {
    const std::int64_t start = std::max(*lastTime_, from_);
    const std::int64_t end = std::min({time, *lastTime_ + kLongestReadingSeconds, to_});
    for (const auto& [point, standing] : standing_) {
      if (end <= start) break;
      DailyReportRow& row = point->row;
      if (standing == Standing::OutOfLimits) row.outOfLimitsSeconds += end - start;
      if (standing == Standing::Silent) row.silentSeconds += end - start;
      if (standing == Standing::Unheard) row.unheardSeconds += end - start;
    }
  }
  standing_.clear();
  lastTime_ = time;
}

DayTally::Standing DayTally::standingOf(std::string_view field, Point& point, std::int64_t time) {
  const bool inDay = time >= from_;
  point.seen = point.seen || inDay;
  float value = 0;
  switch (readingOf(field, value)) {
    case FieldReading::Number:
      if (inDay) point.row.readings.take(value, time);
      return value < static_cast<float>(limits_.lower) || value > static_cast<float>(limits_.upper)
                 ? Standing::OutOfLimits
                 : Standing::Within;
    case FieldReading::Silent:
      if (inDay) ++point.row.readings.silent;
      return Standing::Silent;
    case FieldReading::Unheard:
      break;
  }
  if (inDay) ++point.row.readings.unheard;
  return Standing::Unheard;
}

DayTally::Point& DayTally::pointAt(LinePoint where) {
  const auto [found, made] = points_.try_emplace({where.concentrator, where.point});
  if (made) {
    found->second.row.point = where;
    found->second.row.readings.label = labelText(where.concentrator, where.point + 1);
    found->second.row.readings.hour = from_;
  }
  return found->second;
}

std::vector<DailyReportRow> DayTally::release() {
  // The last row of the files stands for no time: nothing says how long it stood.
  standing_.clear();
  lastTime_.reset();
  std::vector<DailyReportRow> rows;
  for (auto& [key, point] : points_)
    if (point.seen) rows.push_back(std::move(point.row));
  points_.clear();
  // Stable: points of the same maximum, and those without a reading, stay in the line's order.
  std::ranges::stable_sort(rows, [](const DailyReportRow& a, const DailyReportRow& b) {
    if (a.readings.readings == 0 || b.readings.readings == 0) return a.readings.readings > b.readings.readings;
    return a.readings.maximum > b.readings.maximum;
  });
  return rows;
}

void countAlarms(std::vector<DailyReportRow>& rows, const std::filesystem::path& directory, std::int64_t from,
                 std::int64_t to) {
  // The point count places an event's point across the line, which is not needed here: labels are.
  for (const AlarmEvent& event : readAlarmJournal(directory, 1)) {
    if (event.time < from || event.time >= to || event.condition == AlarmCondition::ConcentratorLost) continue;
    const auto row = std::ranges::find(rows, event.label, [](const DailyReportRow& r) { return r.readings.label; });
    if (row == rows.end()) continue;
    if (event.change == AlarmChange::Activated) ++row->alarmsRaised;
    if (event.change == AlarmChange::Acknowledged) ++row->alarmsAcknowledged;
  }
}

std::error_code readDailyReport(const std::filesystem::path& directory, ReportDay day, ReportLimits limits,
                                HistoryLayout current, DailyReport& report) {
  const auto bounds = day.bounds();
  if (!bounds) return std::make_error_code(std::errc::invalid_argument);
  const auto [from, to] = *bounds;
  DayTally tally(from, to, limits);
  LaidOutRows rows(readLayoutRecord(directory), current, [&](const LaidOutRow& row) { tally.take(row); });
  const SourcesOfDay sources = sourcesOfDay(directory, from, to);
  for (const HistorySource& source : sources.sources) {
    if (source.archived.empty()) {
      readLaidOutRows(directory, {}, rows);
      continue;
    }
    // One file at a time: the day's files, never the whole archive, are held.
    std::string bytes;
    if (const std::error_code error = readArchivedFile(source.archived, bytes)) return error;
    rows.takeAll(bytes);
  }
  if (sources.nextRow) tally.nextRowAt(*sources.nextRow);
  report = {day, limits, tally.release()};
  countAlarms(report.rows, directory, from, to);
  return {};
}

std::vector<std::string> dailyReportTexts(const DailyReportRow& row) {
  const HourlyStats& readings = row.readings;
  const bool read = readings.readings > 0;
  const auto minutes = [](std::int64_t seconds) { return oneDecimal(static_cast<double>(seconds) / 60); };
  return {readings.label,
          read ? oneDecimal(readings.minimum) : "",
          read ? oneDecimal(readings.maximum) : "",
          read ? historyTime(static_cast<std::time_t>(readings.maximumAt)).substr(9) : "",
          read ? oneDecimal(readings.mean()) : "",
          minutes(row.outOfLimitsSeconds),
          minutes(row.silentSeconds),
          minutes(row.unheardSeconds),
          std::to_string(row.alarmsRaised),
          std::to_string(row.alarmsAcknowledged)};
}

std::string dailyReportTitle(const std::string& lineName, const ReportDay& day) {
  return (lineName.empty() ? std::string(product::kWindowTitle) : lineName) + " 日报表 " + day.text();
}

std::string dailyReportLimitsText(const ReportLimits& limits) {
  return "下限 " + std::to_string(limits.lower) + " °C，上限 " + std::to_string(limits.upper) + " °C";
}

std::string dailyReportCsv(const DailyReport& report) {
  std::string csv = "\xEF\xBB\xBF" + csvRow(std::vector<std::string>(kDailyReportColumns.begin(), kDailyReportColumns.end()));
  for (const DailyReportRow& row : report.rows) csv += csvRow(dailyReportTexts(row));
  return csv;
}

std::string dailyReportFileName(const ReportDay& day, const std::string& extension) {
  return "日报表-" + day.compactText() + extension;
}

}  // namespace velmora
