/*
 * Wraps one SQLite connection: its settings, its kept statements, a check of the file and
 * transactions. Methods hand SQLite's raw result codes to each other, and transaction() turns a
 * failing one into an error code through sqliteError(). open() has to succeed before
 * transaction(), as it prepares the three statements used there. For a file found damaged,
 * moveDatabaseAside() clears the name for a new database.
 */
#include "records/sqlite_database.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "platform/file_io.h"

namespace velmora {
namespace {

constexpr int kBusyTimeoutMs = 1000;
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

// SQLite's files beside the database: `database` with "-wal" or "-shm" added.
std::filesystem::path companion(std::filesystem::path database, const char* suffix) { return database += suffix; }

}  // namespace

std::error_code sqliteError(sqlite3* db, int code) {
  const int system = db ? sqlite3_system_errno(db) : 0;
  // Extended codes keep the primary one in the low byte: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // is 10, SQLITE_IOERR.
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

bool isDatabaseDamage(std::error_code error) {
  // The category has to match too: SQLITE_CORRUPT is 11, a number that means something else among
  // the system's errors.
  const int primary = error.value() & 0xff;
  return error.category() == sqliteCategory() && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

SqliteConnection::~SqliteConnection() {
  // Statements go first: sqlite3_close_v2 keeps a connection alive while any of its statements is
  // not finalized.
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

int SqliteConnection::open(const std::filesystem::path& path) {
  // SQLite takes the path as UTF-8 on every platform. A failed open usually still leaves a handle
  // in db_, which error() can ask for the cause and the destructor closes.
  int code = sqlite3_open_v2(reinterpret_cast<const char*>(path.u8string().c_str()), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
  if (code == SQLITE_OK) code = sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (code == SQLITE_OK) code = exec("PRAGMA synchronous=NORMAL");
  if (code == SQLITE_OK) code = exec(kLogLimit);
  // IMMEDIATE takes the write lock at the start, so another writer's lock shows before the body
  // has done any work.
  if (code == SQLITE_OK) code = prepareEach({{"BEGIN IMMEDIATE", &begin_}, {"COMMIT", &commit_}, {"ROLLBACK", &rollback_}});
  return code;
}

int SqliteConnection::exec(const char* sql) const { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int SqliteConnection::prepare(const char* sql, sqlite3_stmt*& statement) {
  const int code = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (statement) statements_.push_back(statement);
  return code;
}

int SqliteConnection::prepareEach(std::initializer_list<std::pair<const char*, sqlite3_stmt**>> statements) {
  int code = SQLITE_OK;
  for (const auto& [sql, statement] : statements)
    if (code == SQLITE_OK) code = prepare(sql, *statement);
  return code;
}

int SqliteConnection::check() const {
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &statement, nullptr);
  if (code == SQLITE_OK) code = sqlite3_step(statement);
  // A sound file gives the single row "ok", otherwise the rows describe faults; the first row is
  // enough to tell.
  if (code == SQLITE_ROW) {
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    code = verdict && std::string_view(verdict) == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
  }
  sqlite3_finalize(statement);
  return code;
}

std::error_code SqliteConnection::transaction(const std::function<int()>& body) {
  int code = stepOnce(begin_);
  if (succeeded(code)) code = body();
  if (succeeded(code)) code = stepOnce(commit_);
  if (succeeded(code)) return {};
  // Built before the rollback, which could replace the system error that sqliteError() reads from
  // the connection.
  const std::error_code failure = error(code);
  // Autocommit is back on where BEGIN failed or SQLite has already rolled back by itself, as it
  // may on a full disk; a ROLLBACK would then only fail.
  if (!sqlite3_get_autocommit(db_)) stepOnce(rollback_);
  return failure;
}

int SqliteConnection::stepOnce(sqlite3_stmt* statement) {
  const int code = sqlite3_step(statement);
  sqlite3_reset(statement);
  return code;
}

bool SqliteConnection::succeeded(int code) { return code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW; }

std::error_code moveDatabaseAside(const std::filesystem::path& database, const std::filesystem::path& damaged) {
  std::error_code error;
  // An earlier damaged file's companions go first, so that its old log is never paired with the
  // database about to take that name.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::remove(companion(damaged, suffix), error);
    if (error) return error;
  }
  // The system's own move: the library's on Windows calls every failure but a refusal an I/O error.
  if ((error = moveReplacing(database, damaged))) return error;
  // The log holds the file's last changes: it goes with it, never into the new one.
  error = moveReplacing(companion(database, "-wal"), companion(damaged, "-wal"));
  // A missing log is normal: SQLite deletes it when the last connection closes cleanly.
  if (error && error != std::errc::no_such_file_or_directory) return error;
  // This file only indexes the log and can be rebuilt from it, so it is not kept.
  std::filesystem::remove(companion(database, "-shm"), error);
  return error;
}

}  // namespace velmora
