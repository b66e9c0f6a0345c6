/*
 * Stamps each reply's readings with the wall clock and appends them to a ring that views copy
 * from.
 */
#include "records/reading_feed.h"

namespace velmora {

void ReadingFeed::record(int firstPoint, std::span<const float> values) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Held for the whole reply, so that since() never returns half of one.
  std::lock_guard lock(mutex_);
  const auto pointCount = static_cast<std::uint8_t>(values.size());
  for (std::size_t k = 0; k < values.size(); ++k)
    readings_.add() = {now, static_cast<std::int16_t>(firstPoint + static_cast<int>(k)), pointCount, values[k]};
}

std::vector<ReadingFeed::Reading> ReadingFeed::since(std::uint64_t from, std::uint64_t& next) const {
  std::lock_guard lock(mutex_);
  return readings_.since(from, next);
}

}  // namespace velmora
