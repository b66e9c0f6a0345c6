/*
 * Counts history rows into one record per point and hour and keeps the records in an SQLite
 * database. LaidOutRows hands each row to an HourlyTally, whose released counts are merged into
 * the hourly table in the same transaction that stores how far each file was taken. catchUp adds
 * only what lies past those marks, while rebuild counts the archive and the live files again. open
 * must have succeeded before catchUp, rebuild or read is called, as they use connection_. The
 * functions at the end open the database for themselves, to read only.
 */
#include "records/hourly_records.h"

#include <sqlite3.h>

#include <charconv>
#include <set>
#include <cmath>
#include <utility>

#include "platform/clock_text.h"
#include "records/history_archive.h"
#include "records/sqlite_database.h"
#include "settings/line_layout.h"

namespace velmora {
namespace {

// Run at every open. IF NOT EXISTS leaves existing tables as they are, so a column changed here
// does not reach a database already made.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS hourly("
    "  label TEXT NOT NULL,"
    "  hour INTEGER NOT NULL,"        // the local hour's start, seconds since the epoch
    "  local_hour TEXT NOT NULL,"     // YYYYMMDD-HH, as History.csv's stamps begin
    "  readings INTEGER NOT NULL,"
    "  minimum REAL, maximum REAL,"   // NULL in an hour without a reading
    "  total REAL NOT NULL,"
    "  mean REAL GENERATED ALWAYS AS (total / nullif(readings, 0)) VIRTUAL,"
    "  maximum_at INTEGER,"
    "  silent INTEGER NOT NULL,"
    "  unheard INTEGER NOT NULL,"
    "  PRIMARY KEY(label, hour)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS hourly_by_hour ON hourly(hour);"
    // How far each history file has been counted, by its identity.
    "CREATE TABLE IF NOT EXISTS counted(volume INTEGER NOT NULL, file INTEGER NOT NULL, taken INTEGER NOT NULL);"
    // When the records were last counted from every file: none in a database that never was.
    "CREATE TABLE IF NOT EXISTS built(one INTEGER PRIMARY KEY CHECK(one = 1), at INTEGER NOT NULL);";

// Every value of an UPDATE reads the row as it was, so the maximum's time compares the old maximum.
constexpr const char* kMerge =
    "INSERT INTO hourly(label, hour, local_hour, readings, minimum, maximum, total, maximum_at, silent, unheard) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(label, hour) DO UPDATE SET "
    "  readings = readings + excluded.readings,"
    "  minimum = CASE WHEN excluded.readings = 0 THEN minimum WHEN readings = 0 THEN excluded.minimum "
    "            ELSE min(minimum, excluded.minimum) END,"
    "  maximum = CASE WHEN excluded.readings = 0 THEN maximum WHEN readings = 0 THEN excluded.maximum "
    "            ELSE max(maximum, excluded.maximum) END,"
    "  maximum_at = CASE WHEN excluded.readings = 0 THEN maximum_at WHEN readings = 0 THEN excluded.maximum_at "
    "               WHEN excluded.maximum > maximum THEN excluded.maximum_at "
    "               WHEN excluded.maximum = maximum THEN min(maximum_at, excluded.maximum_at) ELSE maximum_at END,"
    "  total = total + excluded.total,"
    "  silent = silent + excluded.silent,"
    "  unheard = unheard + excluded.unheard";


// The range is half open: an hour equal to ?3 is left out, so ranges that meet share no hour.
// statsOf reads the columns by position, so this list and readAll's must keep the same order.
constexpr const char* kReadPoint =
    "SELECT label, hour, readings, minimum, maximum, total, maximum_at, silent, unheard FROM hourly "
    "WHERE label = ?1 AND hour >= ?2 AND hour < ?3 ORDER BY hour";

// The rows a read statement gives, with its bindings in place; resets it.
std::vector<HourlyStats> statsOf(sqlite3_stmt* statement) {
  std::vector<HourlyStats> hours;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    HourlyStats stats;
    stats.label = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    stats.hour = sqlite3_column_int64(statement, 1);
    stats.readings = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 2));
    // NULL in an hour without a reading, which SQLite gives as 0: minimum, maximum and maximumAt
    // mean something only where readings is above 0.
    stats.minimum = sqlite3_column_double(statement, 3);
    stats.maximum = sqlite3_column_double(statement, 4);
    stats.total = sqlite3_column_double(statement, 5);
    stats.maximumAt = sqlite3_column_int64(statement, 6);
    stats.silent = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 7));
    stats.unheard = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 8));
    hours.push_back(std::move(stats));
  }
  sqlite3_reset(statement);
  // The label was bound by pointer only, so the binding must not outlive the caller's string.
  sqlite3_clear_bindings(statement);
  return hours;
}

// SQLite keeps only the pointer to `label`, which must stay in place while the statement is
// stepped. An empty label leaves ?1 unbound: that is for readAll, which does not use ?1 but shares
// the numbers ?2 and ?3.
void bindRange(sqlite3_stmt* statement, const std::string& label, std::int64_t from, std::int64_t to) {
  if (!label.empty()) sqlite3_bind_text(statement, 1, label.c_str(), static_cast<int>(label.size()), SQLITE_STATIC);
  sqlite3_bind_int64(statement, 2, from);
  sqlite3_bind_int64(statement, 3, to);
}

// Silent is a leading minus with "nan" somewhere after it, in either case: in "-1.#QNAN0" it is
// found at index 5.
bool isSilentText(std::string_view field) {
  if (field.size() < 4 || field.front() != '-') return false;
  for (std::size_t i = 1; i + 3 <= field.size(); ++i) {
    const std::string_view part = field.substr(i, 3);
    if ((part[0] | 0x20) == 'n' && (part[1] | 0x20) == 'a' && (part[2] | 0x20) == 'n') return true;
  }
  return false;
}

}  // namespace

// With readings at 0 the extremes hold nothing yet, so the first reading sets both, even a
// negative one. The strict comparison keeps the time of the first of equal maxima: 20.5 at second
// 100 and again at 160 leaves maximumAt at 100. kMerge keeps to this by taking the smaller time.
void HourlyStats::take(float value, std::int64_t time) {
  const double reading = value;
  if (readings == 0 || reading < minimum) minimum = reading;
  if (readings == 0 || reading > maximum) {
    maximum = reading;
    maximumAt = time;
  }
  total += reading;
  ++readings;
}

FieldReading readingOf(std::string_view field, float& value) {
  const char* const end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value);
  // from_chars also accepts "inf" and "nan", and one of them added to an hour's total would spoil
  // it for good.
  if (error == std::errc{} && stop == end && std::isfinite(value)) return FieldReading::Number;
  // Other programs have written a silent sensor's NaN as "-nan(ind)" or "-1.#QNAN0".
  return isSilentText(field) ? FieldReading::Silent : FieldReading::Unheard;
}

void HourlyTally::take(const LaidOutRow& row) {
  // A row without a certain layout is counted nowhere, not even as unheard, as its columns cannot
  // be given to points.
  if (!row.layout) return;
  for (std::size_t column = 0; column < row.fields.size(); ++column) {
    const LinePoint point = linePointOf(static_cast<int>(column), row.layout->points);
    // Makes the entry at the first field for that hour and point, so an hour of nothing but
    // silence still gets a record, with readings at 0.
    HourlyStats& stats = hours_[{row.hourStart, point.concentrator, point.point}];
    float value = 0;
    switch (readingOf(row.fields[column], value)) {
      case FieldReading::Number:
        stats.take(value, row.time);
        break;
      case FieldReading::Silent:
        ++stats.silent;
        break;
      case FieldReading::Unheard:
        ++stats.unheard;
        break;
    }
  }
}

// Empties the tally as it hands the counts out, so rebuildOnce can use the same one for file after
// file.
std::vector<HourlyStats> HourlyTally::release() {
  std::vector<HourlyStats> released;
  released.reserve(hours_.size());
  for (auto& [key, stats] : hours_) {
    const auto& [hour, concentrator, point] = key;
    stats.label = labelText(concentrator, point + 1);
    stats.hour = hour;
    released.push_back(std::move(stats));
  }
  hours_.clear();
  return released;
}

struct HourlyRecords::Connection : SqliteConnection {
  sqlite3_stmt* merge = nullptr;
  sqlite3_stmt* held = nullptr;
  sqlite3_stmt* marks = nullptr;
  sqlite3_stmt* forgetMarks = nullptr;
  sqlite3_stmt* addMark = nullptr;
  sqlite3_stmt* forgetHour = nullptr;
  sqlite3_stmt* readPoint = nullptr;
  sqlite3_stmt* readAll = nullptr;
  sqlite3_stmt* everBuilt = nullptr;
  sqlite3_stmt* markBuilt = nullptr;

  int prepareAll() {
    return prepareEach({
        {kMerge, &merge},
        {"SELECT 1 FROM hourly WHERE label = ?1 AND hour = ?2", &held},
        {"SELECT volume, file, taken FROM counted", &marks},
        {"DELETE FROM counted", &forgetMarks},
        {"INSERT INTO counted(volume, file, taken) VALUES(?1, ?2, ?3)", &addMark},
        {"DELETE FROM hourly WHERE hour = ?1", &forgetHour},
        {"SELECT count(*) FROM built", &everBuilt},
        {"INSERT OR REPLACE INTO built(one, at) VALUES(1, strftime('%s', 'now'))", &markBuilt},
        {kReadPoint, &readPoint},
        {"SELECT label, hour, readings, minimum, maximum, total, maximum_at, silent, unheard FROM hourly "
         "WHERE hour >= ?2 AND hour < ?3 ORDER BY hour, label",
         &readAll},
    });
  }
};

HourlyRecords::HourlyRecords(std::filesystem::path directory) : directory_(std::move(directory)) {}

HourlyRecords::~HourlyRecords() = default;

// A damaged database is moved aside and replaced by a new one, at most once per call; other errors
// leave the file where it is. The new one has no row in `built`, so openFile sets needsRebuild_.
// On failure connection_ is left empty.
std::error_code HourlyRecords::open() {
  std::error_code error = openFile();
  if (isDatabaseDamage(error)) {
    if ((error = moveAside())) return error;
    movedAside_ = true;
    error = openFile();
  }
  if (error) connection_.reset();
  return error;
}

std::error_code HourlyRecords::openFile() {
  connection_ = std::make_unique<Connection>();
  int code = connection_->open(path());
  if (code == SQLITE_OK) code = connection_->check();
  if (code == SQLITE_OK) code = connection_->exec(kSchema);
  if (code == SQLITE_OK) code = connection_->prepareAll();
  // count(*) gives one row even for an empty table, so SQLITE_ROW is the success here and is
  // turned back into SQLITE_OK below.
  if (code == SQLITE_OK) code = sqlite3_step(connection_->everBuilt);
  if (code == SQLITE_ROW) {
    needsRebuild_ = sqlite3_column_int64(connection_->everBuilt, 0) == 0;
    code = SQLITE_OK;
  }
  sqlite3_reset(connection_->everBuilt);
  return code == SQLITE_OK ? std::error_code{} : connection_->error(code);
}

std::error_code HourlyRecords::moveAside() {
  connection_.reset();
  return moveDatabaseAside(path(), directory_ / kDamagedName);
}

// `code` ends as SQLITE_DONE if all marks were read. With another value the list may be cut short,
// and going by it would count rows twice.
std::vector<HistoryMark> HourlyRecords::readMarks(int& code) {
  std::vector<HistoryMark> marks;
  sqlite3_stmt* const statement = connection_->marks;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW)
    marks.push_back({{static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0)),
                      static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1))},
                     static_cast<std::uint64_t>(sqlite3_column_int64(statement, 2))});
  sqlite3_reset(statement);
  return marks;
}

int HourlyRecords::store(std::span<const HourlyStats> hours) {
  for (const HourlyStats& stats : hours)
    if (const int code = storeOne(connection_->merge, stats); code != SQLITE_DONE) return code;
  return SQLITE_DONE;
}

int HourlyRecords::storeOne(sqlite3_stmt* statement, const HourlyStats& stats) {
  // The first 11 characters are the day's 8 digits, the dash and the hour's 2. The string is bound
  // by pointer, so it has to live until the step.
  const std::string localHour = historyTime(static_cast<std::time_t>(stats.hour)).substr(0, 11);
  sqlite3_bind_text(statement, 1, stats.label.c_str(), static_cast<int>(stats.label.size()), SQLITE_STATIC);
  sqlite3_bind_int64(statement, 2, stats.hour);
  sqlite3_bind_text(statement, 3, localHour.c_str(), static_cast<int>(localHour.size()), SQLITE_STATIC);
  sqlite3_bind_int64(statement, 4, stats.readings);
  if (stats.readings > 0) {
    sqlite3_bind_double(statement, 5, stats.minimum);
    sqlite3_bind_double(statement, 6, stats.maximum);
    sqlite3_bind_int64(statement, 8, stats.maximumAt);
  } else {
    // Parameters 5, 6 and 8 are the extremes and the maximum's time. The total's column is NOT
    // NULL, so it is bound either way.
    for (const int unset : {5, 6, 8}) sqlite3_bind_null(statement, unset);
  }
  sqlite3_bind_double(statement, 7, stats.total);
  sqlite3_bind_int64(statement, 9, stats.silent);
  sqlite3_bind_int64(statement, 10, stats.unheard);
  const int code = SqliteConnection::stepOnce(statement);
  sqlite3_clear_bindings(statement);
  return code;
}

// Puts a rebuild's counts in place of the old ones, batch by batch. `rebuilt` carries over what
// was decided in earlier batches, since one hour may be spread over two files: with 25 readings in
// one and 35 in the next, the hour is cleared once and then merged to 60.
int HourlyRecords::storeAfresh(std::span<const HourlyStats> hours, Rebuilt& rebuilt) {
  if (!rebuilt.firstHour && !hours.empty()) rebuilt.firstHour = hours.front().hour;
  for (const HourlyStats& stats : hours) {
    // The files' first hour may have begun in a file no longer kept (an archive past its retention):
    // the count the records hold of it stays, where they hold one.
    if (stats.hour == rebuilt.firstHour) {
      // Looked up once per label and remembered: in a later batch the row found could be the one
      // this rebuild has just stored, and the rest of the hour would be skipped.
      auto [kept, first] = rebuilt.firstHourKept.try_emplace(stats.label, false);
      if (first) {
        sqlite3_bind_text(connection_->held, 1, stats.label.c_str(), static_cast<int>(stats.label.size()), SQLITE_STATIC);
        sqlite3_bind_int64(connection_->held, 2, stats.hour);
        const int code = sqlite3_step(connection_->held);
        sqlite3_reset(connection_->held);
        if (code != SQLITE_ROW && code != SQLITE_DONE) return code;
        kept->second = code == SQLITE_ROW;
      }
      // With 60 readings on record and only the last 20 still in files, the 60 stay, neither cut
      // to 20 nor grown to 80.
      if (kept->second) continue;
    } else if (rebuilt.cleared.insert(stats.hour).second) {
      // An hour's old counts go before its first new ones; hours no file holds any more keep theirs.
      sqlite3_bind_int64(connection_->forgetHour, 1, stats.hour);
      if (const int code = SqliteConnection::stepOnce(connection_->forgetHour); code != SQLITE_DONE) return code;
    }
    if (const int code = storeOne(connection_->merge, stats); code != SQLITE_DONE) return code;
  }
  return SQLITE_DONE;
}

// Must share a transaction with the counts: marks alone would skip rows, counts alone would have
// them counted twice.
int HourlyRecords::storeMarks(const std::vector<HistoryMark>& marks) {
  int code = SqliteConnection::stepOnce(connection_->forgetMarks);
  for (const HistoryMark& mark : marks) {
    if (code != SQLITE_DONE) return code;
    sqlite3_stmt* const add = connection_->addMark;
    // SQLite's integers are signed, so a value with its top bit set is stored as a negative
    // number; readMarks casts it back to the same value.
    sqlite3_bind_int64(add, 1, static_cast<sqlite3_int64>(mark.identity.volume));
    sqlite3_bind_int64(add, 2, static_cast<sqlite3_int64>(mark.identity.index));
    sqlite3_bind_int64(add, 3, static_cast<sqlite3_int64>(mark.taken));
    code = SqliteConnection::stepOnce(add);
  }
  return code;
}

// An hour may be taken in parts: 30 readings stored by one call and 30 by the next merge into 60.
std::error_code HourlyRecords::catchUp(HistoryLayout current) {
  return connection_->transaction([&] {
    int code = SQLITE_OK;
    const std::vector<HistoryMark> marks = readMarks(code);
    if (code != SQLITE_DONE) return code;
    HourlyTally tally;
    LaidOutRows rows(readLayoutRecord(directory_), current, [&](const LaidOutRow& row) { tally.take(row); });
    const std::vector<HistoryMark> taken = readLaidOutRows(directory_, marks, rows);
    code = store(tally.release());
    return code == SQLITE_DONE ? storeMarks(taken) : code;
  });
}

std::error_code HourlyRecords::rebuild(HistoryLayout current, const Progress& progress) {
  // The archive's thread may compress a file it lists away meanwhile, at a start-up or a roll-over:
  // the count starts again with the files as they are then.
  constexpr int kMostAttempts = 5;
  std::error_code error;
  for (int attempt = 1; attempt <= kMostAttempts; ++attempt) {
    error = rebuildOnce(current, progress);
    // Only a file that has vanished is worth another attempt; success, a stop and other errors end
    // the loop, and after the last attempt the error is returned.
    if (error != std::errc::no_such_file_or_directory) break;
  }
  if (!error) needsRebuild_ = false;
  // 1.0 is told only here, after the transaction: with 3 archived files rebuildOnce tells 0.25,
  // 0.5 and 0.75.
  if (!error && progress) progress(1.0);
  return error;
}

std::error_code HourlyRecords::rebuildOnce(HistoryLayout current, const Progress& progress) {
  const std::vector<std::filesystem::path> archived = archivedFiles(directory_ / HistoryArchive::kFolderName);
  std::error_code readError;  // or the stop, which SQLite's result cannot tell
  Rebuilt rebuilt;
  const std::error_code error = connection_->transaction([&] {
    int code = SQLITE_DONE;
    HourlyTally tally;
    LaidOutRows rows(readLayoutRecord(directory_), current, [&](const LaidOutRow& row) { tally.take(row); });
    // The archive's files each at once, counted as the share of the work: the live files are the
    // smaller part of a long archive.
    const double steps = static_cast<double>(archived.size() + 1);
    for (std::size_t i = 0; i < archived.size() && code == SQLITE_DONE; ++i) {
      std::string bytes;
      // SQLITE_ABORT only makes the transaction fail; the reason stays in readError, which is
      // returned in its place.
      if ((readError = readArchivedFile(archived[i], bytes))) return SQLITE_ABORT;
      rows.takeAll(bytes);
      code = storeAfresh(tally.release(), rebuilt);
      if (progress && !progress(static_cast<double>(i + 1) / steps)) {
        readError = std::make_error_code(std::errc::operation_canceled);
        return SQLITE_ABORT;
      }
    }
    if (code != SQLITE_DONE) return code;
    // No marks are given, so the live files are read from their start; the marks that come back
    // let the next catchUp go on from there.
    const std::vector<HistoryMark> taken = readLaidOutRows(directory_, {}, rows);
    code = storeAfresh(tally.release(), rebuilt);
    if (code == SQLITE_DONE) code = storeMarks(taken);
    // Written last and in the same transaction, so `built` gets its row only together with a full
    // count.
    return code == SQLITE_DONE ? SqliteConnection::stepOnce(connection_->markBuilt) : code;
  });
  return readError ? readError : error;
}

std::vector<HourlyStats> HourlyRecords::read(const std::string& label, std::int64_t from, std::int64_t to) {
  sqlite3_stmt* const statement = label.empty() ? connection_->readAll : connection_->readPoint;
  bindRange(statement, label, from, to);
  return statsOf(statement);
}

namespace {

// Runs `use` on `sql` prepared on `directory`'s records.db opened to read only; not where it cannot.
template <typename Use>
void readOnly(const std::filesystem::path& directory, const char* sql, Use use) {
  // Both start null so that the clean-up below can run whatever failed: finalizing or closing null
  // does nothing.
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  const auto path = (directory / HourlyRecords::kFileName).u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(path.c_str()), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK)
    use(statement);
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
}

}  // namespace

// Gives an empty list where the database cannot be opened. In WAL mode this can read while
// HourlyRecords writes, and sees only what has been committed.
std::vector<HourlyStats> readHourlyRecords(const std::filesystem::path& directory, const std::string& label,
                                           std::int64_t from, std::int64_t to) {
  std::vector<HourlyStats> hours;
  readOnly(directory, kReadPoint, [&](sqlite3_stmt* statement) {
    bindRange(statement, label, from, to);
    hours = statsOf(statement);
  });
  return hours;
}

std::optional<std::int64_t> firstRecordedHour(const std::filesystem::path& directory, const std::string& label) {
  std::optional<std::int64_t> first;
  readOnly(directory, "SELECT min(hour) FROM hourly WHERE label = ?1", [&](sqlite3_stmt* statement) {
    sqlite3_bind_text(statement, 1, label.c_str(), static_cast<int>(label.size()), SQLITE_STATIC);
    // min() gives one row even where the label has no records, and its value is then NULL; the
    // type check tells that from an hour of 0.
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL)
      first = sqlite3_column_int64(statement, 0);
  });
  return first;
}

}  // namespace velmora
