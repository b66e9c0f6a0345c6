#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "settings/line_layout.h"

namespace velmora {

// Why a reply was not shown.
enum class Damage : std::uint8_t {
  BadCrc,        // a whole frame whose CRC does not match
  WrongLength,   // a byte count other than the one asked for, or a frame cut short
  Garbage,       // bytes that are no frame, before a frame or instead of one
  WrongAddress,  // a frame from an address no concentrator has
};
inline constexpr std::size_t kDamageKinds = 4;
const char* damageText(Damage damage);

// What the bytes left over at the end of a turn, that never made a whole reply, were.
Damage classifyLeftover(std::span<const std::uint8_t> bytes, unsigned pointCount);

// The line's health as counted on the worker's path, for the status strip and the diagnostics.
struct ConcentratorStats {
  std::uint64_t requests = 0;
  std::uint64_t goodReplies = 0;
  std::uint64_t noReply = 0;  // nothing at all before the next request
  std::array<std::uint64_t, kDamageKinds> damaged{};
  std::map<int, std::uint64_t> exceptions;  // by exception code
  std::optional<std::chrono::system_clock::time_point> lastGoodReply;
  int turnsMissed = 0;  // turns since the last good reply: an exception brings no values either
  std::optional<double> medianReplyMs, p99ReplyMs;  // request -> reply, over the last 100 replies

  std::uint64_t damagedTotal() const;
  std::uint64_t exceptionTotal() const;
};

// How a concentrator has been heard lately, by its own turns: heard means a good reply.
enum class Hearing {
  NotAsked,  // no turn yet
  Heard,     // answered its last turn
  Missed,    // missed its last turn or two
  Lost,      // not heard for three of its turns or more
};
inline constexpr int kTurnsToLost = 3;
Hearing hearingOf(const ConcentratorStats& stats);

struct LineStats {
  std::array<ConcentratorStats, kMaxConcentrators> concentrators;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;

  // The line as one concentrator: every count summed, exceptions by code merged, the latest good
  // reply. Reply times do not add up across concentrators, so the line has none.
  ConcentratorStats totals() const;
  std::uint64_t requests() const { return totals().requests; }
};

// The counters. The line's thread reports each turn's outcome and the bytes it receives;
// the window reads a copy. One short lock; nothing allocates on the worker's path but the first
// exception of a code.
class LineStatistics {
 public:
  void requestSent(int address, std::size_t bytes);
  void goodReply(int address);
  void exceptionReply(int address, int code);
  void damagedReply(int address, Damage why);
  void noReply(int address);
  // How the concentrator has been heard by its turns so far; NotAsked for an address it has none.
  Hearing hearing(int address) const;
  void bytesReceived(std::size_t count);
  // When bytes last came in: the time of a turn's leftover bytes, told only at the next request.
  std::chrono::system_clock::time_point lastReceivedAt() const;

  LineStats snapshot() const;
  // The counts start again; how each concentrator has been heard of late does not.
  void reset();

 private:
  static constexpr std::size_t kLatencies = 100;

  struct Slot {
    ConcentratorStats stats;
    std::chrono::steady_clock::time_point askedAt;
    std::array<float, kLatencies> latencyMs{};
    std::size_t latencies = 0;  // how many have been taken, of which the last 100 are kept
  };

  Slot* slot(int address);
  const Slot* slot(int address) const;

  mutable std::mutex mutex_;
  std::array<Slot, kMaxConcentrators> slots_;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  std::chrono::system_clock::time_point lastReceivedAt_;
};

}  // namespace velmora
