#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "publishing/queue_store.h"
#include "records/history_log.h"

namespace velmora {

// The records on their way to the broker. Each is appended to the store on disk by the thread that made
// it, before that thread goes on (so a scan is kept before its History.csv row is written), and kept in
// memory too, numbered, until the broker has it: the publisher sends from memory and reads from the
// store only what memory no longer holds, after a restart or a long time without the broker.
//
// While the disk refuses records (full, not writable) memory is their only copy: they are still sent from
// there, and go to the disk, oldest first, once it takes them again. Memory holds at most kMemoryBound
// records, as History.csv's waiting rows are bounded; beyond it the oldest go, counted where the disk
// did not have them.
//
// Threads: append() on the threads that make records (the poll worker, the UI thread for an
// acknowledgement), one after another: it serializes them itself. status() on any thread. The rest on
// the publisher's thread. No lock is held across anything but memory or the store's writing side.
class Outbox {
 public:
  static constexpr std::size_t kMemoryBound = HistoryLog::kMaxPendingRows;

  struct Entry {
    std::uint64_t sequence;
    std::shared_ptr<const std::string> record;
  };

  struct Status {
    std::uint64_t refusals = 0;    // times the disk began to refuse records
    std::uint64_t recoveries = 0;  // times it took them again, all that waited included
    std::error_code refusal;       // why it refused last
    std::size_t held = 0;          // records that only memory has
    std::uint64_t heldDropped = 0;   // records lost from memory while the disk refused them
    std::uint64_t storeDropped = 0;  // undelivered records the store's capacity took
    std::uint64_t waiting = 0;       // records not yet delivered
  };

  Outbox(std::filesystem::path folder, QueueLimits limits);

  // On the constructing thread, before anything else: see QueueStore::open.
  std::error_code open();
  bool storeMovedAside() const { return store_.movedAside(); }
  std::filesystem::path storePath() const { return store_.path(); }

  // Numbers the record and keeps it: on disk when this returns, unless the disk refused it.
  void append(std::string record);

  // The publisher's thread. Where sending starts: the first record not known to be delivered.
  std::uint64_t firstUndelivered() const { return store_.delivered() + 1; }
  // The last record appended before this run.
  std::uint64_t lastBeforeRun() const { return store_.nextSequence() - 1; }
  // Up to `count` records from sequence `from` on, in order: from memory, or from the store where
  // memory no longer holds them.
  std::vector<Entry> next(std::uint64_t from, std::size_t count);
  // Those appended after `sequence` that memory still holds.
  std::vector<Entry> appendedAfter(std::uint64_t sequence) const;
  // The broker has everything up to `sequence`: memory lets it go.
  void acknowledged(std::uint64_t sequence);
  // The store forgets everything up to `sequence`, and copies its log into the file when due.
  std::error_code markDelivered(std::uint64_t sequence);
  void checkpointIfDue() { store_.checkpointIfDue(); }
  // At the end: what only memory holds, to the disk if it takes it now.
  void writeHeld();

  Status status() const;

 private:
  struct Kept {
    std::uint64_t sequence;
    std::shared_ptr<const std::string> record;
    bool onDisk = false;
  };

  void writeHeldLocked();
  std::size_t heldCount() const;  // memoryMutex_ held
  std::vector<Entry> heldEntries(std::size_t most) const;
  std::error_code store(const std::vector<Entry>& entries);
  void settle(const std::vector<Entry>& entries, std::error_code error);
  std::vector<Entry> stored(std::uint64_t from, std::uint64_t below, std::size_t count);

  QueueStore store_;

  std::mutex writeMutex_;  // the store's writing side; taken before memoryMutex_, never after

  mutable std::mutex memoryMutex_;  // what follows; held for moments only
  std::deque<Kept> memory_;         // consecutive sequences
  std::uint64_t nextSequence_ = 1;
  bool refusing_ = false;
  std::uint64_t refusals_ = 0;
  std::uint64_t recoveries_ = 0;
  std::error_code refusal_;
  std::uint64_t heldDropped_ = 0;
};

}  // namespace velmora
