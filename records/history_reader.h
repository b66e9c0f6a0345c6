#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/clock_text.h"
#include "platform/file_io.h"
#include "records/history_layout.h"

namespace velmora {

// One point's readings over time, oldest first; NaN where the point had no reading (silent, not
// heard), so a chart draws a gap there and never a zero.
struct HistorySeries {
  std::vector<std::int64_t> times;  // seconds since the epoch, from the rows' local times
  std::vector<float> values;
};

// The series of each of `points` (indexes from 0) from History-old.csv, then History.csv, in
// `directory`, by column whatever layout a row was written in. A row that does not have a point's
// column gives no sample for it; a last line without its line end is still being written and is
// left for a later read.
std::vector<HistorySeries> readHistory(const std::filesystem::path& directory, std::span<const int> points);

// Where rows cannot be told apart for certain: from the first such row's time to the last's.
struct HistoryStretch {
  std::int64_t from = 0, to = 0;  // seconds since the epoch

  bool operator==(const HistoryStretch&) const = default;
};

struct PointHistory {
  std::vector<HistorySeries> series;     // of each point asked for
  std::vector<HistoryStretch> unmapped;  // oldest first
};

// The series of each of `points` from History-old.csv, then History.csv, in `directory`, each row
// taken by the layout History-layout.csv says it was written in. Rows older than the record's first
// change hold their file's header's layout, taken to be the record's first layout, or `current`
// where there is no record, when the widths agree. A row whose width its layout does not have, or
// that two layouts could have written in the second of a change, is nobody's for certain: NaN for
// every point, and counted into `unmapped`. A point its row's layout does not have is NaN too.
PointHistory readPointHistory(const std::filesystem::path& directory, std::span<const LinePoint> points,
                              HistoryLayout current);

// How far a history file has been taken. A file is known by its identity, which the roll-over's
// rename keeps, so the rest of a History.csv that became History-old.csv is still found.
struct HistoryMark {
  FileIdentity identity;
  std::uint64_t taken = 0;  // up to the end of the last complete line
};

// Local time to epoch seconds. Converting is slow and rows come in order, so the epoch of a stamp's
// hour is kept until the hour changes: clocks move for daylight saving at the start of an hour, in all
// but a few zones.
class LocalHourClock {
 public:
  std::optional<std::int64_t> epoch(const LocalTime& stamp);

 private:
  std::int64_t hour_ = -1;
  std::optional<std::int64_t> hourEpoch_;
};

// A row of the history with the layout that wrote it.
struct LaidOutRow {
  std::int64_t time;       // seconds since the epoch
  std::int64_t hourStart;  // of the row's local hour
  std::optional<HistoryLayout> layout;         // none where the row is nobody's for certain
  std::span<const std::string_view> fields;    // the values' texts, by column
};

// Places each row of history files by the layout History-layout.csv says wrote it, as
// readPointHistory does, and hands it to a sink. Lines come without their LF, each file's from its
// start, its header included.
class LaidOutRows {
 public:
  using Sink = std::function<void(const LaidOutRow&)>;

  LaidOutRows(std::vector<LayoutChange> changes, HistoryLayout current, Sink sink);

  void startFile() { headerWidth_.reset(); }
  void take(std::string_view line);
  // A whole file's bytes: its complete lines.
  void takeAll(std::string_view bytes);

 private:
  // The layout that wrote rows at a moment, and how many values its rows have.
  struct Candidate {
    std::optional<HistoryLayout> layout;  // none where the header's layout is not known
    std::size_t width;
  };

  // `rest` is what follows the stamp: a comma before each field.
  void splitFields(std::string_view rest);
  // The layout in force after `changeCount` changes; before the first, the file's header's.
  Candidate candidate(std::size_t changeCount) const;
  std::optional<HistoryLayout> layoutOf(std::int64_t time, std::size_t width) const;

  std::vector<LayoutChange> changes_;
  HistoryLayout assumed_;
  Sink sink_;
  std::optional<std::size_t> headerWidth_;
  std::vector<std::string_view> fields_;
  LocalHourClock clock_;
};

// Hands the lines of History-old.csv, then History.csv, in `directory` to `rows`, each from where
// `marks` say it was taken to; returns how far each has been taken now.
std::vector<HistoryMark> readLaidOutRows(const std::filesystem::path& directory, const std::vector<HistoryMark>& marks,
                                         LaidOutRows& rows);

// Reads the history files while they are written: the first call gives what readHistory gives, each
// later one only the rows completed since, also when History.csv has rolled over in between.
class HistoryFollower {
 public:
  HistoryFollower(std::filesystem::path directory, std::vector<int> points);

  std::vector<HistorySeries> readNew();

 private:
  std::filesystem::path directory_;
  std::vector<int> points_;
  std::vector<HistoryMark> marks_;
};

}  // namespace velmora
