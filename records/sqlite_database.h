#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <utility>
#include <system_error>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

// An SQLite result in the system's terms where there are any, so that the operator reads "磁盘已满"
// for a full disk; SQLite's own text otherwise.
std::error_code sqliteError(sqlite3* db, int code);
// The file is no database, or SQLite found it damaged.
bool isDatabaseDamage(std::error_code error);

// One connection to a database file of ours, with the settings each of them uses: a short busy
// timeout, synchronous=NORMAL with a bounded write-ahead log. One thread at a time.
class SqliteConnection {
 public:
  SqliteConnection() = default;
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Opens the file for reading and writing, made where missing. Returns SQLite's result.
  int open(const std::filesystem::path& path);
  int exec(const char* sql) const;
  // Prepared to be kept: finalized by the connection.
  int prepare(const char* sql, sqlite3_stmt*& statement);
  // Each in turn, until one fails: its result.
  int prepareEach(std::initializer_list<std::pair<const char*, sqlite3_stmt**>> statements);
  // SQLite's own check of the file: SQLITE_CORRUPT where it finds anything amiss.
  int check() const;
  // Runs `body` (which returns an SQLite result) between BEGIN IMMEDIATE and COMMIT; on any error the
  // transaction is rolled back.
  std::error_code transaction(const std::function<int()>& body);

  std::error_code error(int code) const { return sqliteError(db_, code); }
  sqlite3* db() const { return db_; }

  // Steps a statement that returns no rows, and resets it.
  static int stepOnce(sqlite3_stmt* statement);
  static bool succeeded(int code);

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

// Moves a damaged database and its write-ahead log to `damaged`, replacing an earlier one, and
// removes its shared-memory file, so that a new database can start under its name. No connection
// may hold it.
std::error_code moveDatabaseAside(const std::filesystem::path& database, const std::filesystem::path& damaged);

}  // namespace velmora
