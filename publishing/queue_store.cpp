/*
 * Keeps queued records in an SQLite database, numbered by sequence, with a mark up to which they
 * have been delivered. open() comes first: it creates both connections and loads the counters from
 * the file. After that append, with its dropping of the oldest rows, works on writer_, while read,
 * markDelivered and the checkpoint work on reader_. The row and byte totals are kept in memory and
 * change only after a transaction has succeeded, so a failed one leaves them as they were.
 */
#include "publishing/queue_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "records/sqlite_database.h"

namespace velmora {
namespace {

// The log is copied into the database once it holds this many pages, SQLite's own default.
constexpr int kCheckpointPages = 1000;

}  // namespace

// One connection with its statements, prepared once.
struct QueueStore::Connection : SqliteConnection {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* dropOldest = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* deleteDelivered = nullptr;
  sqlite3_stmt* setMark = nullptr;

  // Every connection gets all five statements, though each uses only its own part. They name both
  // tables, so the tables must exist before this runs.
  int prepareAll() {
    return prepareEach({
        {"INSERT INTO messages(sequence, record) VALUES(?1, ?2)", &insert},
        {"DELETE FROM messages WHERE sequence = (SELECT min(sequence) FROM messages) AND sequence < ?1 "
         "RETURNING sequence, length(record)",
         &dropOldest},
        {"SELECT sequence, record FROM messages WHERE sequence >= ?1 AND sequence < ?2 ORDER BY sequence "
         "LIMIT ?3",
         &read},
        {"DELETE FROM messages WHERE sequence <= ?1 RETURNING length(record)", &deleteDelivered},
        {"UPDATE delivered SET sequence = ?1 WHERE sequence < ?1", &setMark},
    });
  }
};

QueueStore::QueueStore(std::filesystem::path folder, QueueLimits limits)
    : folder_(std::move(folder)), limits_(limits) {}

// Defined here, where Connection is a complete type, so that the two connections can be destroyed.
QueueStore::~QueueStore() = default;

std::error_code QueueStore::open() {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return error;
  error = openFile();
  // Only damage leads to a fresh file, and only once; other errors, such as a refused open, leave
  // the file where it is and go back to the caller.
  if (isDatabaseDamage(error)) {
    if ((error = moveAside())) return error;
    movedAside_ = true;
    error = openFile();
  }
  if (!error) error = readState();
  // A failure at any step drops both connections, so the store is never left half open.
  if (error) {
    reader_.reset();
    writer_.reset();
  }
  return error;
}

std::error_code QueueStore::openFile() {
  writer_ = std::make_unique<Connection>();
  reader_ = std::make_unique<Connection>();
  int code = writer_->open(path());
  if (code == SQLITE_OK)
    code = writer_->exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS messages(sequence INTEGER PRIMARY KEY, record BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS delivered(sequence INTEGER NOT NULL);"
        "INSERT INTO delivered(sequence) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM delivered);");
  if (code == SQLITE_OK) code = writer_->check();
  if (code == SQLITE_OK) code = writer_->prepareAll();
  if (code != SQLITE_OK) return writer_->error(code);
  // The worker's commits only tell that the log has grown; the publisher's thread copies it.
  sqlite3_wal_hook(
      writer_->db(),
      [](void* self, sqlite3*, const char*, int pages) {
        // Runs inside the commit on the committing thread, hence just a flag. Setting this hook
        // also replaces SQLite's automatic checkpoint on writer_, so without checkpointIfDue its
        // commits would let the log grow.
        if (pages >= kCheckpointPages) static_cast<QueueStore*>(self)->checkpointDue_ = true;
        return SQLITE_OK;
      },
      this);
  code = reader_->open(path());
  if (code == SQLITE_OK) code = reader_->prepareAll();
  return code == SQLITE_OK ? std::error_code{} : reader_->error(code);
}

std::error_code QueueStore::readState() {
  sqlite3_stmt* state = nullptr;
  int code = writer_->prepare(
      "SELECT (SELECT sequence FROM delivered), count(*), total(length(record)), max(sequence), min(sequence) "
      "FROM messages",
      state);
  if (code == SQLITE_OK) code = sqlite3_step(state);
  bool leftBehind = false;
  if (code == SQLITE_ROW) {
    delivered_ = static_cast<std::uint64_t>(sqlite3_column_int64(state, 0));
    rows_ = static_cast<std::uint64_t>(sqlite3_column_int64(state, 1));
    bytes_ = static_cast<std::uint64_t>(sqlite3_column_double(state, 2));
    // The mark counts as well as the rows, because delivered rows are deleted. With the mark at 40
    // and no rows the next is 41; with rows up to 45 it is 46. Going by rows alone would reuse
    // numbers below the mark, whose records would pass for delivered.
    nextSequence_ = std::max(delivered_, static_cast<std::uint64_t>(sqlite3_column_int64(state, 3))) + 1;
    leftBehind = rows_ > 0 && static_cast<std::uint64_t>(sqlite3_column_int64(state, 4)) <= delivered_;
    code = SQLITE_OK;
  }
  sqlite3_reset(state);
  acknowledged_ = delivered_;
  if (code != SQLITE_OK) return writer_->error(code);
  // Rows written after their mark, by a writer that did not know they had been delivered, go now, or
  // with the next mark: nothing reads below it.
  if (leftBehind) static_cast<void>(markDelivered(delivered_));
  return {};
}

std::error_code QueueStore::moveAside() {
  // The connections are closed first, so that neither still holds the file being moved.
  reader_.reset();
  writer_.reset();
  return moveDatabaseAside(path(), folder_ / kDamagedName);
}

std::error_code QueueStore::append(std::span<const Row> rows) {
  if (rows.empty()) return {};
  std::uint64_t appendedBytes = 0;
  Dropped dropped;
  const std::error_code error = writer_->transaction([&] {
    for (const Row& row : rows) {
      sqlite3_bind_int64(writer_->insert, 1, static_cast<sqlite3_int64>(row.sequence));
      sqlite3_bind_blob(writer_->insert, 2, row.record.data(), static_cast<int>(row.record.size()), SQLITE_STATIC);
      const int code = Connection::stepOnce(writer_->insert);
      if (code != SQLITE_DONE) return code;
      appendedBytes += row.record.size();
    }
    // Dropping shares the transaction with the inserts: either the new rows are in and the old
    // ones gone, or nothing has changed.
    return dropBeyondCapacity(rows.front().sequence, appendedBytes, dropped);
  });
  // The blobs were bound without a copy and point into the caller's rows, so the statement must
  // not keep them beyond this call.
  sqlite3_clear_bindings(writer_->insert);
  if (error) return error;
  rows_ += rows.size();
  rows_ -= dropped.rows;
  bytes_ += appendedBytes;
  bytes_ -= dropped.bytes;
  dropped_ += dropped.undelivered;
  return {};
}

int QueueStore::dropBeyondCapacity(std::uint64_t firstAppended, std::uint64_t appendedBytes, Dropped& dropped) {
  sqlite3_stmt* drop = writer_->dropOldest;
  sqlite3_bind_int64(drop, 1, static_cast<sqlite3_int64>(firstAppended));
  int code = SQLITE_DONE;
  // With a capacity of 1000, 950 bytes stored and 100 appended, the total of 1050 is too much;
  // dropping an oldest row of 60 gives 990 and ends the loop. Rows of the batch itself are out of
  // reach of the statement, so a batch larger than the capacity is kept whole.
  while (bytes_ + appendedBytes - dropped.bytes > limits_.capacityBytes) {
    code = sqlite3_step(drop);
    if (code != SQLITE_ROW) break;
    ++dropped.rows;
    dropped.bytes += static_cast<std::uint64_t>(sqlite3_column_int64(drop, 1));
    // A row the broker has acknowledged but no mark has removed yet is no loss, so it is left out
    // of this count.
    if (static_cast<std::uint64_t>(sqlite3_column_int64(drop, 0)) > acknowledged_) ++dropped.undelivered;
    sqlite3_reset(drop);
  }
  sqlite3_reset(drop);
  return code;
}

// Gives at most `count` entries, from `from` up to but not including `below`, in order of
// sequence.
std::vector<QueueStore::Entry> QueueStore::read(std::uint64_t from, std::uint64_t below, std::size_t count) {
  std::vector<Entry> entries;
  sqlite3_stmt* read = reader_->read;
  sqlite3_bind_int64(read, 1, static_cast<sqlite3_int64>(from));
  // SQLite's integers are signed: the largest unsigned value would turn into -1 here and match no
  // row.
  sqlite3_bind_int64(read, 2, static_cast<sqlite3_int64>(std::min<std::uint64_t>(below, INT64_MAX)));
  sqlite3_bind_int64(read, 3, static_cast<sqlite3_int64>(std::min<std::size_t>(count, INT64_MAX)));
  while (sqlite3_step(read) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(read, 1));
    entries.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(read, 0)),
                       std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(read, 1)))});
  }
  // Until the reset, a SELECT stopped before its end would hold its snapshot, and a checkpoint
  // could not get past it.
  sqlite3_reset(read);
  return entries;
}

// Deletes everything up to and including `sequence` and moves the mark in one transaction, so a
// crash cannot separate the two. The statement moves the mark only forward: a call with 30 when it
// stands at 40 leaves it at 40.
std::error_code QueueStore::markDelivered(std::uint64_t sequence) {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  const std::error_code error = reader_->transaction([&] {
    sqlite3_bind_int64(reader_->deleteDelivered, 1, static_cast<sqlite3_int64>(sequence));
    int code = SQLITE_DONE;
    // Counts what was really deleted, as some sequences may already have been dropped for
    // capacity.
    while ((code = sqlite3_step(reader_->deleteDelivered)) == SQLITE_ROW) {
      ++rows;
      bytes += static_cast<std::uint64_t>(sqlite3_column_int64(reader_->deleteDelivered, 0));
    }
    sqlite3_reset(reader_->deleteDelivered);
    if (code != SQLITE_DONE) return code;
    sqlite3_bind_int64(reader_->setMark, 1, static_cast<sqlite3_int64>(sequence));
    return Connection::stepOnce(reader_->setMark);
  });
  if (error) return error;
  rows_ -= rows;
  bytes_ -= bytes;
  return {};
}

void QueueStore::checkpointIfDue() {
  // The flag is cleared before the copying, so a commit that sets it meanwhile is served by the
  // next call. A passive checkpoint waits for no one: it copies what it can and leaves the rest
  // for later.
  if (checkpointDue_.exchange(false))
    sqlite3_wal_checkpoint_v2(reader_->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace velmora
