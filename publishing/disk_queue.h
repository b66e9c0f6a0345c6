#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_handle.h"

namespace velmora {

struct QueuedMessage {
  std::string topic;
  std::string payload;
  bool operator==(const QueuedMessage&) const = default;
};

namespace disk_queue_detail {

class Deflater;

// Sequences first..last, every one of them held.
struct SequenceRun {
  std::uint64_t first;
  std::uint64_t last;
};

// A place between two records of a segment: the next record starts at `offset` with a sequence of at
// least `nextSequence`.
struct SegmentPosition {
  std::uint64_t offset = 0;
  std::uint64_t nextSequence = 0;
};

}  // namespace disk_queue_detail

// Messages waiting for the broker, kept in a folder of their own so that neither a day without the
// broker nor a restart loses them. Records are appended to segment files named by their first
// sequence; the last delivered sequence is kept in the file "delivered". One thread only.
class DiskQueue {
 public:
  struct Limits {
    std::uint64_t capacityBytes = 256ull << 20;  // on disk, all segments together
    std::uint64_t segmentBytes = 4ull << 20;     // a segment file is closed and a new one started beyond this
  };
  struct Entry {
    std::uint64_t sequence;
    QueuedMessage message;
    bool operator==(const Entry&) const = default;
  };

  explicit DiskQueue(std::filesystem::path directory);
  DiskQueue(std::filesystem::path directory, Limits limits);
  ~DiskQueue();
  DiskQueue(DiskQueue&&) noexcept;
  DiskQueue& operator=(DiskQueue&&) noexcept;

  // Creates the folder if missing, finds the segments and the delivered mark, drops a torn record at the
  // end of the newest segment (a write cut short by a crash or a full disk) and any record that fails its
  // check. Errors (folder not creatable, not writable) are returned, never thrown; until it succeeds,
  // push and markDelivered refuse.
  std::error_code open();

  // Appends; the message gets the next sequence number, which only grows, also across restarts. When the
  // queue is beyond its capacity afterwards, the oldest whole segments go, delivered or not, and their
  // undelivered messages are counted as dropped; the segment being written always stays.
  std::error_code push(const QueuedMessage& message);

  // Up to `count` undelivered messages with sequence >= `from`, in order. Reading on from the last one
  // read continues where that read stopped.
  std::vector<Entry> read(std::uint64_t from, std::size_t count);

  // Everything up to and including `sequence` has been delivered: remembered on disk, so that a restart
  // does not send it again, and segments wholly delivered are deleted. A sequence not yet pushed is
  // refused with invalid_argument.
  std::error_code markDelivered(std::uint64_t sequence);

  // The sequence the next read should start from after a restart.
  std::uint64_t firstUndelivered() const;
  std::uint64_t undeliveredCount() const;
  // Undelivered messages the capacity took since this object was made.
  std::uint64_t droppedCount() const { return dropped_; }
  std::uint64_t bytesOnDisk() const;

  // Makes what was pushed survive a power cut; once per batch, not per push.
  std::error_code sync();

 private:
  struct Segment {
    std::uint64_t bytes = 0;
    std::vector<disk_queue_detail::SequenceRun> runs;  // several only where damaged records were dropped
  };
  using Segments = std::map<std::uint64_t, Segment>;  // by the first sequence, which names the file
  struct Cursor {
    std::uint64_t segment = 0;
    disk_queue_detail::SegmentPosition position;
  };

  std::filesystem::path segmentPath(std::uint64_t firstSequence) const;
  std::error_code readDeliveredMark();
  std::error_code writeDeliveredMark() const;
  std::error_code findSegments();
  std::error_code scanSegments();
  std::error_code scanSegment(std::uint64_t first, Segment& segment, bool newest);

  bool needsNewSegment(std::uint64_t recordBytes) const;
  std::error_code startSegment();
  std::error_code append(const std::string& record);
  void dropOldestBeyondCapacity();
  void removeSegment(Segments::iterator segment);
  std::error_code removeDeliveredSegments();

  Segments::iterator segmentHolding(std::uint64_t sequence);
  void readSegment(std::uint64_t first, std::uint64_t from, std::size_t count, std::vector<Entry>& entries);
  std::uint64_t undeliveredIn(const Segment& segment) const;

  std::filesystem::path directory_;
  Limits limits_;
  std::unique_ptr<disk_queue_detail::Deflater> deflater_;
  bool open_ = false;
  Segments segments_;
  FileHandle newestFile_;          // the newest segment, opened for appending on the first push
  bool directoryChanged_ = false;  // a segment was made since the last sync
  std::uint64_t delivered_ = 0;    // every sequence up to this one has been delivered
  std::uint64_t nextSequence_ = 1;
  std::uint64_t dropped_ = 0;
  Cursor cursor_;
};

}  // namespace velmora
