#include "publishing/outbox.h"

#include <algorithm>
#include <limits>

namespace velmora {
namespace {

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

}  // namespace

Outbox::Outbox(std::filesystem::path folder, QueueLimits limits) : store_(std::move(folder), limits) {}

std::error_code Outbox::open() {
  const std::error_code error = store_.open();
  if (!error) nextSequence_ = store_.nextSequence();
  return error;
}

void Outbox::append(std::string record) {
  auto shared = std::make_shared<const std::string>(std::move(record));
  std::lock_guard writing(writeMutex_);
  {
    std::lock_guard lock(memoryMutex_);
    memory_.push_back({nextSequence_++, std::move(shared)});
  }
  writeHeldLocked();
}

void Outbox::writeHeld() {
  std::lock_guard writing(writeMutex_);
  writeHeldLocked();
}

// Normally only the record just appended waits for the disk. A disk that refused is tried with the
// oldest waiting record alone, so that a full disk costs one small write per record, not thousands;
// once it takes that one, the rest follow in one transaction.
void Outbox::writeHeldLocked() {
  bool refusing = false;
  {
    std::lock_guard lock(memoryMutex_);
    refusing = refusing_;
  }
  auto entries = heldEntries(refusing ? 1 : kAll);
  std::error_code error = store(entries);
  settle(entries, error);
  if (error || !refusing) return;
  entries = heldEntries(kAll);
  settle(entries, store(entries));
}

// Records reach the disk in order, so those it has not taken are the newest: the end of memory.
std::size_t Outbox::heldCount() const {
  const auto onDisk = std::find_if(memory_.rbegin(), memory_.rend(), [](const Kept& kept) { return kept.onDisk; });
  return static_cast<std::size_t>(onDisk - memory_.rbegin());
}

std::vector<Outbox::Entry> Outbox::heldEntries(std::size_t most) const {
  std::vector<Entry> entries;
  std::lock_guard lock(memoryMutex_);
  const std::size_t held = heldCount();
  for (auto it = memory_.end() - static_cast<std::ptrdiff_t>(held); it != memory_.end() && entries.size() < most; ++it)
    entries.push_back({it->sequence, it->record});
  return entries;
}

std::error_code Outbox::store(const std::vector<Entry>& entries) {
  std::vector<QueueStore::Row> rows;
  rows.reserve(entries.size());
  for (const Entry& entry : entries) rows.push_back({entry.sequence, *entry.record});
  return store_.append(rows);
}

void Outbox::settle(const std::vector<Entry>& entries, std::error_code error) {
  std::lock_guard lock(memoryMutex_);
  if (error) {
    refusal_ = error;
    if (!std::exchange(refusing_, true)) ++refusals_;
  } else {
    for (const Entry& entry : entries) {
      // The publisher may have let it go meanwhile: delivered, it is no longer in memory.
      if (!memory_.empty() && entry.sequence >= memory_.front().sequence)
        memory_[entry.sequence - memory_.front().sequence].onDisk = true;
    }
    if (refusing_ && heldCount() == 0) {
      refusing_ = false;
      ++recoveries_;
    }
  }
  while (memory_.size() > kMemoryBound) {
    if (!memory_.front().onDisk) ++heldDropped_;
    memory_.pop_front();
  }
}

std::vector<Outbox::Entry> Outbox::next(std::uint64_t from, std::size_t count) {
  for (;;) {
    std::uint64_t firstInMemory = 0;
    {
      std::lock_guard lock(memoryMutex_);
      firstInMemory = memory_.empty() ? nextSequence_ : memory_.front().sequence;
      if (from >= firstInMemory) {
        std::vector<Entry> entries;
        for (auto at = from - firstInMemory; at < memory_.size() && entries.size() < count; ++at)
          entries.push_back({memory_[at].sequence, memory_[at].record});
        return entries;
      }
    }
    // What memory no longer holds is in the store, or was dropped while the disk refused it.
    auto entries = stored(from, firstInMemory, count);
    if (!entries.empty()) return entries;
    from = firstInMemory;
  }
}

std::vector<Outbox::Entry> Outbox::stored(std::uint64_t from, std::uint64_t below, std::size_t count) {
  std::vector<Entry> entries;
  for (QueueStore::Entry& entry : store_.read(from, below, count))
    entries.push_back({entry.sequence, std::make_shared<const std::string>(std::move(entry.record))});
  return entries;
}

std::vector<Outbox::Entry> Outbox::appendedAfter(std::uint64_t sequence) const {
  std::vector<Entry> entries;
  std::lock_guard lock(memoryMutex_);
  for (auto it = memory_.rbegin(); it != memory_.rend() && it->sequence > sequence; ++it)
    entries.push_back({it->sequence, it->record});
  std::reverse(entries.begin(), entries.end());
  return entries;
}

void Outbox::acknowledged(std::uint64_t sequence) {
  store_.acknowledged(sequence);
  std::lock_guard lock(memoryMutex_);
  while (!memory_.empty() && memory_.front().sequence <= sequence) memory_.pop_front();
}

std::error_code Outbox::markDelivered(std::uint64_t sequence) { return store_.markDelivered(sequence); }

Outbox::Status Outbox::status() const {
  std::lock_guard lock(memoryMutex_);
  Status status{.refusals = refusals_,
                .recoveries = recoveries_,
                .refusal = refusal_,
                .heldDropped = heldDropped_,
                .storeDropped = store_.droppedCount()};
  status.held = heldCount();
  status.waiting = status.held + store_.rowCount();
  return status;
}

}  // namespace velmora
