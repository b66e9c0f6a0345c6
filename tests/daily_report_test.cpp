// The daily report: a point's day from the history files that hold it and the alarm journal.
#include "reports/daily_report.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TimeZone;
using testing::writeFile;

constexpr ReportDay kDay{2024, 3, 10};
constexpr ReportLimits kLimits{0, 40};

// The texts of one row of History.csv: the time and each column's value.
using RowValues = std::function<std::vector<std::string>(int secondOfDay)>;

// Rows every 30 s from `from` up to, not including, `to` (seconds from the start of 2024-03-10, local),
// with CR LF, as History.csv holds them.
std::string rows(int from, int to, const RowValues& values) {
  std::string text;
  for (int second = from; second < to; second += 30) {
    char stamp[32];
    const int day = 10 + (second < 0 ? -1 : second / 86400);
    const int inDay = (second % 86400 + 86400) % 86400;
    std::snprintf(stamp, sizeof stamp, "202403%02d-%02d:%02d:%02d", day, inDay / 3600, inDay / 60 % 60, inDay % 60);
    text += stamp;
    for (const std::string& value : values(second)) text += "," + value;
    text += "\r\n";
  }
  return text;
}

constexpr int kHour = 3600;

// 温度R1-1: 20 but 45 (above the upper limit) for 90 minutes from 01:00, silent for 10 minutes from
// 03:00, not heard for 5 from 04:00; 99 just before and just after the day, which is not the day's.
std::string r11(int second) {
  if (second < 0 || second >= 24 * kHour) return "99.000000";
  if (second >= 1 * kHour && second < 1 * kHour + 90 * 60) return "45.000000";
  if (second >= 3 * kHour && second < 3 * kHour + 10 * 60) return "-nan";
  if (second >= 4 * kHour && second < 4 * kHour + 5 * 60) return "nan";
  return "20.000000";
}

// Until noon the line is one concentrator of three points: 温度R1-2 at 10, 温度R1-3 silent. From noon
// it is two concentrators of one point, so the second column is 温度R2-1: 30, but 41 in the last row
// before the line stopped for two hours at 20:00.
std::vector<std::string> morning(int second) { return {r11(second), "10.000000", "-nan"}; }
std::vector<std::string> afternoon(int second) {
  return {r11(second), second == 20 * kHour - 30 ? "41.000000" : "30.000000"};
}

void writeGzip(const fs::path& path, const std::string& bytes) {
  gzFile file = gzopen(path.string().c_str(), "wb");
  gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(file);
}

// The day spread over an archived file (from 23:50 the day before up to 08:00), History-old.csv (up to
// 16:00, across the change of layout) and History.csv (to past midnight, with the stop); an older
// archived file that is damaged, which the day must not need; and both alarm journals.
void writeFixtureDay() {
  const std::string threeColumns = "Time,Pos1,Pos2,Pos3\r\n";
  fs::create_directory("History-archive");
  writeFile("History-archive/History-20240301-000000.csv.gz", "not gzip at all");
  writeGzip("History-archive/History-20240309-235000.csv.gz", threeColumns + rows(-10 * 60, 8 * kHour, morning));
  writeFile("History-old.csv", threeColumns + rows(8 * kHour, 12 * kHour, morning) +
                                   rows(12 * kHour, 16 * kHour, afternoon));
  writeFile("History.csv", "Time,Pos1,Pos2\r\n" + rows(16 * kHour, 20 * kHour, afternoon) +
                               rows(22 * kHour, 24 * kHour + 60, afternoon));
  writeFile("History-layout.csv", "From,Concentrators,Points\r\n20240301-00:00:00,1,3\r\n20240310-12:00:00,2,1\r\n");
  const std::string header = "\xEF\xBB\xBF时间,位号,集中器,条件,数值,限值,变化,说明\r\n";
  writeFile("Alarms-old.csv", header + "20240309-23:59:30,温度R1-1,1,高于上限,99.0,40,报警\r\n"
                                       "20240310-00:10:00,温度R1-2,1,低于下限,-1.0,0,报警\r\n");
  writeFile("Alarms.csv", header + "20240310-01:00:30,温度R1-1,1,高于上限,45.0,40,报警\r\n"
                                   "20240310-01:05:00,温度R1-1,1,高于上限,45.0,40,确认\r\n"
                                   "20240310-02:30:30,温度R1-1,1,高于上限,20.0,40,恢复\r\n"
                                   "20240310-03:00:30,温度R1-1,1,通信超时,nan,,报警\r\n"
                                   "20240310-05:00:00,集中器2,2,集中器失联,,,报警\r\n"
                                   "20240311-00:00:00,温度R1-1,1,高于上限,99.0,40,报警\r\n");
}

class DailyReportTest : public ::testing::Test {
 protected:
  TimeZone zone{"CST-8"};
  TempDir dir;
};

// Worked by hand from the fixture: a reading stands for the 30 s to the next row, the last before the
// stop for 60 s and no more; the mean is of the readings.
TEST_F(DailyReportTest, FiguresOfAFixtureDay) {
  writeFixtureDay();
  DailyReport report;
  ASSERT_FALSE(readDailyReport(".", kDay, kLimits, {2, 1}, report));
  EXPECT_EQ(report.day, kDay);
  EXPECT_EQ(report.limits, kLimits);
  const std::vector<std::vector<std::string>> expected = {
      // 2,610 readings: 180 of 45, 2,430 of 20; two alarms raised, one acknowledged.
      {"温度R1-1", "20.0", "45.0", "01:00:00", "21.7", "90.0", "10.0", "5.0", "2", "1"},
      // Only the afternoon's second column: 1,199 readings of 30 and one of 41.
      {"温度R2-1", "30.0", "41.0", "19:59:30", "30.0", "1.0", "0.0", "0.0", "0", "0"},
      // Only the morning's second column, whatever the afternoon's held there.
      {"温度R1-2", "10.0", "10.0", "00:00:00", "10.0", "0.0", "0.0", "0.0", "1", "0"},
      {"温度R1-3", "", "", "", "", "0.0", "720.0", "0.0", "0", "0"},
  };
  ASSERT_EQ(report.rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(dailyReportTexts(report.rows[i]), expected[i]) << i;
  EXPECT_EQ(report.rows[0].readings.readings, 2610u);
  EXPECT_EQ(report.rows[1].readings.readings, 1200u);
}

TEST_F(DailyReportTest, DaysItCannotReport) {
  writeFixtureDay();
  DailyReport report;
  // The day before starts in the damaged file, which is told rather than passed over.
  EXPECT_TRUE(readDailyReport(".", kDay.before(), kLimits, {2, 1}, report));
  EXPECT_EQ(readDailyReport(".", {2024, 2, 30}, kLimits, {2, 1}, report), std::errc::invalid_argument);
  // A day the files never reached has no rows.
  ASSERT_FALSE(readDailyReport(".", {2024, 3, 20}, kLimits, {2, 1}, report));
  EXPECT_TRUE(report.rows.empty());
}

// The day's last row stands until the first row of the next archived file, which its name gives: that
// file begins after the day and is damaged, so reading it would fail the report.
TEST_F(DailyReportTest, TheNextFilesNameEndsTheDaysLastRow) {
  fs::create_directory("History-archive");
  const auto fifty = [](int) { return std::vector<std::string>{"50.000000"}; };
  writeGzip("History-archive/History-20240310-235900.csv.gz", "Time,Pos1\r\n" + rows(24 * kHour - 60, 24 * kHour - 30, fifty));
  writeFile("History-archive/History-20240311-000010.csv.gz", "damaged");
  writeFile("History.csv", "Time,Pos1\r\n" + rows(25 * kHour, 25 * kHour + 30, fifty));
  DailyReport report;
  ASSERT_FALSE(readDailyReport(".", kDay, kLimits, {1, 1}, report));
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].outOfLimitsSeconds, 60);  // 23:59:00 up to midnight
}

TEST_F(DailyReportTest, CsvBytes) {
  DailyReport report{kDay, kLimits, {}};
  DailyReportRow row;
  row.readings.label = "温度R1-1";
  row.readings.take(-2.25f, 1'710'000'000);  // 2024-03-10 00:00:00 in CST-8
  row.readings.take(38.5f, 1'710'000'000 + 3723);
  row.outOfLimitsSeconds = 90 * 60 + 3;
  row.silentSeconds = 30;
  row.alarmsRaised = 3;
  row.alarmsAcknowledged = 2;
  report.rows = {row, DailyReportRow{}};
  report.rows[1].readings.label = "温度R1-2";
  EXPECT_EQ(dailyReportCsv(report),
            "\xEF\xBB\xBF"
            "标签,最低(°C),最高(°C),最高时间,平均(°C),越限分钟,无信号分钟,未收到分钟,报警次数,确认次数\r\n"
            "温度R1-1,-2.2,38.5,01:02:03,18.1,90.0,0.5,0.0,3,2\r\n"
            "温度R1-2,,,,,0.0,0.0,0.0,0,0\r\n");
  EXPECT_EQ(dailyReportFileName(kDay, ".csv"), "日报表-20240310.csv");
  EXPECT_EQ(dailyReportTitle("", kDay), "Tarsine 日报表 2024-03-10");
  EXPECT_EQ(dailyReportTitle("一号线", kDay), "一号线 日报表 2024-03-10");
}

}  // namespace
}  // namespace velmora
