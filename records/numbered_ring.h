#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora {

// The last Capacity items, in memory taken once, each numbered in the order it came (counting every
// item ever added), so that a reader asks only for what came since it last asked. Not locked: its
// owner holds its own lock around every call.
template <typename Item, std::size_t Capacity>
class NumberedRing {
 public:
  NumberedRing() : items_(Capacity) {}

  // The slot of the next number, pushing the oldest out once full; the caller fills it.
  Item& add() { return items_[added_++ % Capacity]; }

  // The items from number `from` on, oldest first, as far as they are still kept; `next` is the
  // number to ask from next time.
  std::vector<Item> since(std::uint64_t from, std::uint64_t& next) const {
    std::vector<Item> out;
    for (std::uint64_t number = std::max(from, oldest()); number < added_; ++number)
      out.push_back(items_[number % Capacity]);
    next = added_;
    return out;
  }

  // Forgets every item so far; the numbering goes on.
  void clear() { cleared_ = added_; }

 private:
  std::uint64_t oldest() const { return std::max(cleared_, added_ > Capacity ? added_ - Capacity : 0); }

  std::vector<Item> items_;
  std::uint64_t added_ = 0;
  std::uint64_t cleared_ = 0;  // the first number added after the last clear
};

}  // namespace velmora
