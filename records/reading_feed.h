#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "records/history_layout.h"
#include "records/numbered_ring.h"

namespace velmora {

// The readings of the last replies, for views that follow the line live (a trend) without
// History.csv, which may not be written at all. Fixed memory: older readings are pushed out.
class ReadingFeed {
 public:
  static constexpr std::size_t kCapacity = 1 << 18;  // readings: over an hour of 72 points at full pace

  struct Reading {
    std::int64_t time;        // milliseconds since the epoch
    std::int16_t point;       // index from 0, as in History.csv's columns of the layout it was read in
    std::uint8_t pointCount;  // of that layout, per concentrator: an index means another point in another
    float value;              // NaN for a silent sensor

    LinePoint linePoint() const { return linePointOf(point, pointCount); }
  };

  // The values of one reply, its first point at index `firstPoint`, as many as its concentrator's
  // points. The worker's thread.
  void record(int firstPoint, std::span<const float> values);

  // The readings recorded from number `from` on that are still kept, oldest first; `next` is the
  // number to ask from next time. Any thread.
  std::vector<Reading> since(std::uint64_t from, std::uint64_t& next) const;

 private:
  mutable std::mutex mutex_;
  NumberedRing<Reading, kCapacity> readings_;
};

}  // namespace velmora
