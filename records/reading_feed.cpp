#include "records/reading_feed.h"

#include <algorithm>

namespace velmora {

ReadingFeed::ReadingFeed() : readings_(kCapacity) {}

void ReadingFeed::record(int firstPoint, std::span<const float> values) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::lock_guard lock(mutex_);
  for (std::size_t k = 0; k < values.size(); ++k)
    readings_[recorded_++ % kCapacity] = {now, firstPoint + static_cast<int>(k), values[k]};
}

std::vector<ReadingFeed::Reading> ReadingFeed::since(std::uint64_t from, std::uint64_t& next) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t oldest = recorded_ > kCapacity ? recorded_ - kCapacity : 0;
  std::vector<Reading> out;
  for (std::uint64_t number = std::max(from, oldest); number < recorded_; ++number)
    out.push_back(readings_[number % kCapacity]);
  next = recorded_;
  return out;
}

}  // namespace velmora
