#include "publishing/queue_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/file_handle.h"
#include "platform/file_io.h"

namespace velmora {
namespace {

constexpr int kBusyTimeoutMs = 1000;
// The log is copied into the database once it holds this many pages, SQLite's own default.
constexpr int kCheckpointPages = 1000;
// A log that grew while a checkpoint could not finish is cut back to this after the next one.
constexpr const char* kLogLimit = "PRAGMA journal_size_limit=8388608";

class SqliteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

const std::error_category& sqliteCategory() {
  static const SqliteCategory category;
  return category;
}

// In the system's terms where there are any, so that the operator reads "磁盘已满" for a full disk.
std::error_code errorOf(sqlite3* db, int code) {
  const int system = db ? sqlite3_system_errno(db) : 0;
  switch (code & 0xff) {
    case SQLITE_FULL:  // SQLite clears the system's error for a full disk
      return std::make_error_code(std::errc::no_space_on_device);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    case SQLITE_NOMEM:
      return std::make_error_code(std::errc::not_enough_memory);
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      if (system != 0) return systemError(system);
      break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return system != 0 ? systemError(system) : std::make_error_code(std::errc::permission_denied);
    default:
      break;
  }
  return {code, sqliteCategory()};
}

bool isDamage(std::error_code error) {
  const int primary = error.value() & 0xff;
  return error.category() == sqliteCategory() && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

bool succeeded(int code) { return code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW; }

// SQLite's files beside the database: `database` with "-wal" or "-shm" added.
std::filesystem::path companion(std::filesystem::path database, const char* suffix) { return database += suffix; }

}  // namespace

// One connection with its statements, prepared once.
struct QueueStore::Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* dropOldest = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* deleteDelivered = nullptr;
  sqlite3_stmt* setMark = nullptr;

  ~Connection() {
    for (sqlite3_stmt* statement : {begin, commit, rollback, insert, dropOldest, read, deleteDelivered, setMark})
      sqlite3_finalize(statement);
    sqlite3_close_v2(db);
  }

  std::error_code error(int code) const { return errorOf(db, code); }

  int exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

  int prepare(const char* sql, sqlite3_stmt*& statement) const {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  }

  // Opens the file for reading and writing, made where missing, with the settings of each connection
  // and the statements both sides use.
  int open(const std::filesystem::path& path) {
    int code = sqlite3_open_v2(reinterpret_cast<const char*>(path.u8string().c_str()), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                               nullptr);
    if (code == SQLITE_OK) code = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (code == SQLITE_OK) code = exec("PRAGMA synchronous=NORMAL");
    if (code == SQLITE_OK) code = exec(kLogLimit);
    return code;
  }

  // SQLite's own check of the file: SQLITE_CORRUPT where it finds anything amiss.
  int check() const {
    sqlite3_stmt* statement = nullptr;
    int code = prepare("PRAGMA quick_check", statement);
    if (code == SQLITE_OK) code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
      const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      code = verdict && std::string_view(verdict) == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
    }
    sqlite3_finalize(statement);
    return code;
  }

  int prepareAll() {
    int code = SQLITE_OK;
    for (const auto& [sql, statement] : {
             std::pair<const char*, sqlite3_stmt**>{"BEGIN IMMEDIATE", &begin},
             {"COMMIT", &commit},
             {"ROLLBACK", &rollback},
             {"INSERT INTO messages(sequence, record) VALUES(?1, ?2)", &insert},
             {"DELETE FROM messages WHERE sequence = (SELECT min(sequence) FROM messages) AND sequence < ?1 "
              "RETURNING sequence, length(record)",
              &dropOldest},
             {"SELECT sequence, record FROM messages WHERE sequence >= ?1 AND sequence < ?2 ORDER BY sequence "
              "LIMIT ?3",
              &read},
             {"DELETE FROM messages WHERE sequence <= ?1 RETURNING length(record)", &deleteDelivered},
             {"UPDATE delivered SET sequence = ?1 WHERE sequence < ?1", &setMark},
         }) {
      if (code == SQLITE_OK) code = prepare(sql, *statement);
    }
    return code;
  }

  // Runs `body` (which returns an SQLite result) between BEGIN IMMEDIATE and COMMIT; on any error the
  // transaction is rolled back.
  template <typename Body>
  std::error_code transaction(Body body) const {
    int code = stepOnce(begin);
    if (succeeded(code)) code = body();
    if (succeeded(code)) code = stepOnce(commit);
    if (succeeded(code)) return {};
    const std::error_code error = this->error(code);
    if (!sqlite3_get_autocommit(db)) stepOnce(rollback);
    return error;
  }

  // Steps a statement that returns no rows, and resets it.
  static int stepOnce(sqlite3_stmt* statement) {
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    return code;
  }
};

QueueStore::QueueStore(std::filesystem::path folder, QueueLimits limits)
    : folder_(std::move(folder)), limits_(limits) {}

QueueStore::~QueueStore() = default;

std::error_code QueueStore::open() {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return error;
  error = openFile();
  if (isDamage(error)) {
    if ((error = moveAside())) return error;
    movedAside_ = true;
    error = openFile();
  }
  if (!error) error = readState();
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
      writer_->db,
      [](void* self, sqlite3*, const char*, int pages) {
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
    nextSequence_ = std::max(delivered_, static_cast<std::uint64_t>(sqlite3_column_int64(state, 3))) + 1;
    leftBehind = rows_ > 0 && static_cast<std::uint64_t>(sqlite3_column_int64(state, 4)) <= delivered_;
    code = SQLITE_OK;
  }
  sqlite3_finalize(state);
  acknowledged_ = delivered_;
  if (code != SQLITE_OK) return writer_->error(code);
  // Rows written after their mark, by a writer that did not know they had been delivered, go now, or
  // with the next mark: nothing reads below it.
  if (leftBehind) static_cast<void>(markDelivered(delivered_));
  return {};
}

std::error_code QueueStore::moveAside() {
  reader_.reset();
  writer_.reset();
  const std::filesystem::path damaged = folder_ / kDamagedName;
  std::error_code error;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::remove(companion(damaged, suffix), error);
    if (error) return error;
  }
  // The system's own move: the library's on Windows calls every failure but a refusal an I/O error.
  if ((error = moveReplacing(path(), damaged))) return error;
  // The log holds the file's last changes: it goes with it, never into the new one.
  error = moveReplacing(companion(path(), "-wal"), companion(damaged, "-wal"));
  if (error && error != std::errc::no_such_file_or_directory) return error;
  std::filesystem::remove(companion(path(), "-shm"), error);
  return error;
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
    return dropBeyondCapacity(rows.front().sequence, appendedBytes, dropped);
  });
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
  while (bytes_ + appendedBytes - dropped.bytes > limits_.capacityBytes) {
    code = sqlite3_step(drop);
    if (code != SQLITE_ROW) break;
    ++dropped.rows;
    dropped.bytes += static_cast<std::uint64_t>(sqlite3_column_int64(drop, 1));
    if (static_cast<std::uint64_t>(sqlite3_column_int64(drop, 0)) > acknowledged_) ++dropped.undelivered;
    sqlite3_reset(drop);
  }
  sqlite3_reset(drop);
  return code;
}

std::vector<QueueStore::Entry> QueueStore::read(std::uint64_t from, std::uint64_t below, std::size_t count) {
  std::vector<Entry> entries;
  sqlite3_stmt* read = reader_->read;
  sqlite3_bind_int64(read, 1, static_cast<sqlite3_int64>(from));
  sqlite3_bind_int64(read, 2, static_cast<sqlite3_int64>(std::min<std::uint64_t>(below, INT64_MAX)));
  sqlite3_bind_int64(read, 3, static_cast<sqlite3_int64>(std::min<std::size_t>(count, INT64_MAX)));
  while (sqlite3_step(read) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(read, 1));
    entries.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(read, 0)),
                       std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(read, 1)))});
  }
  sqlite3_reset(read);
  return entries;
}

std::error_code QueueStore::markDelivered(std::uint64_t sequence) {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  const std::error_code error = reader_->transaction([&] {
    sqlite3_bind_int64(reader_->deleteDelivered, 1, static_cast<sqlite3_int64>(sequence));
    int code = SQLITE_DONE;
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
  if (checkpointDue_.exchange(false))
    sqlite3_wal_checkpoint_v2(reader_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace velmora
