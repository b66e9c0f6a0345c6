#include "line/poll_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <bit>

#include "line/modbus_frame.h"
#include "support/pty_pair.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::PtyPair;
using testing::readFile;
using testing::RecordingHost;
using testing::TempDir;

constexpr std::uint32_t kSilent = 0xFFFFFFFF;

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::vector<std::uint8_t> reply(std::uint8_t address, const std::vector<std::uint32_t>& points) {
  std::vector<std::uint8_t> frame{address, 0x03, static_cast<std::uint8_t>(4 * points.size())};
  for (const std::uint32_t word : points)
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(word >> shift));
  appendCrc(frame);
  return frame;
}

// The worker's two steps driven by hand, with a pseudo-terminal as the line.
class PollWorkerTest : public ::testing::Test {
 protected:
  PollWorkerTest() {
    link.open(3);
    settings.concentratorCountText = "2";
    settings.pointCountText = "10";
    settings.lowerLimitText = "0";
    settings.upperLimitText = "30";
    putInForce();
    fillLabels(state.grid, 2, 10);
  }

  // The settings as config.ini's texts, put in force as the acquisition does.
  void putInForce() { state.config.replace(lineConfigOf(settings)); }

  void deliver(const std::vector<std::uint8_t>& frame) {
    state.receiveRing.reset();
    state.receiveRing.appendReceived(frame, state.config.snapshot()->pointCount);
    if (state.receiveRing.frameReady()) worker.processReply();
  }

  // Address of each request the worker sends, as the line sees them.
  std::vector<int> sentAddresses(int count) {
    std::vector<int> addresses;
    for (int i = 0; i < count; ++i) {
      worker.sendNextRequest();
      const std::string request = line.receive(8);
      if (request.size() != 8) break;
      addresses.push_back(request[0]);
    }
    return addresses;
  }

  TempDir dir;
  SettingsValues settings;
  PtyPair line{3};
  SerialLink link{ComPorts("ports", false)};
  AcquisitionState state;
  HistoryLog history;
  AlarmLog alarms;
  RecordingHost host;
  PollWorker worker{state, link, history, alarms, host};
};

TEST_F(PollWorkerTest, RotatesAddressesByTheCountText) {
  struct Case {
    const char* countText;
    std::vector<int> addresses;
  };
  const Case cases[] = {
      {"1", {1, 1, 1, 1, 1}}, {"2", {1, 2, 1, 2, 1}}, {"3", {1, 2, 3, 1, 2}},
      {"4", {1, 2, 3, 4, 1}}, {" 2", {1, 1, 1}},      {"02", {1, 1, 1}},
  };
  for (const Case& c : cases) {
    settings.concentratorCountText = c.countText;
    putInForce();
    state.currentAddress = 1;
    EXPECT_EQ(sentAddresses(static_cast<int>(c.addresses.size())), c.addresses) << c.countText;
  }
  EXPECT_FALSE(state.requestPending);
}

TEST_F(PollWorkerTest, ShowsValuesWithTheirStatus) {
  struct Case {
    const char* what;
    std::int32_t lower, upper;
    std::uint32_t point;
    std::string text;
    CellStatus status;
  };
  const Case cases[] = {
      {"inside", 0, 30, bits(23.5f), "23.5 ℃", CellStatus::Normal},
      {"equal to the upper limit", 0, 30, bits(30.0f), "30.0 ℃", CellStatus::Normal},
      {"equal to the lower limit", -12, 30, bits(-12.0f), "-12.0 ℃", CellStatus::Normal},
      {"just above, reads as the limit", 0, 30, bits(30.04f), "30.0 ℃", CellStatus::OutOfLimits},
      {"below", 0, 30, bits(-0.5f), "-0.5 ℃", CellStatus::OutOfLimits},
      {"limits crossed", 50, 10, bits(20.0f), "20.0 ℃", CellStatus::OutOfLimits},
      {"silent", 0, 30, kSilent, "通信超时", CellStatus::TimedOut},
      {"silent, limits crossed", 50, 10, kSilent, "通信超时", CellStatus::TimedOut},
      {"another NaN is a value", 0, 30, 0xFFFFFFFE, "-nan ℃", CellStatus::Normal},
  };
  for (const Case& c : cases) {
    settings.lowerLimitText = std::to_string(c.lower);
    settings.upperLimitText = std::to_string(c.upper);
    putInForce();
    std::vector<std::uint32_t> points(10, bits(5.0f));
    points[3] = c.point;
    deliver(reply(2, points));
    // Point 3 of concentrator 2 is point 13: row 13 of the first value column.
    EXPECT_EQ(state.grid.cellText(13, 2), c.text) << c.what;
    EXPECT_EQ(state.statusMatrix.get(13, 2), c.status) << c.what;
    EXPECT_EQ(state.statusMatrix.get(12, 2), c.lower > 5 ? CellStatus::OutOfLimits : CellStatus::Normal) << c.what;
    EXPECT_EQ(state.statusMatrix.get(13, 1), CellStatus::Normal) << c.what;  // the label cell
  }
}

TEST_F(PollWorkerTest, DropsWhatIsNotAReplyOfTheConfiguredLine) {
  const std::vector<std::uint32_t> points(10, bits(7.0f));
  for (const std::uint8_t address : {0, 3}) deliver(reply(address, points));
  settings.pointCountText = "9";  // changed between the request and its reply
  putInForce();
  state.receiveRing.reset();
  state.receiveRing.appendReceived(reply(1, points), 10);
  worker.processReply();
  for (int row = 0; row < kGridRows; ++row) EXPECT_EQ(state.grid.cellText(row, 2), "") << row;
  EXPECT_EQ(host.refreshes(), 0);
}

// A count text beyond 4 lets any address through; nothing may index past the four concentrators.
TEST_F(PollWorkerTest, ACountBeyondFourLetsHighAddressesThroughHarmlessly) {
  settings.concentratorCountText = "300";
  putInForce();
  state.receiveRing.appendReceived(reply(200, std::vector<std::uint32_t>(10, bits(1.0f))), 10);
  worker.processReply();  // the ring would not flag it; the worker must still cope
  EXPECT_EQ(host.refreshes(), 1);
  EXPECT_EQ(state.grid.cellText(0, 2), "");  // point 1990 has no cell
}

// The operator may change the count between the replies of one scan; the row never reads past it.
TEST_F(PollWorkerTest, AScanClosedUnderLargerSettingsLogsOnlyWhatItHolds) {
  settings.historyEnabled = 1;
  settings.concentratorCountText = "1";
  settings.pointCountText = "1";
  putInForce();
  deliver(reply(1, {bits(1.0f)}));  // opens and closes a scan of one value
  settings.concentratorCountText = "2";
  putInForce();
  deliver(reply(1, {bits(2.0f)}));  // opens a scan of 2 x 1 values
  settings.pointCountText = "4";
  putInForce();
  deliver(reply(2, std::vector<std::uint32_t>(4, bits(3.0f))));  // closes it: 2 x 4 = 8 > 2
  const std::string text = readFile("History.csv");
  EXPECT_TRUE(text.ends_with(",2.000000,nan\r\n")) << text;
}

TEST_F(PollWorkerTest, LogsEachClosedScanWithNanForConcentratorsThatWereNotHeard) {
  settings.historyEnabled = 1;
  settings.concentratorCountText = "3";
  settings.pointCountText = "2";
  putInForce();
  deliver(reply(1, {bits(1.5f), bits(2.5f)}));
  deliver(reply(3, {bits(5.5f), kSilent}));     // concentrator 2 did not answer
  deliver(reply(3, {bits(6.5f), bits(6.5f)}));  // no scan open: shown, not logged
  const std::string text = readFile("History.csv");
  const auto row = text.substr(text.find("\r\n") + 2);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "Time,Pos1,Pos2,Pos3,Pos4,Pos5,Pos6");
  EXPECT_EQ(row.substr(17), ",1.500000,2.500000,nan,nan,5.500000,-nan\r\n");
  EXPECT_EQ(host.refreshes(), 3);
  EXPECT_EQ(state.grid.cellText(4, 2), "6.5 ℃");
}

// The last reply of one round and the first of the next are lost: the next round's values must
// not finish the old round's scan.
TEST_F(PollWorkerTest, ARoundThatLostItsLastReplyIsNotFinishedByTheNext) {
  settings.historyEnabled = 1;
  settings.pointCountText = "1";
  putInForce();
  worker.sendNextRequest();  // round 1: address 1
  deliver(reply(1, {bits(1.0f)}));
  worker.sendNextRequest();  // address 2: no reply
  worker.sendNextRequest();  // round 2: address 1, no reply
  worker.sendNextRequest();  // address 2
  deliver(reply(2, {bits(2.0f)}));
  EXPECT_FALSE(std::filesystem::exists("History.csv"));
  EXPECT_EQ(state.grid.cellText(1, 2), "2.0 ℃");
}

TEST_F(PollWorkerTest, ReportsExceptionRepliesOncePerConcentratorUntilItRecovers) {
  std::vector<std::uint8_t> exception{0x02, 0x83, 0x06};
  appendCrc(exception);
  deliver(exception);
  deliver(exception);
  EXPECT_EQ(host.messages(), (std::vector<RecordingHost::Message>{{"Brisell", "读取失败！"}}));
  deliver(reply(2, std::vector<std::uint32_t>(10, bits(1.0f))));
  deliver(exception);
  EXPECT_EQ(host.messages().size(), 2u);
}

// Concentrator 2's turns as the line gives them (r a good reply, . none, x an exception, c a bad CRC,
// g garbage), concentrator 1 answering each of its own: the rows of 集中器2's alarm. A turn without a
// good reply is told when the next request leaves.
TEST_F(PollWorkerTest, ThreeTurnsWithoutAGoodReplyRaiseAConcentratorsAlarmAndItsFirstGoodReplyReturnsIt) {
  struct Case {
    const char* turns;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"..", {}},
      {"...", {"报警"}},
      {"..r..", {}},
      {"...r", {"报警", "恢复"}},
      {"x.c", {"报警"}},  // an exception or a damaged reply brings no values either
      {"g..", {"报警"}},
      {"...gx.r", {"报警", "恢复"}},  // no second alarm while it stays lost
      {"...r...", {"报警", "恢复", "报警"}},
  };
  std::vector<std::uint8_t> exception{0x02, 0x83, 0x06};
  appendCrc(exception);
  const std::vector<std::uint32_t> points(10, bits(5.0f));
  auto damaged = reply(2, points);
  damaged.back() ^= 0xFF;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turns);
    std::filesystem::remove("Alarms.csv");
    AcquisitionState line;
    line.config.replace(lineConfigOf(settings));
    AlarmLog caseAlarms;
    PollWorker caseWorker{line, link, history, caseAlarms, host};
    const auto deliverTo = [&](const std::vector<std::uint8_t>& bytes) {
      line.receiveRing.reset();
      line.receiveRing.appendReceived(bytes, 10);
      if (line.receiveRing.frameReady()) caseWorker.processReply();
    };
    for (const char* turn = c.turns; *turn; ++turn) {
      caseWorker.sendNextRequest();
      deliverTo(reply(1, points));
      caseWorker.sendNextRequest();
      if (*turn == 'r') deliverTo(reply(2, points));
      if (*turn == 'x') deliverTo(exception);
      if (*turn == 'c') deliverTo(damaged);
      if (*turn == 'g') deliverTo({0xFF, 0x00, 0x37});
    }
    caseWorker.sendNextRequest();
    std::vector<std::string> rows;
    for (const std::string& change : c.changes) rows.push_back("集中器2,2,集中器失联,,," + change);
    EXPECT_EQ(testing::rowsAfterTime("Alarms.csv"), rows);
    EXPECT_EQ(caseAlarms.current().size(), c.changes.empty() ? 0u : 1u);
  }
}

// Rows of History.csv that wait in memory are counted where the window reads them, until they are out.
TEST_F(PollWorkerTest, CountsTheHistoryRowsWaitingInMemory) {
  settings.historyEnabled = 1;
  settings.concentratorCountText = "1";
  settings.pointCountText = "1";
  putInForce();
  testing::writeFile("History.csv", "");
  const int holder = ::open("History.csv", O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  for (int scan = 1; scan <= 3; ++scan) {
    deliver(reply(1, {bits(1.0f)}));
    EXPECT_EQ(state.rowsWaiting.history, static_cast<std::size_t>(scan));
  }
  ::close(holder);
  deliver(reply(1, {bits(1.0f)}));
  EXPECT_EQ(state.rowsWaiting.history, 0u);
  EXPECT_EQ(testing::rows("History.csv"), 4);
}

}  // namespace
}  // namespace velmora
