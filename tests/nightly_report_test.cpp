// velmorad's nightly daily report, on a clock of the test's own.
#include "service/nightly_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::readFile;
using testing::TempDir;
using testing::TimeZone;
using testing::writeFile;

constexpr std::time_t kMarch10 = 1'710'000'000;  // 2024-03-10 00:00:00 in CST-8
constexpr std::time_t kDay = 24 * 3600;

class NightlyReportTest : public ::testing::Test {
 protected:
  // Moves the clock and waits until the report's thread has looked at it twice: once it has read the
  // new time, and once more after it finished with it.
  void turnClockTo(std::time_t when) {
    now = when;
    const int seen = looks.load();
    ASSERT_TRUE(eventually([&] { return looks.load() >= seen + 2; }));
  }
  std::vector<std::string> toldTexts() {
    std::lock_guard lock(mutex);
    return told;
  }
  NightlyReport start() {
    return NightlyReport(
        ".", [] { return NightlyReport::Basis{{0, 30}, {1, 1}}; },
        [this](const std::string& text, const std::string&) {
          std::lock_guard lock(mutex);
          told.push_back(text);
        },
        [this] {
          ++looks;
          return now.load();
        },
        std::chrono::milliseconds(2));
  }

  TimeZone zone{"CST-8"};
  TempDir dir;
  std::atomic<std::time_t> now{kMarch10 + 10 * 3600};
  std::atomic<int> looks{0};
  std::mutex mutex;
  std::vector<std::string> told;
};

// The day before's file is left where it is there already; the next one comes once the day turns; a
// folder that cannot be made is told once, however many nights fail, and its return once.
TEST_F(NightlyReportTest, WritesEachDayOnceTheDayTurnsAndTellsAFailureOnce) {
  writeFile("History.csv", "Time,Pos1\r\n20240310-08:00:00,31.000000\r\n20240310-08:00:30,20.000000\r\n");
  fs::create_directory("reports");
  writeFile("reports/日报表-20240309.csv", "kept");
  NightlyReport nightly = start();
  turnClockTo(kMarch10 + kDay + 5);
  ASSERT_TRUE(eventually([] { return fs::exists("reports/日报表-20240310.csv"); }));
  EXPECT_EQ(readFile("reports/日报表-20240309.csv"), "kept");
  DailyReport expected;
  ASSERT_FALSE(readDailyReport(".", {2024, 3, 10}, {0, 30}, {1, 1}, expected));
  EXPECT_EQ(readFile("reports/日报表-20240310.csv"), dailyReportCsv(expected));
  EXPECT_NE(readFile("reports/日报表-20240310.csv").find("温度R1-1,20.0,31.0,08:00:00,25.5,0.5,"), std::string::npos);

  fs::remove_all("reports");
  writeFile("reports", "a file where the folder goes");
  turnClockTo(kMarch10 + 2 * kDay);
  turnClockTo(kMarch10 + 3 * kDay);
  EXPECT_EQ(toldTexts(), std::vector<std::string>{"日报表写入失败。"});
  fs::remove("reports");
  turnClockTo(kMarch10 + 4 * kDay);
  ASSERT_TRUE(eventually([] { return fs::exists("reports/日报表-20240313.csv"); }));
  EXPECT_EQ(toldTexts(), (std::vector<std::string>{"日报表写入失败。", "日报表写入已恢复。"}));
}

}  // namespace
}  // namespace velmora
