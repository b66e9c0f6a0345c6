// Acquisition from end to end without a window: the core, a pseudo-terminal, and velmora-sim as
// the concentrators, ticked at a test-only pace.
#include "line/acquisition_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>

#include "support/config_ini.h"
#include "support/eventually.h"
#include "support/headless_acquisition.h"
#include "support/process_usage.h"
#include "support/simulated_line.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessAcquisition;
using testing::readFile;
using testing::RecordingHost;
using testing::SimulatedLine;
using testing::TempDir;
using testing::writeFile;
using Message = RecordingHost::Message;

std::string config(const std::string& count, const std::string& points, const std::string& history = "1") {
  return testing::ConfigIni{.concentrators = count, .pointCount = points, .history = history}.text();
}

int historyRows() { return testing::rows("History.csv"); }

class AcquisitionTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(AcquisitionTest, PollsAScanOfTwoConcentratorsIntoTheGridAndTheHistory) {
  writeFile("config.ini", config("2", "10"));
  writeFile("values.txt", "1 1 23.5\n1 2 silent\n2 10 31\n");
  SimulatedLine line(3, {"--slaves", "2", "--values", "values.txt"});
  HeadlessAcquisition run;
  run.startUp();
  EXPECT_EQ(run.control().pollClock().period, 900ms);
  EXPECT_TRUE(run.host.messages().empty());
  run.startStop();
  EXPECT_EQ(run.host.startStopText(), "停止");
  EXPECT_EQ(run.host.dataPageShown(), 1);
  EXPECT_EQ(run.cell(0, 1), "温度R1-1");
  EXPECT_EQ(run.cell(1, 3), "温度R2-10");

  ASSERT_TRUE(run.tickUntil([&] { return run.host.refreshes() == 1; }));
  EXPECT_EQ(run.cell(0, 2), "23.5 ℃");
  EXPECT_EQ(run.cell(1, 2), "通信超时");
  EXPECT_EQ(run.status(1, 2), CellStatus::TimedOut);
  EXPECT_EQ(run.cell(10, 2), "");  // concentrator 2 not asked yet
  EXPECT_FALSE(std::filesystem::exists("History.csv"));

  ASSERT_TRUE(run.tickUntil([&] { return run.host.refreshes() == 2; }));
  EXPECT_NE(run.cell(10, 2), "");  // points 10 to 17, then 18 and 19 in the next column
  EXPECT_EQ(run.cell(1, 4), "31.0 ℃");
  EXPECT_EQ(run.status(1, 4), CellStatus::OutOfLimits);
  EXPECT_EQ(run.cell(2, 4), "");
  const std::string history = readFile("History.csv");
  EXPECT_EQ(history.substr(0, history.find("\r\n")),
            "Time,Pos1,Pos2,Pos3,Pos4,Pos5,Pos6,Pos7,Pos8,Pos9,Pos10,Pos11,Pos12,Pos13,Pos14,Pos15,Pos16,Pos17,Pos18,"
            "Pos19,Pos20");
  EXPECT_EQ(historyRows(), 1);
  EXPECT_NE(history.find(",23.500000,-nan,"), std::string::npos);
  EXPECT_TRUE(history.ends_with(",31.000000\r\n"));
}

TEST_F(AcquisitionTest, StartsWithTheStoredPortClosedAndSaysSoOnce) {
  writeFile("config.ini", config("2", "4"));
  HeadlessAcquisition run;
  run.startUp();
  EXPECT_EQ(run.host.messages(), (std::vector<Message>{{"Corvale", "串口打开失败！"}}));
  run.startStop();
  EXPECT_EQ(run.host.startStopText(), "停止");
  EXPECT_EQ(run.cell(3, 1), "温度R1-4");
  run.tickUntil([] { return false; }, 4);
  EXPECT_EQ(run.cell(0, 2), "");
  EXPECT_EQ(run.host.messages().size(), 1u);
}

TEST_F(AcquisitionTest, AConfigFileThatCannotBeMadeIsToldAndTheFirstRunValuesHold) {
  AcquisitionOptions options{ComPorts("ports", false)};
  options.settingsPath = "no-such-folder/config.ini";
  HeadlessAcquisition run(options);
  run.startUp();
  ASSERT_EQ(run.host.messages().size(), 2u);
  EXPECT_EQ(run.host.messages()[0].caption, "Corvale");
  EXPECT_TRUE(run.host.messages()[0].text.starts_with("配置文件无法创建，本次使用默认设置。")) << run.host.messages()[0].text;
  EXPECT_EQ(run.host.messages()[1], (Message{"Corvale", "串口打开失败！"}));
  EXPECT_FALSE(std::filesystem::exists("no-such-folder"));
}

// One byte that is not UTF-8 makes the whole file GB18030, and its Chinese section names are lost:
// the operator hears which file and the likely cause, before the port's own failure. A file in either
// encoding, or an empty one, is read without a word.
TEST_F(AcquisitionTest, AConfigFileWithoutItsSectionsIsToldBeforeThePortFails) {
  const Message portFailed{"Corvale", "串口打开失败！"};
  struct Case {
    std::string file;
    std::vector<Message> messages;
  };
  const Case cases[] = {
      {config("2", "4") + "[数据发布]\n线路名称=Ligne \xE9\n",
       {{"Corvale", "config.ini 中找不到 [串口配置] 一节：文件可能不是 UTF-8 或 GB18030 编码。"}, portFailed}},
      {"[\xB4\xAE\xBF\xDA\xC5\xE4\xD6\xC3]\n\xB6\xCB\xBF\xDA=3\n", {portFailed}},  // [串口配置] 端口=3 in GB18030
      {"", {portFailed}},
  };
  for (const Case& c : cases) {
    writeFile("config.ini", c.file);
    HeadlessAcquisition run;
    run.startUp();
    EXPECT_EQ(run.host.messages(), c.messages) << c.file;
  }
}

TEST_F(AcquisitionTest, ALineStateThePortRefusesIsReportedWithWhatWasTried) {
  writeFile("config.ini", "[串口配置]\n端口=259\n波特率=NoSet\n校验方式=258\n");  // COM3, parity 2
  SimulatedLine line(3);
  HeadlessAcquisition run;
  run.startUp();
  EXPECT_TRUE(run.control().link().isOpen());
  EXPECT_EQ(run.host.messages(), (std::vector<Message>{{"", "SetState(0, 2, 8, 0), Fail. Code:22"}}));
}

TEST_F(AcquisitionTest, ARequestRaisedBeforeAStopIsStillSentAndShown) {
  writeFile("config.ini", config("1", "3"));
  SimulatedLine line(3, {"--slaves", "1"});
  HeadlessAcquisition run;
  run.startAcquiring();
  run.host.call([&] {
    run.control().tickNow();
    run.control().OnStartStop();
  });
  EXPECT_EQ(run.host.startStopText(), "启动");
  ASSERT_TRUE(testing::eventually([&] { return run.host.refreshes() == 1; }));
  EXPECT_NE(run.cell(0, 2), "");
  run.tickUntil([] { return false; }, 3);  // stopped: ticks raise nothing
  EXPECT_EQ(run.host.refreshes(), 1);
}

TEST_F(AcquisitionTest, AFaultyConcentratorLosesOnlyItsOwnReplies) {
  struct Case {
    const char* fault;
    bool secondShown;
    std::vector<Message> messages;
  };
  const Case cases[] = {
      {"split", true, {}},        {"garbage", false, {}},
      {"bad-crc", false, {}},     {"silent", false, {}},
      {"flood", false, {}},       {"wrong-address", false, {}},
      {"wrong-count", false, {}}, {"exception", false, {{"Brisell", "读取失败！"}}},
  };
  writeFile("config.ini", config("2", "2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::filesystem::remove("History.csv");
    SimulatedLine line(3, {"--slaves", "2", "--fault", std::string(c.fault) + "=2"});
    HeadlessAcquisition run;
    run.startUp();
    run.startStop();
    // Three scans: concentrator 1 answers each time it is asked, whatever 2 sent before.
    ASSERT_TRUE(run.tickUntil([&] { return run.host.refreshes() >= (c.secondShown ? 6 : 3); }, 30));
    EXPECT_NE(run.cell(0, 2), "");
    EXPECT_EQ(run.cell(2, 2) != "", c.secondShown);
    EXPECT_EQ(historyRows() > 0, c.secondShown);
    EXPECT_EQ(run.host.messages(), c.messages);
  }
}

// Each fault of the simulated line moves its own counter of the concentrator it is switched on for,
// and the other concentrator's replies still count as good.
TEST_F(AcquisitionTest, EachFaultOfTheLineMovesItsOwnCounter) {
  struct Case {
    const char* fault;
    std::function<std::uint64_t(const ConcentratorStats&)> counter;
  };
  const auto damaged = [](Damage why) {
    return [why](const ConcentratorStats& c) { return c.damaged[static_cast<std::size_t>(why)]; };
  };
  const Case cases[] = {
      {"silent", [](const ConcentratorStats& c) { return c.noReply; }},
      {"bad-crc", damaged(Damage::BadCrc)},
      {"garbage", damaged(Damage::Garbage)},
      {"flood", damaged(Damage::Garbage)},
      {"wrong-count", damaged(Damage::WrongLength)},
      {"wrong-address", damaged(Damage::WrongAddress)},
      {"exception", [](const ConcentratorStats& c) { return c.exceptions.contains(6) ? c.exceptions.at(6) : 0; }},
      {"split", [](const ConcentratorStats& c) { return c.goodReplies; }},
  };
  writeFile("config.ini", config("2", "2", "0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SimulatedLine line(3, {"--slaves", "2", "--fault", std::string(c.fault) + "=2"});
    HeadlessAcquisition run;
    run.startAcquiring();
    const auto stats = [&] { return run.control().state().statistics.snapshot(); };
    ASSERT_TRUE(run.tickUntil([&] { return stats().concentrators[1].requests >= 4; }));
    const LineStats line2 = stats();
    const ConcentratorStats& first = line2.concentrators[0];
    const ConcentratorStats& second = line2.concentrators[1];
    const std::uint64_t told = second.goodReplies + second.noReply + second.damagedTotal() + second.exceptionTotal();
    EXPECT_GE(told, 3u);                 // every turn but the last has been told
    EXPECT_EQ(c.counter(second), told);  // and each as this fault
    EXPECT_GE(first.goodReplies + 1, first.requests);
    EXPECT_EQ(first.noReply + first.damagedTotal() + first.exceptionTotal(), 0u);
    EXPECT_GT(line2.bytesIn, 0u);
    EXPECT_EQ(line2.bytesOut, 8 * line2.requests());
  }
}

// A point out of limits alarms after the on-delay and is journaled, with history logging off, and a
// restart brings the unacknowledged alarm back.
TEST_F(AcquisitionTest, APointOutOfLimitsAlarmsAndTheAlarmOutlivesARestart) {
  writeFile("config.ini", config("1", "3", "0"));
  writeFile("values.txt", "1 3 35\n");
  SimulatedLine line(3, {"--slaves", "1", "--values", "values.txt"});
  {
    HeadlessAcquisition run;
    run.startAcquiring();
    ASSERT_TRUE(run.tickUntil([&] { return run.control().alarms().activeCount() == 1; }));
    const auto alarms = run.control().alarms().current();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].label, "温度R1-3");
    EXPECT_EQ(alarms[0].state, AlarmState::ActiveUnacknowledged);
    EXPECT_GE(run.host.refreshes(), 2);  // not before the second reading
  }
  EXPECT_FALSE(std::filesystem::exists("History.csv"));
  EXPECT_NE(readFile("Alarms.csv").find("温度R1-3,1,高于上限,35.0,30,报警\r\n"), std::string::npos)
      << readFile("Alarms.csv");

  HeadlessAcquisition restarted;
  restarted.startUp();
  EXPECT_EQ(restarted.control().alarms().unacknowledgedCount(), 1u);
}

TEST_F(AcquisitionTest, AnAlarmJournalHeldElsewhereIsToldOnceAndLosesNoRow) {
  writeFile("config.ini", config("1", "3", "0"));
  writeFile("values.txt", "1 3 35\n");
  SimulatedLine line(3, {"--slaves", "1", "--values", "values.txt"});
  writeFile("Alarms.csv", "");
  const int holder = ::open("Alarms.csv", O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  HeadlessAcquisition run;
  run.startAcquiring();
  ASSERT_TRUE(run.tickUntil([&] { return !run.host.notices().empty(); }));
  ::close(holder);
  ASSERT_TRUE(run.tickUntil([&] { return run.host.notices().size() >= 2; }));

  const auto notices = run.host.notices();
  EXPECT_EQ(notices[0].subject, NoticeSubject::AlarmJournal);
  EXPECT_EQ(notices[0].text, "报警记录写入失败，数据暂存内存。");
  EXPECT_NE(notices[0].detail.find("Alarms.csv 正被其他程序占用"), std::string::npos) << notices[0].detail;
  EXPECT_EQ(notices[1].text, "报警记录已恢复写入。");
  EXPECT_NE(readFile("Alarms.csv").find("温度R1-3,1,高于上限,35.0,30,报警"), std::string::npos);
}

AlarmState stateOf(const AlarmLog& alarms, const AlarmKey& key) {
  for (const Alarm& alarm : alarms.current())
    if (alarm.key() == key) return alarm.state;
  return AlarmState::Normal;
}

std::vector<std::string> currentLabels(const AlarmLog& alarms) {
  std::vector<std::string> labels;
  for (const Alarm& alarm : alarms.current()) labels.push_back(alarm.label);
  std::sort(labels.begin(), labels.end());
  return labels;
}

std::vector<std::string> journalRows() { return testing::rowsAfterTime("Alarms.csv"); }

// Concentrator 2 never answers: after three of its turns its own alarm is raised, and the first good
// reply once the simulator's faults are switched off returns it; it is acknowledged as any other.
TEST_F(AcquisitionTest, ASilentConcentratorRaisesItsAlarmAfterThreeTurnsAndItsFirstGoodReplyReturnsIt) {
  writeFile("config.ini", config("2", "2", "0"));
  SimulatedLine line(3, {"--slaves", "2", "--fault", "silent=2"});
  HeadlessAcquisition run;
  run.startAcquiring();
  AlarmLog& alarms = run.control().alarms();
  const AlarmKey second{2, std::nullopt};
  ASSERT_TRUE(run.tickUntil([&] { return stateOf(alarms, second) == AlarmState::ActiveUnacknowledged; }));
  EXPECT_EQ(run.control().state().statistics.snapshot().concentrators[1].noReply, 3u);
  EXPECT_EQ(journalRows(), (std::vector<std::string>{"集中器2,2,集中器失联,,,报警"}));
  EXPECT_EQ(alarms.activeCount(), 1u);

  line.toggleFaults();
  ASSERT_TRUE(run.tickUntil([&] { return stateOf(alarms, second) == AlarmState::ReturnedUnacknowledged; }));
  run.host.call([&] { alarms.acknowledge(second); });
  EXPECT_TRUE(alarms.current().empty());
  EXPECT_EQ(journalRows(), (std::vector<std::string>{"集中器2,2,集中器失联,,,报警", "集中器2,2,集中器失联,,,恢复",
                                                     "集中器2,2,集中器失联,,,确认"}));
}

// The port goes away: the worker goes on asking into nothing, and every configured concentrator is
// lost by the same rule; the simulator's fourth, not configured, raises nothing.
TEST_F(AcquisitionTest, ALostLineRaisesTheAlarmOfEveryConfiguredConcentrator) {
  writeFile("config.ini", config("3", "2", "0"));
  SimulatedLine line(3, {"--slaves", "4", "--vanish-for", "60000"});
  HeadlessAcquisition run;
  run.startAcquiring();
  ASSERT_TRUE(run.tickUntil([&] { return run.host.refreshes() >= 3; }));
  line.vanish();
  ASSERT_TRUE(testing::eventually([&] { return run.host.linkChanges() == std::vector<bool>{false}; }));
  AlarmLog& alarms = run.control().alarms();
  ASSERT_TRUE(run.tickUntil([&] { return alarms.activeCount() == 3; }));
  EXPECT_EQ(currentLabels(alarms), (std::vector<std::string>{"集中器1", "集中器2", "集中器3"}));
  EXPECT_EQ(journalRows(), (std::vector<std::string>{"集中器1,1,集中器失联,,,报警", "集中器2,2,集中器失联,,,报警",
                                                     "集中器3,3,集中器失联,,,报警"}));
}

// 4 concentrators become 2 with a point of the third high and the fourth lost: both alarms return,
// saying why, wait for their acknowledgement as any other, and nothing of what is gone alarms again.
TEST_F(AcquisitionTest, FewerConcentratorsReturnTheAlarmsOfThoseGone) {
  writeFile("config.ini", config("4", "2", "0"));
  writeFile("values.txt", "3 2 35\n");
  SimulatedLine line(3, {"--slaves", "4", "--values", "values.txt", "--fault", "silent=4"});
  HeadlessAcquisition run;
  run.startAcquiring();
  AlarmLog& alarms = run.control().alarms();
  ASSERT_TRUE(run.tickUntil([&] { return alarms.activeCount() == 2; }));
  EXPECT_EQ(currentLabels(alarms), (std::vector<std::string>{"温度R3-2", "集中器4"}));
  run.startStop();
  run.host.call([&] { run.control().setConcentratorCount(2); });

  const std::vector<std::string> returned = {"温度R3-2,3,高于上限,35.0,30,恢复,点已移除",
                                             "集中器4,4,集中器失联,,,恢复,点已移除"};
  const auto rows = journalRows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(std::vector(rows.end() - 2, rows.end()), returned);
  EXPECT_EQ(stateOf(alarms, {3, 1}), AlarmState::ReturnedUnacknowledged);
  EXPECT_EQ(stateOf(alarms, {4, std::nullopt}), AlarmState::ReturnedUnacknowledged);
  EXPECT_EQ(alarms.activeCount(), 0u);

  const int shown = run.host.refreshes();
  run.startStop();
  ASSERT_TRUE(run.tickUntil([&] { return run.host.refreshes() >= shown + 4; }));  // two rounds of two
  EXPECT_EQ(journalRows(), rows);
  run.host.call([&] { alarms.acknowledgeAll(); });
  EXPECT_TRUE(alarms.current().empty());
  const auto acknowledged = journalRows();
  EXPECT_EQ(std::vector(acknowledged.begin() + static_cast<std::ptrdiff_t>(rows.size()), acknowledged.end()),
            (std::vector<std::string>{"温度R3-2,3,高于上限,35.0,30,确认", "集中器4,4,集中器失联,,,确认"}));
}

// A journal of 4 concentrators of 18 points read at a start with 2 of 10: the alarms of what the
// layout no longer has return at once; the journal's old header stays.
TEST_F(AcquisitionTest, AStartWithASmallerLayoutReturnsTheAlarmsOfWhatIsGone) {
  writeFile("config.ini", config("2", "10", "0"));
  const std::string journal =
      "\xEF\xBB\xBF时间,位号,集中器,条件,数值,限值,变化\r\n"
      "20260105-08:00:00,温度R1-1,1,高于上限,35.0,30,报警\r\n"
      "20260105-08:00:00,温度R1-12,1,高于上限,35.0,30,报警\r\n"
      "20260105-08:00:00,温度R4-7,4,高于上限,35.0,30,报警\r\n"
      "20260105-08:00:00,集中器3,3,集中器失联,,,报警\r\n";
  writeFile("Alarms.csv", journal);
  HeadlessAcquisition run;
  run.startUp();
  const std::string text = readFile("Alarms.csv");
  EXPECT_TRUE(text.starts_with(journal)) << text;
  const auto rows = journalRows();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(
      std::vector(rows.begin() + 4, rows.end()),
      (std::vector<std::string>{"温度R1-12,1,高于上限,35.0,30,恢复,点已移除", "集中器3,3,集中器失联,,,恢复,点已移除",
                                "温度R4-7,4,高于上限,35.0,30,恢复,点已移除"}));
  EXPECT_EQ(run.control().alarms().activeCount(), 1u);
  EXPECT_EQ(run.control().alarms().unacknowledgedCount(), 4u);
}

// Rows of Alarms.csv that wait in memory are counted where the window reads them, until they are out.
TEST_F(AcquisitionTest, TheAlarmJournalsRowsWaitingAreCountedForTheWindow) {
  writeFile("config.ini", config("2", "2", "0"));
  SimulatedLine line(3, {"--slaves", "2", "--fault", "silent=2"});
  writeFile("Alarms.csv", "");
  const int holder = ::open("Alarms.csv", O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  HeadlessAcquisition run;
  run.startAcquiring();
  const std::atomic<std::size_t>& waiting = run.control().state().rowsWaiting.alarmJournal;
  ASSERT_TRUE(run.tickUntil([&] { return waiting == 1; }));
  ::close(holder);
  ASSERT_TRUE(run.tickUntil([&] { return waiting == 0; }));
  EXPECT_EQ(journalRows(), (std::vector<std::string>{"集中器2,2,集中器失联,,,报警"}));
}

TEST_F(AcquisitionTest, WithLoggingOffNoScanOutlivesItself) {
  writeFile("config.ini", config("2", "2", "0"));
  SimulatedLine line(3, {"--slaves", "2"});
  HeadlessAcquisition run;
  run.startAcquiring();
  ASSERT_TRUE(run.tickUntil([&] { return run.host.refreshes() >= 6; }));
  EXPECT_FALSE(std::filesystem::exists("History.csv"));
}

TEST_F(AcquisitionTest, AStoredHistoryFlagLogsOnlyWhereTheCheckBoxShowsItOn) {
  const std::pair<const char*, bool> cases[] = {{"5", false}, {"-1", false}, {"2", true}};
  SimulatedLine line(3, {"--slaves", "1"});
  for (const auto& [stored, logs] : cases) {
    SCOPED_TRACE(stored);
    std::filesystem::remove("History.csv");
    writeFile("config.ini", config("1", "2", stored));
    HeadlessAcquisition run;
    run.startAcquiring();
    EXPECT_EQ(run.control().state().config.snapshot()->historyEnabled != 0, logs);
    ASSERT_TRUE(run.tickUntil([&] { return run.host.refreshes() >= 2; }));
    EXPECT_EQ(std::filesystem::exists("History.csv"), logs);
  }
}

TEST_F(AcquisitionTest, AHistoryFileHeldElsewhereIsToldOnceAndLosesNoRow) {
  writeFile("config.ini", config("1", "2"));
  SimulatedLine line(3, {"--slaves", "1"});
  writeFile("History.csv", "");
  const int holder = ::open("History.csv", O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  HeadlessAcquisition run;
  run.startAcquiring();
  ASSERT_TRUE(run.tickUntil([&] { return run.host.refreshes() >= 3; }));
  ::close(holder);
  ASSERT_TRUE(run.tickUntil([&] { return run.host.notices().size() >= 2; }));

  const auto notices = run.host.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].subject, NoticeSubject::History);
  EXPECT_EQ(notices[0].text, "历史数据写入失败，数据暂存内存。");
  EXPECT_NE(notices[0].detail.find("History.csv 正被其他程序占用"), std::string::npos) << notices[0].detail;
  EXPECT_EQ(notices[1].text, "历史数据已恢复写入。");
  EXPECT_GE(historyRows(), 4);
  EXPECT_TRUE(run.host.messages().empty());
}

// Neither a request nor a reply waits for the UI thread: while it is held for 2 s the line's thread
// asks on its own clock, takes every reply, and shows and logs it.
TEST_F(AcquisitionTest, RepliesAreTakenAndLoggedWhileTheUiThreadIsHeld) {
  writeFile("config.ini", config("4", "18"));
  SimulatedLine line(3, {"--slaves", "4", "--log", "answered.log"});
  HeadlessAcquisition run(AcquisitionOptions{ComPorts("ports", false)}, PollClock{100ms});
  run.startAcquiring();
  std::promise<std::pair<int, int>> atStart, atEnd;
  run.host.postToUi([&] {
    atStart.set_value({run.host.refreshes(), historyRows()});
    std::this_thread::sleep_for(2s);
    atEnd.set_value({run.host.refreshes(), historyRows()});
  });
  const auto [repliesBefore, rowsBefore] = atStart.get_future().get();
  const auto [repliesAfter, rowsAfter] = atEnd.get_future().get();
  EXPECT_GE(repliesAfter - repliesBefore, 12) << "of about 20 polls in 2 s";
  EXPECT_GE(rowsAfter - rowsBefore, 3) << "of about 5 scans in 2 s";

  run.startStop();
  std::this_thread::sleep_for(300ms);  // the last reply comes in
  const std::string answered = readFile("answered.log");
  EXPECT_EQ(run.host.refreshes(), std::count(answered.begin(), answered.end(), '\n')) << "a reply was not taken";
  EXPECT_EQ(historyRows(), run.host.refreshes() / 4);
}

// Tear-down in the middle of replies that arrive in pieces.
// A 9600 line brings an 18-point reply byte by byte over about 90 ms: the line's thread wakes for the
// tick and, once the line has shown that it gives replies a byte at a time, once for each reply when
// it can be whole (a late tail adds one), never for every byte.
TEST_F(AcquisitionTest, AReplyOnTheWireWakesTheLineThreadWhenItCanBeWholeNotForEachByte) {
  writeFile("config.ini", config("4", "18"));
  SimulatedLine line(3, {"--slaves", "4", "--pace", "byte"});
  HeadlessAcquisition run;
  run.startAcquiring();
  const auto lineThreadSwitches = [] { return testing::threadsCost("self", kLineThreadName).voluntarySwitches; };
  // The thread names itself as it starts.
  ASSERT_TRUE(testing::eventually([] { return testing::threadsCost("self", kLineThreadName).threads == 1; }))
      << "no line thread";
  const long before = lineThreadSwitches();
  constexpr int kReplies = 8;
  for (int reply = 1; reply <= kReplies; ++reply) {
    run.tick();
    ASSERT_TRUE(run.host.waitForRefreshes(reply)) << "reply " << reply;
  }
  const double perReply = static_cast<double>(lineThreadSwitches() - before) / kReplies;
  EXPECT_LT(perReply, 10) << "woken for each of a reply's 77 bytes";
}

TEST_F(AcquisitionTest, TearDownInTheMiddleOfRepliesReturns) {
  writeFile("config.ini", config("4", "18"));
  SimulatedLine line(3, {"--slaves", "4", "--fault", "split"});
  for (int round = 0; round < 8; ++round) {
    HeadlessAcquisition run(AcquisitionOptions{ComPorts("ports", false)}, PollClock{20ms});
    run.startAcquiring();
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    auto done = std::async(std::launch::async, [&] { run.tearDown(); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "tear-down hangs";
  }
}

TEST_F(AcquisitionTest, TearDownWhileThePortIsDownReturns) {
  writeFile("config.ini", config("2", "2"));
  SimulatedLine line(3, {"--vanish-for", "60000"});
  HeadlessAcquisition run;
  run.startAcquiring();
  line.vanish();
  ASSERT_TRUE(testing::eventually([&] { return run.host.linkChanges() == std::vector<bool>{false}; }));
  run.tickUntil([] { return false; }, 3);  // requests into a lost line go nowhere
  auto done = std::async(std::launch::async, [&] { run.tearDown(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "tear-down hangs";
}

TEST_F(AcquisitionTest, TearDownDuringARunningAcquisitionReturns) {
  writeFile("config.ini", config("4", "18"));
  SimulatedLine line(3, {"--slaves", "4"});
  HeadlessAcquisition run;
  run.startAcquiring();
  std::jthread ticker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      run.postTick();
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return run.host.refreshes() >= 4; }));
  auto done = std::async(std::launch::async, [&] { run.tearDown(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "tear-down hangs";
}

}  // namespace
}  // namespace velmora
