// The concentrator simulator, checked against libmodbus's own master and against our frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "line/modbus_frame.h"
#include "line/receive_ring.h"
#include "serial/serial_link.h"
#include "support/eventually.h"
#include "support/link_reader.h"
#include "support/pty_pair.h"
#include "support/simulated_line.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LinkReader;
using testing::SimulatedLine;
using testing::TempDir;
using testing::writeFile;

class SimulatorTest : public ::testing::Test {
 protected:
  SimulatorTest() { writeFile("values.txt", "# slave point value\n1 1 23.5\n1 2 silent\n1 3 -12.5\n2 1 30.04\n"); }

  TempDir dir;
};

TEST_F(SimulatorTest, AnswersAnIndependentMaster) {
  SimulatedLine line(3, {"--slaves", "2", "--values", "values.txt", "--fault", "silent=2"});
  modbus_t* master = modbus_new_rtu("ports/COM3", 9600, 'E', 8, 1);
  ASSERT_NE(master, nullptr);
  ASSERT_EQ(modbus_connect(master), 0) << modbus_strerror(errno);
  modbus_set_response_timeout(master, 0, 300000);

  std::uint16_t words[6] = {};
  modbus_set_slave(master, 1);
  ASSERT_EQ(modbus_read_registers(master, 4, 6, words), 6) << modbus_strerror(errno);
  const std::uint16_t expected[6] = {0x41BC, 0x0000, 0xFFFF, 0xFFFF, 0xC148, 0x0000};
  EXPECT_TRUE(std::equal(std::begin(words), std::end(words), std::begin(expected)));

  modbus_set_slave(master, 2);  // switched silent
  EXPECT_EQ(modbus_read_registers(master, 4, 2, words), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  modbus_close(master);
  modbus_free(master);
}

TEST_F(SimulatorTest, RepliesAssembleFromOurFramesEvenInPieces) {
  SimulatedLine line(3, {"--slaves", "2", "--values", "values.txt", "--fault", "split=2"});
  SerialLink link{ComPorts("ports", false)};
  ReceiveRing ring;
  const unsigned points = 3;
  ASSERT_FALSE(link.open(3));
  int reads = 0;

  const auto poll = [&](std::uint8_t slave) {
    ring.reset();
    reads = 0;
    const ReadRequest request = buildReadRequest(slave, static_cast<std::uint8_t>(points));
    link.write(request.data(), request.size());
    for (const auto deadline = std::chrono::steady_clock::now() + 5s; !ring.frameReady();) {
      const SerialLink::Woke woke = link.wait(deadline, true);
      if (woke == SerialLink::Woke::Deadline) break;
      if (woke == SerialLink::Woke::Readable) reads += takeArrivals(link, ring, points) > 0;
    }
    RingBytes frame{};
    const std::size_t length = ring.takeAll(frame);
    return std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
  };

  const auto first = poll(1);
  ASSERT_EQ(first.size(), replyLength(3));
  EXPECT_EQ(std::vector(first.begin(), first.begin() + 15),
            (std::vector<std::uint8_t>{0x01, 0x03, 0x0C, 0x41, 0xBC, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xC1, 0x48,
                                       0x00, 0x00}));

  const auto second = poll(2);  // the split fault: several pieces, one reply
  ASSERT_EQ(second.size(), replyLength(3));
  EXPECT_GT(reads, 1);
  EXPECT_EQ(second[0], 2);
  EXPECT_FLOAT_EQ(decodePointValue(std::span(second).subspan<3, 4>()), 30.04f);
}

// A master that stopped waiting and asked the next concentrator before the line was read: the line
// answers the newest request and stays in step with the master after it.
TEST_F(SimulatorTest, AnswersTheNewestOfRequestsThatArriveTogether) {
  SimulatedLine line(3, {"--slaves", "2", "--values", "values.txt"});
  SerialLink link{ComPorts("ports", false)};
  ASSERT_FALSE(link.open(3));
  LinkReader reader(link);
  const auto answerTo = [&](std::vector<std::uint8_t> sent) {
    EXPECT_EQ(link.write(sent.data(), sent.size()), sent.size());
    EXPECT_TRUE(eventually([&] { return reader.buffered() >= replyLength(1); }));
    const std::string reply = reader.take();
    return std::vector<std::uint8_t>(reply.begin(), reply.end());
  };
  const ReadRequest first = buildReadRequest(1, 1), second = buildReadRequest(2, 1);
  std::vector<std::uint8_t> both(first.begin(), first.end());
  both.insert(both.end(), second.begin(), second.end());

  const auto toTheBurst = answerTo(both);
  ASSERT_EQ(toTheBurst.size(), replyLength(1));
  EXPECT_EQ(toTheBurst[0], 2);
  for (const std::uint8_t slave : {1, 2, 1}) {
    const ReadRequest alone = buildReadRequest(slave, 1);
    const auto reply = answerTo({alone.begin(), alone.end()});
    ASSERT_EQ(reply.size(), replyLength(1)) << "to concentrator " << int{slave};
    EXPECT_EQ(reply[0], slave);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reader.buffered(), 0u) << "an answer to a request nobody waits for";
}

// A paced line gives a reply of 18 points (77 bytes, 88 ms at 9600 8E1) no sooner than its last bit
// would arrive: byte by byte, as a master reading a real line sees it, or whole after its wire time.
TEST_F(SimulatorTest, PacedRepliesTakeTheirWireTime) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::microseconds kWireTime{77 * 11 * 1'000'000 / 9600};
  const struct {
    const char* pace;
    bool inPieces;
  } cases[] = {{"frame", false}, {"byte", true}};
  for (const auto& paced : cases) {
    SCOPED_TRACE(paced.pace);
    SimulatedLine line(3, {"--slaves", "1", "--pace", paced.pace});
    const int port = ::open("ports/COM3", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(port, 0);
    termios raw{};
    ::tcgetattr(port, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(port, TCSANOW, &raw);

    const ReadRequest request = buildReadRequest(1, 18);
    // Before the write: a test held up after it, on a loaded machine, would stamp part of the reply's
    // wire time away.
    const auto written = Clock::now();
    ASSERT_EQ(::write(port, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::size_t received = 0;
    int reads = 0;
    pollfd in{port, POLLIN, 0};
    while (received < replyLength(18) && ::poll(&in, 1, 20000) > 0) {
      std::uint8_t buffer[256];
      const ssize_t n = ::read(port, buffer, sizeof buffer);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
      ++reads;
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - written);
    ::close(port);

    ASSERT_EQ(received, replyLength(18));
    EXPECT_GE(took.count(), kWireTime.count());
    if (paced.inPieces) {
      EXPECT_GT(reads, 10);
    } else {
      EXPECT_EQ(reads, 1);
    }
  }
}

// Gone for long enough that the master tries to reopen it several times, again and again: each time
// the master loses it and finds it again, never some other program's pseudo-terminal that took its
// number meanwhile.
TEST_F(SimulatorTest, VanishesLikeAPulledAdapterAndReturns) {
  SimulatedLine line(3, {"--vanish-for", "2500"});
  SerialLink link{ComPorts("ports", false)};
  std::atomic<int> lost{0}, restored{0};
  link.setEventHandler([&](SerialLink::Event event, int) { ++(event == SerialLink::Event::Lost ? lost : restored); });
  ASSERT_FALSE(link.open(3));
  LinkReader reader(link);
  for (int round = 1; round <= 4; ++round) {
    line.vanish();
    ASSERT_TRUE(eventually([&] { return lost == round; })) << "round " << round;
    const bool linked = std::filesystem::is_symlink(std::filesystem::symlink_status("ports/COM3"));
    EXPECT_TRUE(!linked || std::filesystem::exists("ports/COM3")) << "round " << round << ": a link to nothing";
    ASSERT_TRUE(eventually([&] { return restored == round; })) << "round " << round;
  }
  EXPECT_EQ(lost, 4);

  const ReadRequest request = buildReadRequest(1, 2);
  EXPECT_EQ(link.write(request.data(), request.size()), request.size());
  EXPECT_TRUE(eventually([&] { return reader.buffered() == replyLength(2); }));
}

}  // namespace
}  // namespace velmora
