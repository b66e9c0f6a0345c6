#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

namespace velmora {

class ReceiveSource;
class LineStatistics;

using RingBytes = std::array<std::uint8_t, 256>;

// What lies at the ring's tail.
enum class FrameCheck {
  NoReply,     // the first bytes are not a reply header for this point count
  Incomplete,  // a reply header, but not all of the reply has arrived
  BadCrc,      // all of it has arrived and its CRC does not match
  Complete,    // a whole normal reply with a valid CRC
  Exception,   // a whole exception reply (address 1 to 4, 0x83, code) with a valid CRC
};

// Whether the worker has something to take for this result.
constexpr bool isWholeFrame(FrameCheck check) {
  return check == FrameCheck::Complete || check == FrameCheck::Exception;
}

// Looks for a normal reply of `pointCount` values, or an exception reply, at `tail` only, never
// further on. Bytes beyond the reply may follow. Positions wrap at 256.
FrameCheck testFrameAtTail(const RingBytes& data, std::uint16_t head, std::uint16_t tail, unsigned pointCount);

// The 256-byte circular buffer in which the line's thread assembles a reply. One mutex covers
// the bytes, the indices and frameReady; it is never held while waiting or while reading the port.
class ReceiveRing {
 public:
  // Appends the bytes at head (a 257th pending byte overwrites the oldest) and tests the tail, as
  // one step. Sets frameReady when a whole frame lies there.
  FrameCheck appendReceived(std::span<const std::uint8_t> bytes, unsigned pointCount);

  // Clears frameReady and moves everything pending, from tail up to head, into `out`. With head
  // equal to tail that is all 256 bytes: a reply that completed just before a reset is still there.
  std::size_t takeAll(RingBytes& out);

  // Empties the ring; data and frameReady stay.
  void reset();

  // Empties it as reset does, handing over the bytes that were pending: at the end of a turn, what
  // never made a whole reply.
  std::size_t drain(RingBytes& out);

  bool frameReady() const { return frameReady_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  RingBytes data_{};
  std::uint16_t head_ = 0;
  std::uint16_t tail_ = 0;
  std::atomic<bool> frameReady_{false};
};

// Moves every byte the line has brought so far into the ring, testing the tail after each read for a
// reply of `pointCount` values, and counts them in `statistics` if given. Returns how many bytes
// came; whether a whole frame lies at the tail is the ring's frameReady.
std::size_t takeArrivals(ReceiveSource& source, ReceiveRing& ring, unsigned pointCount,
                         LineStatistics* statistics = nullptr);

}  // namespace velmora
