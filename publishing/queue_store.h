#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

struct QueueLimits {
  // The records' bytes, all rows together; the file is a little larger. 256 MiB: a week of 4 x 18
  // points at a scan every 0.9 s.
  std::uint64_t capacityBytes = 256ull << 20;
};

// Messages waiting for the broker, kept in an SQLite database in a folder of their own so that neither
// a day without the broker nor a restart loses them: one row per record keyed by its sequence, and the
// last sequence delivered beside them, in one file with its write-ahead log.
//
// A commit is written to the log before it returns, without a sync (synchronous=NORMAL): it survives a
// crash or a kill of the program, as History.csv's rows do, and only a power cut may take the last
// moments. The data is synced when the log is copied into the database, every thousand pages or so:
// not once per scan.
//
// Two connections: the writing side serves the threads that make messages (one at a time: the caller
// serializes them), the reading side the publisher's thread, which also deletes what was delivered. A
// short busy timeout covers the rare moment both write.
class QueueStore {
 public:
  struct Row {
    std::uint64_t sequence;
    std::string_view record;
  };
  struct Entry {
    std::uint64_t sequence;
    std::string record;
    bool operator==(const Entry&) const = default;
  };

  static constexpr const char* kFileName = "queue.db";
  static constexpr const char* kDamagedName = "queue-damaged.db";

  QueueStore(std::filesystem::path folder, QueueLimits limits);
  ~QueueStore();
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // Creates the folder and the database where missing. A file that is no database, or that fails
  // SQLite's check, is moved aside as queue-damaged.db (with its log) and a new one started;
  // movedAside() then says so. Errors (a folder not made, a file not opened) are returned, never
  // thrown; until it succeeds nothing else may be called.
  std::error_code open();
  bool movedAside() const { return movedAside_; }
  std::filesystem::path path() const { return folder_ / kFileName; }

  // After open(): above every sequence kept or delivered, and the last delivered.
  std::uint64_t nextSequence() const { return nextSequence_; }
  std::uint64_t delivered() const { return delivered_; }

  // The writing side. Appends the rows, each sequence above the last appended, in one transaction;
  // beyond the capacity the oldest rows go, never those just appended, and the undelivered among them
  // are counted. On an error nothing was appended.
  std::error_code append(std::span<const Row> rows);

  // The reading side. Up to `count` rows with from <= sequence < below, in order.
  std::vector<Entry> read(std::uint64_t from, std::uint64_t below, std::size_t count);
  // Everything up to `sequence` was delivered: deleted, and the mark kept, in one transaction.
  std::error_code markDelivered(std::uint64_t sequence);
  // Copies the log into the database, with its syncs, once the writing side has grown it enough.
  void checkpointIfDue();

  // Any thread. Everything up to `sequence` was acknowledged by the broker, though not yet marked:
  // rows the capacity takes from there are not counted as dropped.
  void acknowledged(std::uint64_t sequence) { acknowledged_ = sequence; }
  std::uint64_t rowCount() const { return rows_; }
  std::uint64_t recordBytes() const { return bytes_; }
  // Undelivered rows the capacity took since open().
  std::uint64_t droppedCount() const { return dropped_; }

 private:
  struct Connection;

  // What the capacity took in one append.
  struct Dropped {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t undelivered = 0;
  };

  std::error_code openFile();
  std::error_code readState();
  std::error_code moveAside();
  int dropBeyondCapacity(std::uint64_t firstAppended, std::uint64_t appendedBytes, Dropped& dropped);

  std::filesystem::path folder_;
  QueueLimits limits_;
  std::unique_ptr<Connection> writer_;
  std::unique_ptr<Connection> reader_;
  bool movedAside_ = false;
  std::uint64_t nextSequence_ = 1;
  std::uint64_t delivered_ = 0;
  std::atomic<std::uint64_t> acknowledged_{0};
  std::atomic<std::uint64_t> rows_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> checkpointDue_{false};
};

}  // namespace velmora
