#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "records/history_layout.h"
#include "records/history_reader.h"
#include "records/hourly_records.h"

namespace velmora {

// The daily report (日报表): one local day's figures of every point, from the history files and the
// alarm journal. Nothing here keeps state between calls; each call reads on the thread that makes it,
// which must not be a window's or the line's: a day spread over the archive reads tens of MiB.

// A local calendar day.
struct ReportDay {
  int year = 0, month = 0, day = 0;

  // The day that holds `when`, in local time.
  static ReportDay of(std::time_t when);
  ReportDay before() const;
  // From its first second up to, not including, the next day's: 23 or 25 hours where the clocks move.
  // None for a day the calendar does not have.
  std::optional<std::pair<std::int64_t, std::int64_t>> bounds() const;
  std::string compactText() const;  // "YYYYMMDD", as file names carry it
  std::string text() const;         // "YYYY-MM-DD", as the operator reads it

  bool operator==(const ReportDay&) const = default;
};

// The limits a reading is out of when below `lower` or above `upper` (°C), as the alarms judge it.
struct ReportLimits {
  int lower = 0, upper = 0;

  bool operator==(const ReportLimits&) const = default;
};

// A reading stands for the time until the next row of the history, but never for more than this: a
// stop of the program is a gap, not hours of the last reading.
inline constexpr std::int64_t kLongestReadingSeconds = 60;

// One point's day. Times in seconds: out of limits, silent and unheard are what its readings stood
// for inside the day.
struct DailyReportRow {
  LinePoint point;
  // Its label, and its readings of the day: how many had a number, their minimum, maximum (with the
  // time of its first reading) and total, and the rows that had it silent or unheard; `hour` is the
  // day's start.
  HourlyStats readings;
  std::int64_t outOfLimitsSeconds = 0, silentSeconds = 0, unheardSeconds = 0;
  int alarmsRaised = 0, alarmsAcknowledged = 0;

  bool operator==(const DailyReportRow&) const = default;
};

struct DailyReport {
  ReportDay day;
  ReportLimits limits;
  // Points that had a row that day, the highest maximum first, those without a reading last.
  std::vector<DailyReportRow> rows;
};

// Counts the rows of the history, in the order they were written, into one day's figures. Each reading
// is credited to the point its row's layout gives that column; a row that is nobody's for certain
// counts for no point, and ends the time the row before it stood for.
class DayTally {
 public:
  DayTally(std::int64_t from, std::int64_t to, ReportLimits limits);

  void take(const LaidOutRow& row);
  // The next row came at `time`, in a file left unread: what the last row stood for ends there.
  void nextRowAt(std::int64_t time);
  // The figures, sorted as the report shows them, and forgets them.
  std::vector<DailyReportRow> release();

 private:
  enum class Standing { Within, OutOfLimits, Silent, Unheard };

  struct Point {
    DailyReportRow row;
    bool seen = false;  // had a row inside the day
  };

  Standing standingOf(std::string_view field, Point& point, std::int64_t time);
  Point& pointAt(LinePoint where);

  std::int64_t from_, to_;
  ReportLimits limits_;
  std::map<std::pair<int, int>, Point> points_;  // by concentrator and place
  // What the last row said of each point, until the next row says how long it stood.
  std::optional<std::int64_t> lastTime_;
  std::vector<std::pair<Point*, Standing>> standing_;
};

// Counts the alarms of the day into the rows of the points they belong to: each 报警 raised and each
// 确认 made from `from` up to `to`, by the label the journal gives.
void countAlarms(std::vector<DailyReportRow>& rows, const std::filesystem::path& directory, std::int64_t from,
                 std::int64_t to);

// The report of `day` from `directory`'s history files: those of History-archive/ that can hold the
// day (by their names' first rows, one file at a time), History-old.csv and History.csv, each row by
// the layout History-layout.csv says wrote it, `current` for rows older than that record; and the
// alarms of Alarms-old.csv and Alarms.csv. Fails for a day the calendar does not have and for an
// archive file that cannot be read, never for a missing file.
std::error_code readDailyReport(const std::filesystem::path& directory, ReportDay day, ReportLimits limits,
                                HistoryLayout current, DailyReport& report);

// The columns as the window, the CSV and the print show them, and a row's texts under them:
// temperatures and minutes with one decimal, the maximum's time as HH:MM:SS, empty where a point had
// no reading.
inline constexpr std::array<const char*, 10> kDailyReportColumns = {
    "标签", "最低(°C)", "最高(°C)", "最高时间", "平均(°C)", "越限分钟", "无信号分钟", "未收到分钟", "报警次数", "确认次数"};
std::vector<std::string> dailyReportTexts(const DailyReportRow& row);

// "<line> 日报表 YYYY-MM-DD" and "下限 0 °C，上限 30 °C": what heads the report.
std::string dailyReportTitle(const std::string& lineName, const ReportDay& day);
std::string dailyReportLimitsText(const ReportLimits& limits);

// The report as a CSV file: UTF-8 with its byte-order mark, the columns' header, a line per point, CR LF.
std::string dailyReportCsv(const DailyReport& report);

// "日报表-YYYYMMDD" and the extension given (".csv", ".pdf").
std::string dailyReportFileName(const ReportDay& day, const std::string& extension);

}  // namespace velmora
