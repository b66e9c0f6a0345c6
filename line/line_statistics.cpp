/*
 * Keeps count of how each concentrator answers and sums it up as hearing states, totals and reply
 * times. requestSent stamps the time of a request and goodReply measures from that stamp, so it
 * has to follow it. A good reply clears the run of missed turns, while an exception, a damaged
 * reply or silence adds one. One mutex guards the counts, and readers get copies.
 */
#include "line/line_statistics.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "line/modbus_frame.h"

namespace velmora {
namespace {

constexpr std::uint8_t kFirstAddress = 1;

// Takes its own copy because nth_element reorders it. The position is cut down, not rounded: of 10
// values, 0.5 gives index 4 and 0.99 gives index 8, the second largest.
std::optional<double> percentile(std::vector<float> values, double q) {
  if (values.empty()) return std::nullopt;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace

const char* damageText(Damage damage) {
  switch (damage) {
    case Damage::BadCrc:
      return "CRC 错误";
    case Damage::WrongLength:
      return "长度错误";
    case Damage::Garbage:
      return "杂散字节";
    case Damage::WrongAddress:
      return "地址错误";
  }
  return "";
}

// The CRC is not computed here, so pass only bytes already refused as a reply: a good frame would
// also come out as BadCrc. A matching header at full length is BadCrc; one that does not match, or
// a reply cut short, is WrongLength.
Damage classifyLeftover(std::span<const std::uint8_t> bytes, unsigned pointCount) {
  if (bytes.size() >= 2 && bytes[0] >= kFirstAddress && bytes[0] <= kMaxConcentrators &&
      bytes[1] == kReadHoldingRegisters)
    return isReplyHeader(bytes, pointCount) && bytes.size() >= replyLength(pointCount) ? Damage::BadCrc
                                                                                       : Damage::WrongLength;
  return Damage::Garbage;  // a reply further on, or none at all
}

// Missed turns outweigh earlier good replies. NotAsked also covers a concentrator that was asked
// but has neither answered nor missed a turn yet.
Hearing hearingOf(const ConcentratorStats& stats) {
  if (stats.turnsMissed >= kTurnsToLost) return Hearing::Lost;
  if (stats.turnsMissed > 0) return Hearing::Missed;
  return stats.goodReplies > 0 ? Hearing::Heard : Hearing::NotAsked;
}

std::uint64_t ConcentratorStats::damagedTotal() const { return std::accumulate(damaged.begin(), damaged.end(), 0ULL); }

std::uint64_t ConcentratorStats::exceptionTotal() const {
  std::uint64_t total = 0;
  for (const auto& [code, count] : exceptions) total += count;
  return total;
}

// Reply times and missed turns stay at their defaults, as the medians of single concentrators do
// not add up to one for the line.
ConcentratorStats LineStats::totals() const {
  ConcentratorStats total;
  for (const ConcentratorStats& each : concentrators) {
    total.requests += each.requests;
    total.goodReplies += each.goodReplies;
    total.noReply += each.noReply;
    for (std::size_t kind = 0; kind < kDamageKinds; ++kind) total.damaged[kind] += each.damaged[kind];
    for (const auto& [code, count] : each.exceptions) total.exceptions[code] += count;
    if (each.lastGoodReply)
      total.lastGoodReply = std::max(total.lastGoodReply.value_or(*each.lastGoodReply), *each.lastGoodReply);
  }
  return total;
}

// Callers hold mutex_. An address outside 1 to kMaxConcentrators has no slot, and nothing is
// counted for a concentrator then.
const LineStatistics::Slot* LineStatistics::slot(int address) const {
  return address >= kFirstAddress && address <= kMaxConcentrators ? &slots_[static_cast<std::size_t>(address - 1)]
                                                                  : nullptr;
}

LineStatistics::Slot* LineStatistics::slot(int address) {
  return const_cast<Slot*>(std::as_const(*this).slot(address));
}

void LineStatistics::requestSent(int address, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  bytesOut_ += bytes;
  if (Slot* s = slot(address)) {
    ++s->stats.requests;
    s->askedAt = std::chrono::steady_clock::now();
  }
}

void LineStatistics::goodReply(int address) {
  // Read before the lock, so that waiting for it does not lengthen the reply time.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  Slot* s = slot(address);
  if (!s) return;
  ++s->stats.goodReplies;
  s->stats.lastGoodReply = std::chrono::system_clock::now();
  s->stats.turnsMissed = 0;
  // A reset clears askedAt, so a reply that comes before the next request is counted but not
  // timed.
  if (s->stats.requests > 0) {
    // Once kLatencies times are kept, each new one overwrites the oldest.
    s->latencyMs[s->latencies % kLatencies] = std::chrono::duration<float, std::milli>(now - s->askedAt).count();
    ++s->latencies;
  }
}

void LineStatistics::exceptionReply(int address, int code) {
  std::lock_guard lock(mutex_);
  if (Slot* s = slot(address)) {
    ++s->stats.exceptions[code];
    ++s->stats.turnsMissed;
  }
}

void LineStatistics::damagedReply(int address, Damage why) {
  std::lock_guard lock(mutex_);
  if (Slot* s = slot(address)) {
    ++s->stats.damaged[static_cast<std::size_t>(why)];
    ++s->stats.turnsMissed;
  }
}

void LineStatistics::noReply(int address) {
  std::lock_guard lock(mutex_);
  if (Slot* s = slot(address)) {
    ++s->stats.noReply;
    ++s->stats.turnsMissed;
  }
}

Hearing LineStatistics::hearing(int address) const {
  std::lock_guard lock(mutex_);
  const Slot* s = slot(address);
  return s ? hearingOf(s->stats) : Hearing::NotAsked;
}

void LineStatistics::bytesReceived(std::size_t count) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  bytesIn_ += count;
  lastReceivedAt_ = now;
}

std::chrono::system_clock::time_point LineStatistics::lastReceivedAt() const {
  std::lock_guard lock(mutex_);
  return lastReceivedAt_;
}

LineStats LineStatistics::snapshot() const {
  LineStats out;
  std::lock_guard lock(mutex_);
  out.bytesIn = bytesIn_;
  out.bytesOut = bytesOut_;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    out.concentrators[i] = s.stats;
    // Until the buffer has filled once, only its first entries, as many as `latencies`, hold
    // times; the rest must stay out of the percentiles.
    const std::vector<float> kept(s.latencyMs.begin(), s.latencyMs.begin() + std::min(s.latencies, kLatencies));
    out.concentrators[i].medianReplyMs = percentile(kept, 0.5);
    out.concentrators[i].p99ReplyMs = percentile(kept, 0.99);
  }
  return out;
}

void LineStatistics::reset() {
  std::lock_guard lock(mutex_);
  for (Slot& s : slots_) {
    ConcentratorStats fresh;
    // Carried over so that a lost concentrator stays Lost when the counts are cleared.
    fresh.turnsMissed = s.stats.turnsMissed;
    fresh.lastGoodReply = s.stats.lastGoodReply;
    s = Slot{};
    s.stats = fresh;
  }
  bytesIn_ = 0;
  bytesOut_ = 0;
}

}  // namespace velmora
