// records.db: hourly statistics counted from History.csv's rows, kept as they are written and
// counted again from every file.
#include "records/hourly_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "records/history_archive.h"
#include "records/history_log.h"
#include "records/records_keeper.h"
#include "settings/line_layout.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/told.h"
#include "support/time_zone.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::TempDir;
using testing::Told;
using testing::TimeZone;
using testing::writeFile;

constexpr std::time_t kStart = 1'767'225'600;  // 2026-01-01 00:00 UTC
constexpr HistoryLayout kBefore{2, 3};
constexpr HistoryLayout kAfter{1, 4};  // the fourth column is now another sensor

// Both constants are NaN and differ in the sign bit alone: set for a silent sensor, which is
// written as "-nan", clear for one not heard. Code handling them must look at the sign, since
// comparisons cannot tell them apart.
const float kSilent = std::bit_cast<float>(0xFFFFFFFFu);
const float kUnheard = std::numeric_limits<float>::quiet_NaN();

struct Scan {
  std::time_t when;
  HistoryLayout layout;
  std::vector<float> values;
};

// Three hours of a scan a minute, the layout changed half-way; some sensors silent, some concentrators
// not heard. Values in quarters, which History.csv's six decimals carry exactly.
std::vector<Scan> threeHours() {
  std::vector<Scan> scans;
  for (int minute = 0; minute < 180; ++minute) {
    // The change falls at minute 95, inside the second hour, so that hour holds counts from both
    // layouts: minutes 60 to 94 with six columns and 95 to 119 with four.
    const HistoryLayout layout = minute < 95 ? kBefore : kAfter;
    Scan scan{kStart + minute * 60, layout, {}};
    for (std::size_t column = 0; column < layout.width(); ++column) {
      const int k = minute * 7 + static_cast<int>(column) * 11;
      // Silence is tested first, so a k divisible by both 13 and 17 is silent. Otherwise the
      // values run from 15 to 34.75: minute 1, column 0 has k = 7 and gives 16.75.
      scan.values.push_back(k % 13 == 0 ? kSilent : k % 17 == 0 ? kUnheard : 15.0f + 0.25f * static_cast<float>(k % 80));
    }
    scans.push_back(std::move(scan));
  }
  return scans;
}

// The statistics a plain count of the scans gives, by label and hour.
std::map<std::pair<std::string, std::int64_t>, HourlyStats> plainCount(const std::vector<Scan>& scans) {
  std::map<std::pair<std::string, std::int64_t>, HourlyStats> counted;
  for (const Scan& scan : scans) {
    // Rounds down to the full hour; minute 95 is 5700 seconds after kStart and falls into the hour
    // at kStart + 3600.
    const std::int64_t hour = scan.when - scan.when % 3600;
    for (std::size_t column = 0; column < scan.values.size(); ++column) {
      // The label depends on the layout of the scan: column 3 is the first point of concentrator 2
      // with three points each, but the fourth of concentrator 1 with four. Counting by column
      // would mix the two sensors.
      const std::string label = pointLabel(static_cast<int>(column), scan.layout.points);
      // Creates the entry before the value is looked at, so an hour in which a sensor gave no
      // number still has its row, with silent and unheard counts.
      HourlyStats& stats = counted[{label, hour}];
      stats.label = label;
      stats.hour = hour;
      const float value = scan.values[column];
      // NaN has to leave the loop here: added to the total it would turn the whole hour into NaN.
      if (std::isnan(value)) {
        ++(std::signbit(value) ? stats.silent : stats.unheard);
        continue;
      }
      // The first reading sets both extremes, whatever the fields start with, so readings may only
      // be raised after both checks.
      if (stats.readings == 0 || value < stats.minimum) stats.minimum = value;
      // A strict comparison keeps the time of the first scan that reached the maximum when later
      // ones equal it.
      if (stats.readings == 0 || value > stats.maximum) {
        stats.maximum = value;
        stats.maximumAt = scan.when;
      }
      // Sums of quarters this small are exact in binary, so these statistics can be compared for
      // equality with those counted from the files.
      stats.total += value;
      ++stats.readings;
    }
  }
  return counted;
}

std::vector<HourlyStats> expected(const std::vector<Scan>& scans) {
  std::vector<HourlyStats> rows;
  for (auto& [key, stats] : plainCount(scans)) rows.push_back(stats);
  // The map is ordered by label and then hour, while the records are read by hour and then label.
  std::ranges::sort(rows, {}, [](const HourlyStats& s) { return std::tie(s.hour, s.label); });
  return rows;
}

// The span begins an hour before the scans and ends two hours after them, so counts put into a
// wrong hour nearby show up as extra rows.
std::vector<HourlyStats> everyHour(HourlyRecords& records) { return records.read("", kStart - 3600, kStart + 5 * 3600); }

// History.csv written as the line writes it: small files, so that rows roll over into the archive.
class WrittenHistory {
 public:
  explicit WrittenHistory(const fs::path& folder)
      : archive_(folder, 3650, [](const std::string&, const std::string&) {}), log_(folder, 3000) {
    log_.setArchive(&archive_);
  }

  void write(std::span<const Scan> scans) {
    for (const Scan& scan : scans) log_.AppendScan(scan.values.data(), scan.layout, scan.when);
  }

 private:
  // Declared before log_, which holds a pointer to it, so that the log is destroyed first.
  HistoryArchive archive_;
  HistoryLog log_;
};

class HourlyRecordsTest : public ::testing::Test {
 protected:
  TimeZone utc_{"UTC0"};
  TempDir folder_;
  std::vector<Scan> scans_ = threeHours();
};

TEST(HourlyRecordsReadings, AFieldIsANumberASilentSensorOrNothingHeard) {
  const struct {
    std::string field;
    // A minus sign is not enough for Silent: it takes one of the spellings of a negative NaN,
    // which differ between C runtimes. Infinity, a number with something after it and a lone "-"
    // count as nothing heard.
    FieldReading reading;
  } cases[] = {
      {"21.250000", FieldReading::Number}, {"-3.5", FieldReading::Number},
      {"-nan", FieldReading::Silent},      {"-nan(ind)", FieldReading::Silent},
      {"-1.#QNAN0", FieldReading::Silent}, {"nan", FieldReading::Unheard},
      {"", FieldReading::Unheard},         {"inf", FieldReading::Unheard},
      {"21.5x", FieldReading::Unheard},    {"-", FieldReading::Unheard},
  };
  for (const auto& [field, reading] : cases) {
    float value = 0;
    EXPECT_EQ(readingOf(field, value), reading) << field;
  }
}

TEST_F(HourlyRecordsTest, CountedAsWrittenAndCountedAgainTheyEqualAPlainCountOfTheScans) {
  // Held in an optional so that the writer can be ended in the middle of the test, while the
  // folder and the records stay.
  std::optional<WrittenHistory> history(folder_.path());
  HourlyRecords records(folder_.path());
  history->write(std::span(scans_).first(20));
  ASSERT_FALSE(records.open());
  ASSERT_TRUE(records.needsRebuild());
  ASSERT_FALSE(records.rebuild(kBefore));
  EXPECT_FALSE(records.needsRebuild());
  // A count after every 20 scans: a roll-over or none in between, as the keeper's period allows.
  for (std::size_t done = 20; done < scans_.size(); done += 20) {
    history->write(std::span(scans_).subspan(done, 20));
    ASSERT_FALSE(records.catchUp(kAfter));
  }
  history.reset();  // the archive's thread done with its files
  // Makes sure rows did roll over into the archive; otherwise removing it further down would prove
  // nothing.
  ASSERT_FALSE(archivedFiles(folder_.path() / HistoryArchive::kFolderName).empty());
  EXPECT_EQ(everyHour(records), expected(scans_));
  ASSERT_FALSE(records.catchUp(kAfter));
  EXPECT_EQ(everyHour(records), expected(scans_)) << "nothing is counted twice";

  double share = 0;
  // The callback keeps the last share it was given and returns true for it, which lets the rebuild
  // go on to 1.0.
  ASSERT_FALSE(records.rebuild(kAfter, [&](double done) { return (share = done) >= 0; }));
  EXPECT_EQ(share, 1.0);
  EXPECT_EQ(everyHour(records), expected(scans_));

  // The archive past its retention: its hours stay counted.
  fs::remove_all(folder_.path() / HistoryArchive::kFolderName);
  ASSERT_FALSE(records.rebuild(kAfter));
  EXPECT_EQ(everyHour(records), expected(scans_));
}

TEST_F(HourlyRecordsTest, AMissingOrDamagedFileIsMadeAgainFromEveryHistoryFile) {
  {
    WrittenHistory history(folder_.path());
    history.write(scans_);
  }
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "missing");
    // Overwrites the database the first pass left behind, so the damaged case runs on the same
    // history files. That pass's HourlyRecords has already been destroyed.
    if (damaged) writeFile(folder_.path() / HourlyRecords::kFileName, std::string(8192, 'x'));
    HourlyRecords records(folder_.path());
    ASSERT_FALSE(records.open());
    EXPECT_TRUE(records.needsRebuild());
    EXPECT_EQ(fs::exists(folder_.path() / HourlyRecords::kDamagedName), damaged);
    EXPECT_EQ(records.movedAside(), damaged);
    ASSERT_FALSE(records.rebuild(kAfter));
    EXPECT_EQ(everyHour(records), expected(scans_));
    // R1-4 exists from minute 95 on, so it has rows in the second and third hour and none in the
    // first.
    EXPECT_EQ(records.read("温度R1-4", kStart, kStart + 3 * 3600).size(), 2u) << "only since the layout has it";
  }
}

TEST_F(HourlyRecordsTest, ARebuildStoppedHalfWayKeepsTheCountsItHad) {
  WrittenHistory history(folder_.path());
  history.write(scans_);
  HourlyRecords records(folder_.path());
  ASSERT_FALSE(records.open());
  // Returning false from the progress callback stops the rebuild with operation_canceled. Nothing
  // had been counted before, so the records must still be empty and still ask for a rebuild.
  EXPECT_EQ(records.rebuild(kAfter, [](double) { return false; }), std::errc::operation_canceled);
  EXPECT_TRUE(records.needsRebuild());
  EXPECT_TRUE(everyHour(records).empty());
}

TEST_F(HourlyRecordsTest, TheKeeperCountsTheFilesItFindsAndTheRowsWrittenSince) {
  WrittenHistory history(folder_.path());
  history.write(std::span(scans_).first(100));
  Told told;
  // With a period of an hour the second count below can only come from poke(), not from the timer.
  // The Told object is declared before the keeper and so outlives its work in the background.
  RecordsKeeper keeper(folder_.path(), [] { return kAfter; }, told.teller(), std::chrono::hours(1));
  HourlyRecords reader(folder_.path());
  ASSERT_FALSE(reader.open());
  const auto first = std::vector(scans_.begin(), scans_.begin() + 100);
  // The keeper counts on its own, so the reader, a second opening of the same file, is asked again
  // until the counts agree.
  EXPECT_TRUE(eventually([&] { return everyHour(reader) == expected(first); }));

  history.write(std::span(scans_).subspan(100));
  keeper.poke();
  EXPECT_TRUE(eventually([&] { return everyHour(reader) == expected(scans_); }));
  EXPECT_TRUE(told.texts().empty());
}

TEST_F(HourlyRecordsTest, TheKeeperTellsOfADamagedFileItMovedAsideAndCountsAgain) {
  {
    WrittenHistory history(folder_.path());
    history.write(scans_);
  }
  writeFile(folder_.path() / HourlyRecords::kFileName, std::string(8192, 'x'));
  Told told;
  RecordsKeeper keeper(folder_.path(), [] { return kAfter; }, told.teller(), std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return !told.texts().empty(); }));
  EXPECT_EQ(told.texts(), std::vector<std::string>{"小时统计记录文件已损坏，已另存并重新统计。"});
  // Opened only after the message has come: open() itself moves a damaged file aside, so an
  // earlier reader could have done it in the keeper's place.
  HourlyRecords reader(folder_.path());
  ASSERT_FALSE(reader.open());
  EXPECT_TRUE(eventually([&] { return everyHour(reader) == expected(scans_); }));
}

TEST_F(HourlyRecordsTest, TheKeeperTellsOnceOfRecordsItCannotKeep) {
  // A directory under the database's name cannot be opened as a file, so the keeper fails again at
  // each try.
  fs::create_directory(folder_.path() / HourlyRecords::kFileName);
  Told told;
  {
    // A period of a millisecond and the two pokes give many failures in a short time. The block
    // ends the keeper before the texts are compared, so a second message would be among them.
    RecordsKeeper keeper(folder_.path(), [] { return kAfter; }, told.teller(), std::chrono::milliseconds(1));
    EXPECT_TRUE(eventually([&] { return !told.texts().empty(); }));
    keeper.poke();
    keeper.poke();
  }
  EXPECT_EQ(told.texts(), std::vector<std::string>{"小时统计记录失败，长时段趋势和日报表可能不完整。"});
}

}  // namespace
}  // namespace velmora
