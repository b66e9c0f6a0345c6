/*
 * Feeds hand-built Modbus replies to a ReceiveRing and checks the FrameCheck that appendReceived
 * returns, whether frameReady holds, and which bytes takeAll hands over. Each append passes the
 * point count P of the request, because a reply is judged against the length P calls for, 5 + 4 *
 * P bytes. The cases cover pieces, wrap-around, damage, resets and overflow. The last ones drive
 * takeArrivals with a scripted source, so that reading the port and checking the ring run together
 * without a serial line.
 */
#include "line/receive_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "line/modbus_frame.h"
#include "serial/receive_source.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reply of address 1 with 2 points, 23.5 and the silent pattern, as it appears on the wire.
const Bytes kWorkedReply = {0x01, 0x03, 0x08, 0x41, 0xBC, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x2C, 0x74};

// The byte count is cut to eight bits: 62 points give 248 and 63 give 252, but 64 give 256, which
// is stored as 0. The frame still carries all its 4 * points data bytes, and the CRC is appended
// last because it covers everything before it.
Bytes reply(std::uint8_t address, unsigned points, std::uint8_t fill = 0x42) {
  Bytes frame{address, 0x03, static_cast<std::uint8_t>(4 * points)};
  frame.insert(frame.end(), 4 * points, fill);
  appendCrc(frame);
  return frame;
}

Bytes taken(ReceiveRing& ring) {
  RingBytes out{};
  const std::size_t n = ring.takeAll(out);
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// Moves the ring's tail to `index` with bytes that are no reply.
void moveTailTo(ReceiveRing& ring, std::size_t index) {
  // This lands on the index only in a fresh ring and for an index below the ring's 256 bytes;
  // taking the filler leaves the ring empty.
  ring.appendReceived(Bytes(index, 0xEE), 10);
  taken(ring);
}

TEST(ReceiveRing, AcceptsAReplyOnlyOnceItsLastByteHasArrived) {
  ReceiveRing ring;
  ASSERT_EQ(ring.appendReceived(kWorkedReply, 2), FrameCheck::Complete);
  ASSERT_EQ(taken(ring), kWorkedReply);
  ring.reset();
  // The old reply still lies in the data at the same positions; only new bytes count.
  EXPECT_EQ(ring.appendReceived(std::span(kWorkedReply).first(5), 2), FrameCheck::Incomplete);
  // Five and seven bytes make 12 of 13: the second CRC byte is still missing, so the frame may not
  // pass yet.
  EXPECT_EQ(ring.appendReceived(std::span(kWorkedReply).subspan(5, 7), 2), FrameCheck::Incomplete);
  EXPECT_FALSE(ring.frameReady());
  EXPECT_EQ(ring.appendReceived(std::span(kWorkedReply).last(1), 2), FrameCheck::Complete);
  EXPECT_TRUE(ring.frameReady());
}

TEST(ReceiveRing, AcceptsAReplyThatWrapsAtTheEnd) {
  ReceiveRing ring;
  moveTailTo(ring, 240);
  const Bytes frame = reply(4, 10);  // 45 bytes: indices 240..255, then 0..28
  ASSERT_EQ(ring.appendReceived(frame, 10), FrameCheck::Complete);
  EXPECT_EQ(taken(ring), frame);
  EXPECT_FALSE(ring.frameReady());
}

TEST(ReceiveRing, TellsWhatLiesAtTheTail) {
  Bytes badCrc = kWorkedReply;
  badCrc.back() ^= 0x01;
  Bytes stray = {0xAA};
  stray.insert(stray.end(), kWorkedReply.begin(), kWorkedReply.end());
  Bytes exception = {0x01, 0x83, 0x02};
  appendCrc(exception);

  struct Case {
    const char* what;
    Bytes bytes;
    unsigned points;
    FrameCheck check;
  };
  const Case cases[] = {
      {"damaged CRC", badCrc, 2, FrameCheck::BadCrc},
      {"stray byte first", stray, 2, FrameCheck::NoReply},
      {"exception reply", exception, 2, FrameCheck::Exception},
      {"exception reply, damaged", Bytes{0x01, 0x83, 0x02, 0x00, 0x00}, 2, FrameCheck::BadCrc},
      {"exception reply, incomplete", Bytes{0x01, 0x83, 0x02, 0xC0}, 2, FrameCheck::Incomplete},
      {"byte count for another P", kWorkedReply, 3, FrameCheck::NoReply},
      {"address 0 passes", reply(0, 3), 3, FrameCheck::Complete},
      {"address 5 does not", reply(5, 3), 3, FrameCheck::NoReply},
      {"P = 0, empty reply", reply(1, 0), 0, FrameCheck::Complete},
      {"P = 62, 253 bytes", reply(2, 62), 62, FrameCheck::Complete},
      {"P = 64, byte count reads 0", reply(1, 64), 64, FrameCheck::NoReply},
  };
  for (const Case& c : cases) {
    ReceiveRing ring;
    EXPECT_EQ(ring.appendReceived(c.bytes, c.points), c.check) << c.what;
    // The table states only the check; isWholeFrame decides from it whether the ring has to be
    // ready.
    EXPECT_EQ(ring.frameReady(), isWholeFrame(c.check)) << c.what;
  }
}

TEST(ReceiveRing, TakesTheReplyWithWhatFollowsAndStartsCleanAfterReset) {
  ReceiveRing ring;
  Bytes withExtra = kWorkedReply;
  withExtra.insert(withExtra.end(), {0x00, 0x11});
  ASSERT_EQ(ring.appendReceived(withExtra, 2), FrameCheck::Complete);
  EXPECT_EQ(taken(ring), withExtra);

  // Garbage ahead of a reply spoils the tail until the next request resets the ring.
  ring.appendReceived(Bytes{0x7F}, 2);
  // Checking starts at the tail, where 0x7F stands in the place of the address; the intact reply
  // one byte later is not searched for.
  EXPECT_EQ(ring.appendReceived(kWorkedReply, 2), FrameCheck::NoReply);
  ring.reset();
  EXPECT_EQ(ring.appendReceived(kWorkedReply, 2), FrameCheck::Complete);
}

TEST(ReceiveRing, AReplyCompletedJustBeforeAResetIsStillTaken) {
  ReceiveRing ring;
  ASSERT_EQ(ring.appendReceived(kWorkedReply, 2), FrameCheck::Complete);
  ring.reset();
  EXPECT_TRUE(ring.frameReady());
  const Bytes all = taken(ring);
  // With the ring reset but the reply still flagged, takeAll hands over all 256 bytes instead of
  // 13; the reply lies in front.
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 13), kWorkedReply);
}

TEST(ReceiveRing, AFloodOverwritesTheOldestBytesSilently) {
  ReceiveRing ring;
  Bytes flood = reply(1, 2);
  flood.resize(300, 0x55);  // a valid reply, then more than the ring holds
  // Bytes 256 to 299 wrap onto indices 0 to 43 and so replace the 13-byte reply; the tail then
  // reads 0x55.
  EXPECT_EQ(ring.appendReceived(flood, 2), FrameCheck::NoReply);
  EXPECT_FALSE(ring.frameReady());

  // With 63 points the reply is 257 bytes: its last byte lands on its first.
  ReceiveRing small;
  EXPECT_NE(small.appendReceived(reply(2, 63), 63), FrameCheck::Complete);
  EXPECT_FALSE(small.frameReady());
}

// What the line has brought, filled by the test in the pieces the line delivered.
class ScriptedSource : public ReceiveSource {
 public:
  void arrive(const Bytes& bytes) { buffered_.insert(buffered_.end(), bytes.begin(), bytes.end()); }
  std::size_t read(std::uint8_t* buffer, std::size_t capacity) override {
    ++reads;
    // An empty buffer gives a read of 0 bytes rather than a wait, and bytes beyond the capacity
    // stay for the next read.
    const std::size_t n = std::min(capacity, buffered_.size());
    std::copy_n(buffered_.begin(), n, buffer);
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  int reads = 0;

 private:
  std::deque<std::uint8_t> buffered_;
};

TEST(TakeArrivals, FlagsAReplyDeliveredInPiecesOnItsLastPiece) {
  ReceiveRing ring;
  ScriptedSource port;
  const unsigned points = 2;
  port.arrive(Bytes(kWorkedReply.begin(), kWorkedReply.begin() + 4));
  EXPECT_EQ(takeArrivals(port, ring, points), 4u);
  EXPECT_FALSE(ring.frameReady());
  port.arrive(Bytes(kWorkedReply.begin() + 4, kWorkedReply.end()));
  EXPECT_EQ(takeArrivals(port, ring, points), 9u);
  EXPECT_TRUE(ring.frameReady());
}

TEST(TakeArrivals, ReadsAtMost199BytesAtATimeAndStopsAtAShortRead) {
  ReceiveRing ring;
  ScriptedSource port;
  const unsigned points = 62;
  const Bytes frame = reply(1, 62);
  port.arrive(frame);
  EXPECT_EQ(takeArrivals(port, ring, points), frame.size());
  EXPECT_EQ(port.reads, 2);  // 199 + 54, and no read that finds nothing
  EXPECT_EQ(taken(ring), frame);
}

}  // namespace
}  // namespace velmora
