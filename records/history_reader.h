#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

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
