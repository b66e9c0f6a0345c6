/*
 * Runs a SerialLink on pseudo-terminals instead of serial hardware, found through links such as
 * ports/COM3 in a temporary folder. Pulling a PtyPair and plugging it in again plays a line that
 * is lost and returns. The link works on a thread of its own, so the tests poll with eventually,
 * or sleep for a fixed time where nothing may happen. open and setLineState return an error code,
 * so EXPECT_FALSE on them means success. The last tests take ComPorts alone: how a number becomes
 * a device path and which numbers probe lists.
 */
#include "serial/serial_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "serial/com_ports.h"
#include "support/eventually.h"
#include "support/link_reader.h"
#include "support/process_usage.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::cpuSeconds;
using testing::eventually;
using testing::LinkReader;
using testing::PtyPair;
using testing::TempDir;

class SerialLinkTest : public ::testing::Test {
 protected:
  SerialLinkTest() {
    link.setEventHandler([this](SerialLink::Event event, int) {
      // The handler can run on the link's thread while the test reads the list, so both sides take
      // the mutex.
      std::lock_guard lock(mutex);
      events.push_back(event);
    });
  }

  std::vector<SerialLink::Event> eventsSoFar() {
    std::lock_guard lock(mutex);
    return events;
  }

  TempDir dir;
  PtyPair line{3};
  std::mutex mutex;
  std::vector<SerialLink::Event> events;
  // Declared last so that it is destroyed first: its handler uses the mutex and the events, which
  // must outlive it.
  SerialLink link{ComPorts("ports", false)};
};

TEST_F(SerialLinkTest, OpensByNumberOnlyWhereALineIs) {
  EXPECT_FALSE(link.open(3));
  EXPECT_TRUE(link.isOpen());
  EXPECT_EQ(link.portNumber(), 3);
  EXPECT_FALSE(link.open(3));  // reopen: closes first
  for (const int number : {0, 4, 1025, -1}) EXPECT_TRUE(link.open(number)) << number;
  // A failed open leaves nothing open: the line opened before the loop is closed, the number goes
  // back to 0 and a write takes no bytes.
  EXPECT_FALSE(link.isOpen());
  EXPECT_EQ(link.portNumber(), 0);
  const std::uint8_t byte = 0x01;
  EXPECT_EQ(link.write(&byte, 1), 0u);
}

TEST_F(SerialLinkTest, WakesItsReaderForEachBatchAndWritesTheOtherWay) {
  ASSERT_FALSE(link.open(3));
  LinkReader reader(link);
  std::string received;
  for (const std::string& piece : {std::string("\x01\x03"), std::string("\x08\x41\xBC"), std::string(2, '\0')}) {
    line.send(piece);
    // Each piece has to be in before the next is sent; otherwise two could merge into one batch
    // and the three wake-ups counted below would not hold.
    ASSERT_TRUE(eventually([&] { return reader.buffered() == piece.size(); }));
    received += reader.take();
  }
  EXPECT_EQ(received, std::string("\x01\x03\x08\x41\xBC\x00\x00", 7));
  std::this_thread::sleep_for(50ms);  // no wake-up without new bytes
  EXPECT_EQ(reader.wakeUps(), 3);

  const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x04, 0x00, 0x24, 0x04, 0x10};
  EXPECT_EQ(link.write(request, sizeof request), sizeof request);
  EXPECT_EQ(line.receive(8), std::string(reinterpret_cast<const char*>(request), 8));
}

// A pseudo-terminal keeps the rate but always reports no parity; parity shows only on a real UART.
TEST_F(SerialLinkTest, SetsAndReadsBackTheLineState) {
  ASSERT_FALSE(link.open(3));
  for (const tty::LineState state : {tty::LineState{9600, 2}, {19200, 0}, {2400, 1}, {250000, 0}}) {
    EXPECT_FALSE(link.setLineState(state)) << state.baud;
    EXPECT_EQ(link.lineState()->baud, state.baud);
  }
  EXPECT_EQ(link.setLineState({0, 0}), std::errc::invalid_argument);  // "NoSet" parses to 0
  EXPECT_EQ(link.setLineState({9600, 3}), std::errc::invalid_argument);
}

TEST_F(SerialLinkTest, ASecondUserOfTheLineIsRefused) {
  ASSERT_FALSE(link.open(3));
  SerialLink second{ComPorts("ports", false)};
  EXPECT_EQ(second.open(3), std::errc::device_or_resource_busy);
  link.close();
  EXPECT_FALSE(second.open(3));
}

TEST_F(SerialLinkTest, ALostLineIsToldOnceRetriedAndRestored) {
  ASSERT_FALSE(link.open(3));
  ASSERT_FALSE(link.setLineState({19200, 1}));
  LinkReader reader(link);
  line.pull();
  ASSERT_TRUE(eventually([&] { return !eventsSoFar().empty(); }));
  EXPECT_TRUE(link.isRetrying());
  const std::uint8_t byte = 0x55;
  EXPECT_EQ(link.write(&byte, 1), 0u);

  const double cpuBefore = cpuSeconds();
  std::this_thread::sleep_for(500ms);
  // A thread busy for the whole 500 ms would use about 0.5 s of processor time, well over the 0.2
  // s allowed.
  EXPECT_LT(cpuSeconds() - cpuBefore, 0.2) << "the line's thread spins on the dead line";
  EXPECT_EQ(eventsSoFar(), std::vector{SerialLink::Event::Lost});

  line.plugIn();
  ASSERT_TRUE(eventually([&] { return eventsSoFar().size() == 2; }));
  EXPECT_EQ(eventsSoFar().back(), SerialLink::Event::Restored);
  EXPECT_TRUE(link.isOpen());
  // The rate set before the loss has to be back without another setLineState.
  EXPECT_EQ(link.lineState()->baud, 19200);
  line.send("ok");
  ASSERT_TRUE(eventually([&] { return reader.take() == "ok"; }));
  EXPECT_EQ(link.write(&byte, 1), 1u);
}

TEST_F(SerialLinkTest, ALostLineIsLookedForWhereItWasNotWhereItsNumberPointsMeanwhile) {
  // A second line in the device table's place for COM3, dev/ttyS2.
  PtyPair stray(9);
  std::filesystem::create_directory("dev");
  std::filesystem::create_symlink(stray.device(), "dev/ttyS2");
  // With the table on, number 3 leads to dev/ttyS2 once ports/COM3 is gone, so resolving the
  // number afresh would find the stray line.
  SerialLink tabled{ComPorts("ports", true, "dev")};
  ASSERT_FALSE(tabled.open(3));
  LinkReader reader(tabled);
  line.pull();
  std::filesystem::remove("ports/COM3");  // the link goes with its line, as the simulator's does
  ASSERT_TRUE(eventually([&] { return tabled.isRetrying(); }));
  std::this_thread::sleep_for(1500ms);  // more than one retry
  EXPECT_TRUE(tabled.isRetrying()) << "took up another device as the lost line";

  line.plugIn();
  ASSERT_TRUE(eventually([&] { return tabled.isOpen(); }, 3s));
  const std::uint8_t byte = 0x55;
  ASSERT_EQ(tabled.write(&byte, 1), 1u);
  EXPECT_EQ(line.receive(1), "\x55");
}

TEST_F(SerialLinkTest, CloseEndsTheRetries) {
  ASSERT_FALSE(link.open(3));
  LinkReader reader(link);
  line.pull();
  ASSERT_TRUE(eventually([&] { return link.isRetrying(); }));
  link.close();
  EXPECT_FALSE(link.isRetrying());
  line.plugIn();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(link.isOpen());
  // The one event is the loss itself: neither close nor the returning line adds another.
  EXPECT_EQ(eventsSoFar().size(), 1u);
}

// The first cases sit at the ends of the table's runs: 1 to 4 are ttyS0 to ttyS3, 5 to 12 ttyUSB0
// to ttyUSB7, 13 to 20 ttyACM0 to ttyACM7. Number 21 is past the table, yet 300 resolves through
// its link, and a link for 5 wins over the table. The path returned is the link itself, not its
// target.
TEST(ComPorts, ResolvesByLinkFirstThenByTable) {
  TempDir dir;
  const ComPorts ports;
  struct Case {
    int number;
    std::optional<std::filesystem::path> device;
  };
  const Case cases[] = {
      {1, "/dev/ttyS0"},    {4, "/dev/ttyS3"},  {5, "/dev/ttyUSB0"}, {12, "/dev/ttyUSB7"}, {13, "/dev/ttyACM0"},
      {20, "/dev/ttyACM7"}, {21, std::nullopt}, {0, std::nullopt},   {1025, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ports.resolve(c.number), c.device) << c.number;
  std::filesystem::create_directory("ports");
  std::filesystem::create_symlink("/dev/serial/by-id/usb-adapter", "ports/COM5");
  std::filesystem::create_symlink("/dev/pts/9", "ports/COM300");
  EXPECT_EQ(ports.resolve(5), "ports/COM5");
  EXPECT_EQ(ports.resolve(300), "ports/COM300");
}

TEST(ComPorts, ProbeListsTheLinesThatOpen) {
  TempDir dir;
  PtyPair com2{2}, com7{7};
  std::filesystem::create_symlink("/dev/null", "ports/COM5");  // not a serial line
  std::filesystem::create_symlink("/nonexistent", "ports/COM6");
  const ComPorts ports("ports", false);
  EXPECT_EQ(ports.probe().available, (std::vector{2, 7}));

  SerialLink link{ports};
  ASSERT_FALSE(link.open(7));
  EXPECT_EQ(ports.probe().available, std::vector{2});  // in use
}

}  // namespace
}  // namespace velmora
