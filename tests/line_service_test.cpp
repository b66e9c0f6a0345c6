// velmorad, the line without a window, as a program: run in a temporary folder against velmora-sim,
// stopped with signals, judged by its files, its exit status and what it logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock_text.h"
#include "platform/path_text.h"
#include "reports/daily_report.h"
#include "support/config_ini.h"
#include "support/eventually.h"
#include "support/simulated_line.h"
#include "support/temp_dir.h"
#include "support/velmorad_process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConfigIni;
using testing::eventually;
using testing::hasLine;
using testing::rows;
using testing::VelmoradProcess;
using testing::readFile;
using testing::SimulatedLine;
using testing::TempDir;
using testing::writeFile;

// Two concentrators of eleven points, history on: the simulator's 7th and 11th points alarm.
std::string config(int port) {
  return ConfigIni{.port = std::to_string(port), .upperLimit = "10", .pointCount = "11", .lineEnd = "\r\n"}.text();
}

// Every line ends in CR LF and has as many fields as the header, or leaves out as many as
// `optionalFields` at its end: no row was cut short.
::testing::AssertionResult wholeRowsOnly(const std::string& file, long optionalFields = 0) {
  const std::string text = readFile(file);
  if (!text.ends_with("\r\n")) return ::testing::AssertionFailure() << file << " ends inside a line: " << text;
  const auto fields = [](std::string_view line) { return std::count(line.begin(), line.end(), ','); };
  std::string_view rest = text;
  const auto headerFields = fields(rest.substr(0, rest.find("\r\n")));
  for (std::size_t end; !rest.empty(); rest.remove_prefix(end + 2)) {
    end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (line.find('\n') != std::string_view::npos || fields(line) > headerFields ||
        fields(line) < headerFields - optionalFields)
      return ::testing::AssertionFailure() << file << " holds a broken line: " << line;
  }
  return ::testing::AssertionSuccess();
}

class LineServiceTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(LineServiceTest, AcquiresAtOnceAndStopsOnSigtermBetweenRows) {
  writeFile("config.ini", config(1));
  SimulatedLine line(1, {"--slaves", "2"});
  VelmoradProcess service;
  ASSERT_TRUE(eventually([] { return rows("History.csv") >= 4 && rows("Alarms.csv") >= 1; })) << service.log();

  EXPECT_EQ(service.stop(), 0) << service.log();
  const std::string history = readFile("History.csv");
  const std::string alarms = readFile("Alarms.csv");
  EXPECT_TRUE(wholeRowsOnly("History.csv"));
  EXPECT_TRUE(wholeRowsOnly("Alarms.csv", 1));  // 说明, only where a row carries a detail
  EXPECT_TRUE(hasLine(service.log(), {"收到 SIGTERM"})) << service.log();
  std::this_thread::sleep_for(2s);  // more than two turns of the line
  EXPECT_EQ(readFile("History.csv"), history);
  EXPECT_EQ(readFile("Alarms.csv"), alarms);
}

// With 历史归档 keeping days, the History-old.csv that the roll-over replaces goes into the archive,
// compressed and named by its first row; the roll-over is otherwise the same.
TEST_F(LineServiceTest, TheArchiveKeepsTheFileARollOverReplaces) {
  writeFile("config.ini", config(1) + "[历史归档]\r\n保留天数=30\r\n");
  const std::string earlier = "Time,Pos1\r\n20270115-08:00:00,1.000000\r\n";
  writeFile("History-old.csv", earlier);
  writeFile("History.csv", "Time,Pos1\r\n");
  std::filesystem::resize_file("History.csv", 10485760);
  SimulatedLine line(1, {"--slaves", "2"});
  VelmoradProcess service;
  ASSERT_TRUE(eventually([] {
    return std::filesystem::exists("History-archive/History-20270115-080000.csv.gz") && rows("History.csv") >= 2;
  })) << service.log();
  EXPECT_EQ(service.stop(), 0) << service.log();
  EXPECT_EQ(readFile("History-archive/History-20270115-080000.csv.gz").substr(0, 2), "\x1f\x8b");  // gzip
  EXPECT_GT(std::filesystem::file_size("History-old.csv"), 10485760u);  // the full file, rolled as ever
  EXPECT_EQ(readFile("History.csv").rfind("Time,Pos1,", 0), 0u);
}

// With 日报表=1 and no report of yesterday yet, it is written at the start, from the rows already there.
TEST_F(LineServiceTest, WritesYesterdaysReportAtTheStartWhereItIsMissing) {
  writeFile("config.ini", config(1) + "[历史归档]\r\n日报表=1\r\n");
  const ReportDay yesterday = ReportDay::of(std::time(nullptr)).before();
  const std::time_t noon = *momentOf({yesterday.year, yesterday.month, yesterday.day, 12, 0, 0});
  std::string header = "Time", row = historyTime(noon), next = historyTime(noon + 30);
  for (int column = 1; column <= 22; ++column) {
    header += ",Pos" + std::to_string(column);
    row += ",5.000000";
    next += ",6.000000";
  }
  writeFile("History.csv", header + "\r\n" + row + "\r\n" + next + "\r\n");
  SimulatedLine line(1, {"--slaves", "2"});
  VelmoradProcess service;
  const fs::path report = fs::path("reports") / pathOfUtf8(dailyReportFileName(yesterday, ".csv"));
  ASSERT_TRUE(eventually([&] { return fs::exists(report); })) << service.log();
  EXPECT_EQ(service.stop(), 0) << service.log();
  EXPECT_NE(readFile(report).find("\r\n温度R1-1,5.0,6.0,12:00:30,5.5,0.0,0.0,0.0,0,0\r\n"), std::string::npos)
      << readFile(report);
}

// Concentrator 2 never answers: its alarm's raise is one line of the log, and so is its return at
// its first good reply once the simulator's faults are switched off.
TEST_F(LineServiceTest, ALostConcentratorIsOneLineOfTheLogAndItsReturnAnother) {
  writeFile("config.ini", config(1));
  SimulatedLine line(1, {"--slaves", "2", "--fault", "silent=2"});
  VelmoradProcess service;
  const auto linesWith = [&](const std::string& text) {
    const std::string log = service.log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  ASSERT_TRUE(eventually([&] { return hasLine(service.log(), {"集中器2: 集中器失联 报警"}); })) << service.log();
  line.toggleFaults();
  ASSERT_TRUE(eventually([&] { return hasLine(service.log(), {"集中器2: 集中器失联 恢复"}); })) << service.log();
  EXPECT_EQ(service.stop(), 0) << service.log();
  EXPECT_EQ(linesWith("集中器失联"), 2u) << service.log();
  EXPECT_EQ(linesWith("集中器1"), 0u) << service.log();
}

TEST_F(LineServiceTest, AFirstRunWritesConfigIniAsTheWindowDoes) {
  VelmoradProcess service;
  ASSERT_TRUE(eventually([] { return std::filesystem::exists("config.ini"); })) << service.log();
  EXPECT_EQ(readFile("config.ini"), testing::kFirstRunConfigIni);
}

TEST_F(LineServiceTest, TellsTheProjectsVersion) {
  testing::ChildProcess velmorad({"/bin/sh", "-c", "exec \"$0\" --version >version.txt", VELMORAD_PATH});
  ASSERT_TRUE(velmorad.endsWithin(20s));
  EXPECT_EQ(*velmorad.exitStatus(), 0);
  EXPECT_EQ(readFile("version.txt"), "velmorad " PROJECT_VERSION "\n");
}

TEST_F(LineServiceTest, WithoutADeviceForItsPortExitsWithStatusOneAndSaysWhy) {
  writeFile("config.ini", config(99));  // beyond the device table, and no ports/COM99
  VelmoradProcess service;
  EXPECT_EQ(service.exitCode(), 1) << service.log();
  EXPECT_TRUE(hasLine(service.log(), {"串口打开失败！"})) << service.log();
  EXPECT_TRUE(hasLine(service.log(), {"COM99", "找不到该串口"})) << service.log();
  EXPECT_FALSE(std::filesystem::exists("History.csv"));
}

TEST_F(LineServiceTest, AConfigFileItCannotReadTheSectionsOfIsToldBeforeThePortFails) {
  writeFile("config.ini", config(1) + "[数据发布]\r\n线路名称=Ligne \xE9\r\n");  // a Latin-1 é
  VelmoradProcess service;
  EXPECT_EQ(service.exitCode(), 1) << service.log();
  const std::string log = service.log();
  const auto told = log.find("config.ini 中找不到 [串口配置] 一节：文件可能不是 UTF-8 或 GB18030 编码。");
  ASSERT_NE(told, std::string::npos) << log;
  EXPECT_LT(told, log.find("串口打开失败！")) << log;
}

// Started with standard input and output closed, as some service managers and shells leave them,
// velmorad keeps their descriptors for /dev/null: none of its own files takes them.
TEST_F(LineServiceTest, StartedWithoutStandardInputOrOutputItsFilesTakeNeitherPlace) {
  writeFile("config.ini", config(1));
  SimulatedLine line(1, {"--slaves", "2"});
  VelmoradProcess service("velmorad.log", "<&- >&-");
  ASSERT_TRUE(eventually([] { return rows("History.csv") >= 2; })) << service.log();
  for (const char* descriptor : {"0", "1"})
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(service.pid()) + "/fd/" + descriptor),
              "/dev/null");
  EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST_F(LineServiceTest, ASecondServiceOnAHeldPortIsRefusedAndTheFirstGoesOn) {
  writeFile("config.ini", config(1));
  SimulatedLine line(1, {"--slaves", "2"});
  VelmoradProcess first;
  ASSERT_TRUE(eventually([] { return rows("History.csv") >= 1; })) << first.log();

  VelmoradProcess second("second.log");
  EXPECT_EQ(second.exitCode(), 1) << second.log();
  const std::string device = std::filesystem::canonical("ports/COM1").string();
  EXPECT_TRUE(hasLine(second.log(), {"串口打开失败！"})) << second.log();
  EXPECT_TRUE(hasLine(second.log(), {"COM1 (" + device + ")", "正被其他程序使用"})) << second.log();

  const int rowsBefore = rows("History.csv");
  EXPECT_TRUE(eventually([&] { return rows("History.csv") >= rowsBefore + 2; })) << first.log();
  EXPECT_EQ(first.stop(), 0) << first.log();
  EXPECT_TRUE(wholeRowsOnly("History.csv"));
}

TEST_F(LineServiceTest, AHistoryFileHeldElsewhereIsToldAsOneTimestampedLineEachWay) {
  writeFile("config.ini", config(1));
  SimulatedLine line(1, {"--slaves", "2"});
  writeFile("History.csv", "");
  const int holder = ::open("History.csv", O_RDWR | O_CLOEXEC);  // velmorad must not inherit the lock
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  VelmoradProcess service;
  EXPECT_TRUE(eventually([&] {
    return hasLine(service.log(), {"历史数据写入失败，数据暂存内存。", "History.csv 正被其他程序占用"});
  })) << service.log();
  ::close(holder);
  EXPECT_TRUE(eventually([&] { return hasLine(service.log(), {"历史数据已恢复写入。"}); })) << service.log();
  EXPECT_EQ(service.stop(), 0) << service.log();
}

}  // namespace
}  // namespace velmora
