/*
 * Writes History.csv and History-old.csv into a temporary directory and checks what comes back
 * when they are read as series of times and values. The plain reader takes columns by index, the
 * follower takes what was added since its last call, and the point reader looks up a
 * concentrator's point through the layout in force when a row was written. Results are turned into
 * short texts by describe() and compared whole, so a missing, extra or misplaced sample shows. The
 * files are written by relative name but mostly read through dir.path(), so the tests rest on the
 * working directory being that directory.
 */
#include "records/history_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "records/history_layout.h"
#include "records/history_log.h"
#include "support/line_values.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::lineValues;
using testing::TempDir;
using testing::TimeZone;
using testing::writeFile;

constexpr std::int64_t kBase = 1704153600;  // 20240102-00:00:00 in UTC

// "seconds after kBase:value" for each sample, any NaN as "nan", so that a failure shows both series.
std::string describe(const HistorySeries& series) {
  std::string text;
  for (std::size_t i = 0; i < series.times.size(); ++i) {
    char sample[64];
    // at() throws when there are fewer values than times, which fails the test; the opposite
    // mismatch gets through the loop and is marked by the suffix on the last line.
    const double value = series.values.at(i);
    // A NaN can carry a sign and would then print as "-nan" on some platforms, so it is replaced
    // by the positive NAN. The sample at kBase + 1 with value 2 becomes "1:2".
    std::snprintf(sample, sizeof sample, "%s%lld:%g", text.empty() ? "" : " ",
                  static_cast<long long>(series.times[i] - kBase), std::isnan(value) ? NAN : value);
    text += sample;
  }
  return series.values.size() == series.times.size() ? text : text + " (as many values as times?)";
}

std::vector<std::string> describe(const std::vector<HistorySeries>& all) {
  std::vector<std::string> texts;
  for (const HistorySeries& series : all) texts.push_back(describe(series));
  return texts;
}

// Binary mode keeps "\r\n" as written. The stream is a temporary, so it is flushed and closed at
// the end of the statement and a follower reading next sees the bytes.
void appendFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}


class HistoryReaderTest : public ::testing::Test {
 protected:
  // Stamps in the files are local time. With UTC0 in force "20240102-00:00:00" is exactly kBase,
  // whatever zone the machine is set to.
  TimeZone zone{"UTC0"};
  TempDir dir;
};

struct FilesCase {
  const char* name;
  // An empty view is a file of no bytes, which is a different case from no file, so the emptiness
  // of the text cannot stand for both.
  std::optional<std::string_view> old, current;  // std::nullopt: no such file
  std::vector<int> points;
  std::vector<std::string> series;  // of each point, as describe() gives it
};

TEST_F(HistoryReaderTest, TakesWhatTheFilesHold) {
  // A point is the index of a field after the stamp, from 0. A field that is there but is not
  // wholly a number gives a NaN sample, while a field the row does not have gives no sample at
  // all: after "1.000000" alone, point 2 stays empty for that second. The text with NUL bytes
  // needs its sv suffix, or the view would end at the first NUL. In the last case 23:59:60 on 31
  // December counts as midnight of 1 January, which is -86400, and rows stay in file order though
  // the clock goes back.
  const FilesCase cases[] = {
      {"no files", std::nullopt, std::nullopt, {0}, {""}},
      {"empty files", "", "", {0, 1}, {"", ""}},
      {"old file then current, in the order of the points",
       "Time,Pos1,Pos2\r\n20240102-00:00:00,1.000000,2.000000\r\n",
       "Time,Pos1,Pos2\r\n20240102-00:00:01,3.000000,4.000000\r\n",
       {1, 0},
       {"0:2 1:4", "0:1 1:3"}},
      {"only the old file", "Time,Pos1\r\n20240102-00:00:00,1.000000\r\n", std::nullopt, {0}, {"0:1"}},
      {"rows longer and shorter than the header",
       std::nullopt,
       "Time,Pos1,Pos2\r\n20240102-00:00:00,1.000000\r\n20240102-00:00:01,2.000000,3.000000,4.000000\r\n"
       "20240102-00:00:02\r\n",
       {0, 2},
       {"0:1 1:2", "1:4"}},
      {"silent sensors",
       std::nullopt,
       "20240102-00:00:00,-nan,23.500000\r\n20240102-00:00:01,nan,-3.500000\r\n",
       {0, 1},
       {"0:nan 1:nan", "0:23.5 1:-3.5"}},
      {"fields that are not wholly a number",
       std::nullopt,
       "20240102-00:00:00,,abc,1.5x,1e99, 2,+2,2\r\n",
       {0, 1, 2, 3, 4, 5, 6},
       {"0:nan", "0:nan", "0:nan", "0:nan", "0:nan", "0:nan", "0:2"}},
      {"points the rows do not reach",
       std::nullopt,
       "20240102-00:00:00,1.000000\r\n",
       {-1, 5, 0, 0},
       {"", "", "0:1", "0:1"}},
      {"a last line still being written",
       "20240102-00:00:00,1.000000\r\n",
       "20240102-00:00:01,2.000000\r\n20240102-00:00:02,3.00",
       {0},
       {"0:1 1:2"}},
      {"a last line cut inside its stamp", std::nullopt, "20240102-00:00:00,1.000000\r\n2024010", {0}, {"0:1"}},
      {"lines that are not rows",
       std::nullopt,
       "garbage\r\n\r\n20240102-00:00:00,1.000000\r\n2024012-00:00:01,9.000000\r\n20241302-00:00:01,9.000000\r\n"
       "20240100-00:00:01,9.000000\r\n20240102-24:00:01,9.000000\r\n20240102-00:60:01,9.000000\r\n"
       "20240102 00:00:01,9.000000\r\n20240102-00:00:01;9.000000\r\n20240102-00:00:1,9.000000\r\n"
       ",20240102-00:00:01,9.000000\r\n20240102-00:00:02,2.000000\r\n",
       {0},
       {"0:1 2:2"}},
      {"LF without CR", "Time,Pos1\n20240102-00:00:00,1.000000\n", "20240102-00:00:01,2.000000\n", {0}, {"0:1 1:2"}},
      {"a header in the middle, more points after it",
       std::nullopt,
       "Time,Pos1\r\n20240102-00:00:00,1.000000\r\nTime,Pos1,Pos2,Pos3\r\n20240102-00:00:01,2.000000,3.000000,"
       "4.000000\r\n",
       {0, 2},
       {"0:1 1:2", "1:4"}},
      {"bytes that are not ASCII",
       std::nullopt,
       "\xEF\xBB\xBFTime,Pos1,Pos2\r\n20240102-00:00:00,1.000000,\xE6\xB8\xA9\r\n20240102-00:00:01,2\xC2\xB0,"
       "3.000000\r\n\xFF\xFE"
       "20240102-00:00:02,9.000000\r\n\0\0\r\n20240102-00:00:03,4.000000\0,5.000000\r\n"sv,
       {0, 1},
       {"0:1 1:nan 3:nan", "0:nan 1:3 3:5"}},
      {"hours and days changing, a clock set back, a leap second",
       std::nullopt,
       "20240102-00:59:59,1\r\n20240102-01:00:00,2\r\n20240102-23:59:59,3\r\n20240103-00:00:00,4\r\n"
       "20240229-12:00:00,5\r\n20240102-00:00:05,6\r\n20231231-23:59:60,7\r\n",
       {0},
       {"3599:1 3600:2 86399:3 86400:4 5054400:5 5:6 -86400:7"}},
  };
  for (const FilesCase& files : cases) {
    SCOPED_TRACE(files.name);
    for (const auto& [path, text] :
         {std::pair{"History-old.csv", files.old}, std::pair{"History.csv", files.current}}) {
      // Files left by the case before would otherwise be read as this one's; removing a file that
      // does not exist is no error.
      fs::remove(path);
      // Tests whether there is a text, not whether it is empty, so "" still creates a file.
      if (text) writeFile(path, *text);
    }
    EXPECT_EQ(describe(readHistory(dir.path(), files.points)), files.series);
  }
}

TEST_F(HistoryReaderTest, TakesRowsAcrossBlocksAndRowsLongerThanABlock) {
  std::string text = historyHeader(2);
  constexpr int kRows = 50000;  // 1.5 MB
  for (int row = 0; row < kRows; ++row) {
    // Point 1 is the negated row number, so a value taken from the wrong column or row differs.
    // Whole numbers of this size are exact in a float, which allows comparing with ==.
    const float values[] = {static_cast<float>(row), -static_cast<float>(row)};
    text += historyRow(values, kBase + row);
  }
  // This row alone reaches point 149999, so that point has one sample, at 50000 seconds, while
  // point 1 has 50001.
  text += historyRow(std::vector<float>(150000, 2.5f), kBase + kRows);  // 1.4 MB
  writeFile("History.csv", text);

  const auto series = readHistory(".", std::vector{1, 149999});
  ASSERT_EQ(series.at(0).times.size(), kRows + 1u);
  // ASSERT stops at the first row that differs instead of printing up to 50000 failures.
  for (int row = 0; row < kRows; ++row) {
    ASSERT_EQ(series[0].times[row], kBase + row);
    ASSERT_EQ(series[0].values[row], -static_cast<float>(row));
  }
  EXPECT_EQ(describe(series[1]), "50000:2.5");
}

#ifndef _WIN32  // Windows' C runtime takes no rule for the move to summer time
TEST_F(HistoryReaderTest, TimesFollowDaylightSaving) {
  // Replaces the fixture's UTC for this test. The rule puts the change to summer time on the last
  // Sunday of March and the change back on the last Sunday of October, at 3:00 summer time.
  const TimeZone summer("CET-1CEST,M3.5.0,M10.5.0/3");
  writeFile("History.csv",
            "20240331-01:59:59,1\r\n20240331-03:00:00,2\r\n20241027-01:59:59,3\r\n20241027-03:00:00,4\r\n");
  const auto series = readHistory(".", std::vector{0});
  ASSERT_EQ(series.at(0).times.size(), 4u);
  const auto& times = series[0].times;
  EXPECT_EQ(times[0], 1711846799);  // 00:59:59 UTC
  // 01:59:59 is still one hour ahead of UTC and 03:00:00 already two, so the stamps an hour apart
  // are neighbouring seconds: 00:59:59 and 01:00:00 UTC.
  EXPECT_EQ(times[1] - times[0], 1);
  EXPECT_EQ(times[3] - times[2], 7201);  // the hour from 2:00 is lived twice
}
#endif

TEST_F(HistoryReaderTest, AFollowerTakesEachCompletedRowOnce) {
  HistoryFollower follower(dir.path(), {0});
  // With no file yet the follower still gives one series for its point, an empty one, and goes on
  // to find the file once it appears.
  EXPECT_EQ(describe(follower.readNew()), std::vector<std::string>{""});
  writeFile("History.csv", "Time,Pos1\r\n20240102-00:00:00,1.000000\r\n20240102-00:00:01,2.00");
  EXPECT_EQ(describe(follower.readNew()), std::vector<std::string>{"0:1"});
  // Completes the row left at "2.00". It was held back by the read before, so it now comes out
  // whole as 1:2 and not as a fragment or twice.
  appendFile("History.csv", "0000\r\n20240102-00:00:02,3.000000\r\n");
  EXPECT_EQ(describe(follower.readNew()), std::vector<std::string>{"1:2 2:3"});
  EXPECT_EQ(describe(follower.readNew()), std::vector<std::string>{""});
}

TEST_F(HistoryReaderTest, AFollowerGoesOnAcrossARollOverAndAFileEmptied) {
  HistoryFollower follower(dir.path(), {0});
  writeFile("History.csv", "Time,Pos1\r\n20240102-00:00:00,1.000000\r\n");
  EXPECT_EQ(describe(follower.readNew()), std::vector<std::string>{"0:1"});
  appendFile("History.csv", "20240102-00:00:01,2.000000\r\n");
  // The row for second 1 has not been read when the file takes its old name. The follower has to
  // finish History-old.csv from where it stopped before it starts the new History.csv, which gives
  // "1:2 2:3" in order.
  fs::rename("History.csv", "History-old.csv");
  writeFile("History.csv", "Time,Pos1\r\n20240102-00:00:02,3.000000\r\n");
  EXPECT_EQ(describe(follower.readNew()), std::vector<std::string>{"1:2 2:3"});
  // 21 bytes where 39 had been taken: the position kept from before lies past the end, so the
  // follower has to start from the beginning again.
  writeFile("History.csv", "20240102-00:00:03,4\r\n");  // shorter than what was taken, in the same file
  EXPECT_EQ(describe(follower.readNew()), std::vector<std::string>{"3:4"});
}

TEST_F(HistoryReaderTest, AFollowerTakesAllTheLogWritesThroughManyRollOvers) {
  HistoryLog log(dir.path(), 200);  // a roll-over every few rows
  HistoryFollower follower(dir.path(), {0});
  std::vector<float> taken;
  for (int row = 1; row <= 60; ++row) {
    const float value = static_cast<float>(row);
    ASSERT_FALSE(log.AppendScan(&value, {1, 1}).lastError);
    // Two rows come between reads, so a roll-over may fall before, between or after them. The last
    // row, 60, is even, so no row is left unread when the loop ends.
    if (row % 2 == 0) {
      const auto series = follower.readNew();
      taken.insert(taken.end(), series[0].values.begin(), series[0].values.end());
    }
  }
  std::vector<float> written(60);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<float>(i + 1);
  // Comparing the whole sequence finds a row lost at a roll-over, one taken twice and one out of
  // order.
  EXPECT_EQ(taken, written);
}

// Rows of `layout` as an earlier version wrote them, with no record: at the seconds `from` to `to`.
std::string unrecordedRows(HistoryLayout layout, int from, int to) {
  std::string rows;
  // Both ends are included. lineValues() gives a point the value concentrator * 100 + point
  // counted from 1, as the expectations below show: 201 is the first point of concentrator 2, so a
  // misread column names the sensor it came from.
  for (int second = from; second <= to; ++second) rows += historyRow(lineValues(layout), kBase + second);
  return rows;
}

class PointHistoryTest : public HistoryReaderTest {
 protected:
  // An ASSERT returns from the function it stands in, which must therefore be void; after a
  // failure the calling test still goes on.
  void write(HistoryLayout layout, int from, int to) {
    for (int second = from; second <= to; ++second)
      ASSERT_FALSE(log.AppendScan(lineValues(layout).data(), layout, kBase + second).lastError);
  }

  PointHistory read(std::vector<LinePoint> points, HistoryLayout current) {
    return readPointHistory(dir.path(), points, current);
  }

  // Built after the base's dir and destroyed before it, so the directory outlives the log.
  HistoryLog log{dir.path()};
};

TEST_F(PointHistoryTest, AfterTheLayoutChangesEachRowIsReadByItsOwn) {
  write({4, 18}, 0, 2);
  write({4, 10}, 3, 4);
  // The header stays that of the first rows, and rows of 72 and 40 values mix, as always.
  const std::string history = testing::readFile("History.csv");
  EXPECT_TRUE(history.starts_with(historyHeader(72)));
  EXPECT_EQ(std::ranges::count(history, '\n'), 6);

  // A LinePoint counts concentrators from 1 and points from 0. Point {2, 0} is column 18 in a row
  // of 4 by 18 but column 10 in one of 4 by 10; reading the old rows with the new layout would
  // give column 10, which is 111.
  const auto [series, unmapped] = read({{2, 0}, {1, 10}, {4, 12}, {4, 9}}, {4, 10});
  EXPECT_EQ(describe(series), (std::vector<std::string>{
                                  "0:201 1:201 2:201 3:201 4:201",  // never concentrator 1's 111
                                  "0:111 1:111 2:111 3:nan 4:nan",  // 温度R1-11 is gone with 变量点数=10
                                  "0:413 1:413 2:413 3:nan 4:nan",
                                  "0:410 1:410 2:410 3:410 4:410",
                              }));
  EXPECT_TRUE(unmapped.empty());
}

TEST_F(PointHistoryTest, OldFilesWithoutARecordHoldTheirHeadersLayout) {
  struct Case {
    const char* name;
    std::string old, current;  // empty: no such file
    HistoryLayout layout;      // now in force
    std::vector<std::string> series;
    std::vector<HistoryStretch> unmapped;
  };
  // Without a record a row can be placed if its width is that of both the header and the layout
  // now in force, as 36 is for 2 by 18. In the second case 72 fits only the header and 40 only the
  // layout, so neither is guessed at. Such rows keep their times with NaN values, and their
  // seconds are given as a stretch with both ends included.
  const Case cases[] = {
      {"an old file of the layout now in force",
       "",
       historyHeader(36) + unrecordedRows({2, 18}, 0, 1),
       {2, 18},
       {"0:201 1:201"},
       {}},
      {"an old file whose layout changed: neither width can be placed",
       "",
       historyHeader(72) + unrecordedRows({4, 18}, 0, 1) + unrecordedRows({4, 10}, 2, 3),
       {4, 10},
       {"0:nan 1:nan 2:nan 3:nan"},
       {{kBase, kBase + 3}}},
      {"rows without a header", "", unrecordedRows({2, 18}, 0, 0), {2, 18}, {"0:nan"}, {{kBase, kBase}}},
  };
  for (const Case& files : cases) {
    SCOPED_TRACE(files.name);
    for (const auto& [path, text] : {std::pair{"History-old.csv", files.old}, std::pair{"History.csv", files.current}}) {
      fs::remove(path);
      if (!text.empty()) writeFile(path, text);
    }
    const auto [series, unmapped] = read({{2, 0}}, files.layout);
    EXPECT_EQ(describe(series), files.series);
    EXPECT_EQ(unmapped, files.unmapped);
  }
}

// An old History-old.csv from before the record, its History.csv begun by this version: the old
// rows hold the layout the record begins with, the later ones their own.
TEST_F(PointHistoryTest, AnOldFileBeforeTheRecordAndANewOneAfterIt) {
  writeFile("History-old.csv", historyHeader(72) + unrecordedRows({4, 18}, 0, 1));
  write({4, 18}, 2, 2);
  write({3, 10}, 3, 3);
  const auto [series, unmapped] = read({{2, 0}, {4, 1}}, {3, 10});
  // Concentrator 2 is found in column 18 up to second 2 and in column 10 after it. Concentrator 4
  // is not part of 3 by 10, so it ends in NaN; that row is still accounted for and so is not
  // unmapped.
  EXPECT_EQ(describe(series), (std::vector<std::string>{"0:201 1:201 2:201 3:201", "0:402 1:402 2:402 3:nan"}));
  EXPECT_TRUE(unmapped.empty());
}

TEST_F(PointHistoryTest, ARowTheRecordDoesNotAccountForIsNobodys) {
  write({4, 10}, 0, 0);
  appendFile("History.csv", unrecordedRows({4, 18}, 1, 2));  // another program's rows, unrecorded
  write({4, 10}, 3, 3);
  // Two layouts of one width in one second: which row is whose cannot be told.
  write({2, 20}, 3, 4);
  const auto [series, unmapped] = read({{2, 0}}, {2, 20});
  // Both layouts are 40 wide, but point {2, 0} is column 10 in one and column 20 in the other; a
  // wrong choice would give 111 or 301. Both rows of second 3 are therefore NaN, and second 4,
  // written under a single layout, is read again.
  EXPECT_EQ(describe(series), std::vector<std::string>{"0:201 1:nan 2:nan 3:nan 3:nan 4:201"});
  EXPECT_EQ(unmapped, (std::vector<HistoryStretch>{{kBase + 1, kBase + 3}}));
}

}  // namespace
}  // namespace velmora
