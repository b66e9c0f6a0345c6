/*
 * Gathers received bytes in a 256-byte circle and tests what lies at its tail for a whole Modbus
 * reply. takeArrivals reads the source in chunks and passes each to appendReceived, which stores
 * it, runs testFrameAtTail and raises frameReady_ under one lock. takeAll or drain then empties
 * the ring under the same lock, but only takeAll lowers the flag. The two read equal indices
 * differently: takeAll as 256 pending bytes, drain as none.
 */
#include "line/receive_ring.h"

#include "line/line_statistics.h"
#include "line/modbus_frame.h"
#include "serial/receive_source.h"

namespace velmora {
namespace {

constexpr std::uint16_t advance(std::uint16_t index, std::size_t by = 1) {
  return static_cast<std::uint16_t>((index + by) % 256);
}

}  // namespace

FrameCheck testFrameAtTail(const RingBytes& data, std::uint16_t head, std::uint16_t tail, unsigned pointCount) {
  // The frame's bytes in order, unwrapped, as far as they are asked for.
  std::array<std::uint8_t, 256> frame{};
  const auto first = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) frame[i] = data[advance(tail, i)];
    return std::span<const std::uint8_t>(frame).first(count);
  };
  const auto header = first(3);
  const bool exception = isExceptionHeader(header);
  if (!exception && !isReplyHeader(header, pointCount)) return FrameCheck::NoReply;

  const std::size_t length = exception ? kExceptionLength : replyLength(pointCount);
  // The cast undoes the promotion to int, so a wrapped head still counts right: head 5 and tail
  // 250 give -245, which becomes 65291 and then 11 modulo 256.
  const std::size_t pending = static_cast<std::uint16_t>(head - tail) % 256;
  if (pending < length) return FrameCheck::Incomplete;
  if (!hasValidCrc(first(length))) return FrameCheck::BadCrc;
  return exception ? FrameCheck::Exception : FrameCheck::Complete;
}

FrameCheck ReceiveRing::appendReceived(std::span<const std::uint8_t> bytes, unsigned pointCount) {
  std::lock_guard lock(mutex_);
  for (const std::uint8_t byte : bytes) {
    data_[head_] = byte;
    head_ = advance(head_);
  }
  const FrameCheck check = testFrameAtTail(data_, head_, tail_, pointCount);
  if (isWholeFrame(check)) frameReady_.store(true, std::memory_order_release);
  return check;
}

std::size_t ReceiveRing::takeAll(RingBytes& out) {
  std::lock_guard lock(mutex_);
  frameReady_.store(false, std::memory_order_release);
  std::size_t count = 0;
  // Copying before the test makes equal indices yield the full 256 bytes; a loop that tested first
  // would yield none.
  do {
    out[count++] = data_[tail_];
    tail_ = advance(tail_);
  } while (tail_ != head_);
  return count;
}

void ReceiveRing::reset() {
  std::lock_guard lock(mutex_);
  head_ = 0;
  tail_ = 0;
}

std::size_t ReceiveRing::drain(RingBytes& out) {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (; tail_ != head_; tail_ = advance(tail_)) out[count++] = data_[tail_];
  head_ = 0;
  tail_ = 0;
  return count;
}

std::size_t takeArrivals(ReceiveSource& source, ReceiveRing& ring, unsigned pointCount,
                         LineStatistics* statistics) {
  std::array<std::uint8_t, 200> buffer{};
  std::size_t total = 0;
  for (;;) {
    // Asks for 199 bytes at most: 249 waiting bytes can come as 199 and then 50, and the short
    // second read ends the loop.
    const std::size_t received = source.read(buffer.data(), buffer.size() - 1);
    if (received == 0) break;
    total += received;
    if (statistics) statistics->bytesReceived(received);
    ring.appendReceived(std::span(buffer).first(received), pointCount);
    // A short read took all there was: asking again would only be told so.
    if (received < buffer.size() - 1) break;
  }
  return total;
}

}  // namespace velmora
