#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "records/history_reader.h"

struct sqlite3_stmt;

namespace velmora {

// One point's readings over one local hour.
struct HourlyStats {
  std::string label;           // "温度R<concentrator>-<point>"
  std::int64_t hour = 0;       // the hour's start, seconds since the epoch
  std::uint32_t readings = 0;  // with a number
  double minimum = 0, maximum = 0, total = 0;  // of the readings; minimum and maximum hold floats
  std::int64_t maximumAt = 0;                  // the first reading of the maximum, seconds since the epoch
  std::uint32_t silent = 0;                    // the concentrator reported the sensor silent
  std::uint32_t unheard = 0;                   // no number: the concentrator not heard, or no number sent

  double mean() const { return readings ? total / readings : 0; }
  void take(float value, std::int64_t time);

  bool operator==(const HourlyStats&) const = default;
};

// What a field of a History.csv row holds. A silent sensor's four bytes FF FF FF FF are a NaN with its
// sign set, which rows carry as "-nan"; the NaN of a concentrator not heard has no sign.
enum class FieldReading { Number, Silent, Unheard };
FieldReading readingOf(std::string_view field, float& value);

// Counts rows into hourly statistics, each reading credited to the point its row's layout gives that
// column, never by column alone; a row that is nobody's for certain counts for no point.
class HourlyTally {
 public:
  void take(const LaidOutRow& row);
  bool empty() const { return hours_.empty(); }
  // The statistics counted so far, by label and hour, and forgets them.
  std::vector<HourlyStats> release();

 private:
  using Key = std::tuple<std::int64_t, int, int>;  // hour, concentrator, point
  std::map<Key, HourlyStats> hours_;
};

// The statistics of `label` from hour `from` up to, not including, hour `to`, oldest first, from
// `directory`'s records.db, opened to read only: for views, which neither check nor lock the file.
// None where there is no records.db or it cannot be read.
std::vector<HourlyStats> readHourlyRecords(const std::filesystem::path& directory, const std::string& label,
                                           std::int64_t from, std::int64_t to);

// The start of the first hour `directory`'s records.db holds of `label`, read likewise; none where it
// holds none.
std::optional<std::int64_t> firstRecordedHour(const std::filesystem::path& directory, const std::string& label);

// records.db beside History.csv: the hourly statistics of every point, and how far each history file
// has been counted, changed together in one transaction so that no row is counted twice or lost at a
// stop. Several processes may share it (the window, velmorad, a rebuild): each counts under SQLite's
// write lock. One thread at a time per object.
class HourlyRecords {
 public:
  static constexpr const char* kFileName = "records.db";
  static constexpr const char* kDamagedName = "records-damaged.db";

  explicit HourlyRecords(std::filesystem::path directory);
  ~HourlyRecords();
  HourlyRecords(const HourlyRecords&) = delete;
  HourlyRecords& operator=(const HourlyRecords&) = delete;

  // Opens records.db, made where missing. A file that is no database or fails SQLite's check is moved
  // aside as records-damaged.db and a new one started. needsRebuild() then says whether it has never
  // counted anything: made now, or moved aside. Errors are returned; until it succeeds nothing else
  // may be called.
  std::error_code open();
  bool needsRebuild() const { return needsRebuild_; }
  // The file open() found damaged, now records-damaged.db.
  bool movedAside() const { return movedAside_; }
  std::filesystem::path path() const { return directory_ / kFileName; }

  // Counts the rows written since the last count into the statistics, with `current` the layout of
  // rows older than any record of layout changes.
  std::error_code catchUp(HistoryLayout current);
  // Counts everything again: the archive, History-old.csv and History.csv. `progress` is told the
  // share done, 0 to 1, after each file, and stops the rebuild by returning false (operation_canceled).
  // The records hold their old counts until the new ones are committed, and keep those of hours that
  // no file holds any more, such as an archive's past its retention, and of the oldest file's first
  // hour, which may have begun in such a file.
  using Progress = std::function<bool(double share)>;
  std::error_code rebuild(HistoryLayout current, const Progress& progress = {});

  // The statistics of `label` from hour `from` up to, not including, hour `to`, oldest first; of every
  // point where `label` is empty, by hour and label.
  std::vector<HourlyStats> read(const std::string& label, std::int64_t from, std::int64_t to);

 private:
  struct Connection;

  std::error_code openFile();
  std::error_code moveAside();
  std::error_code rebuildOnce(HistoryLayout current, const Progress& progress);
  std::vector<HistoryMark> readMarks(int& code);
  // What a rebuild has done so far.
  struct Rebuilt {
    std::optional<std::int64_t> firstHour;    // of the oldest file
    std::map<std::string, bool> firstHourKept;  // by label: the records held a count of it before
    std::set<std::int64_t> cleared;           // hours whose old counts are gone
  };

  int store(std::span<const HourlyStats> hours);
  int storeOne(sqlite3_stmt* statement, const HourlyStats& stats);
  int storeAfresh(std::span<const HourlyStats> hours, Rebuilt& rebuilt);
  int storeMarks(const std::vector<HistoryMark>& marks);

  std::filesystem::path directory_;
  std::unique_ptr<Connection> connection_;
  bool needsRebuild_ = false;
  bool movedAside_ = false;
};

}  // namespace velmora
