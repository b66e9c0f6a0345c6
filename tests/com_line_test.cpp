// The line through a real COM port of the system's: on Windows, velmora-sim behind one of Wine's COM
// ports (scripts/windows maps it and names it in VELMORA_TEST_COM).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <vector>

#include "line/modbus_frame.h"
#include "serial/serial_link.h"
#include "support/config_ini.h"
#include "support/eventually.h"
#include "support/headless_acquisition.h"
#include "support/temp_dir.h"
#include "support/under_wine.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

int testComPort() {
  const char* number = std::getenv("VELMORA_TEST_COM");
  return number ? std::atoi(number) : 0;
}

#define REQUIRE_TEST_COM_PORT() \
  if (testComPort() == 0) GTEST_SKIP() << "no line: VELMORA_TEST_COM names the COM port velmora-sim answers on"

// Everything that comes within `patience`, up to `wanted` bytes, as the line's thread takes it.
std::vector<std::uint8_t> receive(SerialLink& link, std::size_t wanted, std::chrono::milliseconds patience) {
  std::vector<std::uint8_t> bytes(wanted);
  std::size_t got = 0;
  const auto deadline = SerialLink::Clock::now() + patience;
  while (got < wanted && SerialLink::Clock::now() < deadline) {
    if (link.wait(deadline, true) == SerialLink::Woke::Readable) got += link.read(bytes.data() + got, wanted - got);
  }
  bytes.resize(got);
  return bytes;
}

TEST(ComLine, AsksAConcentratorAndHearsItsWholeReply) {
  REQUIRE_TEST_COM_PORT();
  SerialLink link;
  ASSERT_FALSE(link.open(testComPort()));
  ASSERT_FALSE(link.setLineState({9600, 2}));
  EXPECT_EQ(link.lineState()->baud, 9600);
  if (!testing::underWine()) {  // Wine keeps no parity on a pseudo-terminal's COM port
    EXPECT_EQ(link.lineState()->parity, 2);
  }
  for (const std::uint8_t address : {1, 2, 1}) {
    const ReadRequest request = buildReadRequest(address, 4);
    ASSERT_EQ(link.write(request.data(), request.size()), request.size());
    const auto reply = receive(link, replyLength(4), 10s);
    ASSERT_EQ(reply.size(), replyLength(4));
    EXPECT_EQ(reply[0], address);
    EXPECT_TRUE(hasValidCrc(reply));
  }
  EXPECT_TRUE(receive(link, 1, 200ms).empty());  // nothing more than was asked for
}

TEST(ComLine, ThePortListHasTheLineTheSystemLists) {
  REQUIRE_TEST_COM_PORT();
  const ComPorts::Probe probe = ComPorts().probe(1, 20);
  EXPECT_NE(std::find(probe.available.begin(), probe.available.end(), testComPort()), probe.available.end());
}

TEST(ComLine, AWaitWithNothingOnTheLineEndsAtItsDeadlineOrItsWake) {
  REQUIRE_TEST_COM_PORT();
  SerialLink link;
  ASSERT_FALSE(link.open(testComPort()));
  // The open's own wake first: a thread that waited without a line watches this one from then on.
  EXPECT_EQ(link.wait(SerialLink::Clock::now(), true), SerialLink::Woke::Signal);
  EXPECT_EQ(link.wait(SerialLink::Clock::now() + 50ms, true), SerialLink::Woke::Deadline);
  link.wake();
  EXPECT_EQ(link.wait(std::nullopt, true), SerialLink::Woke::Signal);
  link.close();
  EXPECT_FALSE(link.isOpen());
  ASSERT_FALSE(link.open(testComPort()));  // let go of at once, so that it opens again
}

TEST(ComLine, TheAcquisitionLogsEachScanInHistoryCsv) {
  REQUIRE_TEST_COM_PORT();
  testing::TempDir dir;
  testing::writeFile("config.ini", testing::ConfigIni{.port = std::to_string(testComPort()),
                                                      .concentrators = "2",
                                                      .pointCount = "4",
                                                      .lineEnd = "\r\n"}
                                       .text());
  testing::HeadlessAcquisition run(AcquisitionOptions{}, PollClock{.period = 100ms});
  run.startAcquiring();
  ASSERT_TRUE(testing::eventually([] { return testing::rows("History.csv") >= 3; }, 60s));
  run.tearDown();
  const std::string text = testing::readFile("History.csv");
  const std::regex row("\\d{8}-\\d\\d:\\d\\d:\\d\\d(,-?\\d+\\.\\d{6}){8}\r\n");
  EXPECT_EQ(text.substr(0, text.find("\r\n") + 2), "Time,Pos1,Pos2,Pos3,Pos4,Pos5,Pos6,Pos7,Pos8\r\n");
  for (std::size_t start = text.find("\r\n") + 2, end; (end = text.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start + 2), row)) << text.substr(start, end - start);
}

}  // namespace
}  // namespace velmora
