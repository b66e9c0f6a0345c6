#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/file_io.h"

namespace velmora {

// One point's readings over time, oldest first; NaN where the point had no reading (silent, not
// heard), so a chart draws a gap there and never a zero.
struct HistorySeries {
  std::vector<std::int64_t> times;  // seconds since the epoch, from the rows' local times
  std::vector<float> values;
};

// The series of each of `points` (indexes from 0) from History-old.csv, then History.csv, in
// `directory`. A row that does not have a point's column gives no sample for it; a last line without
// its line end is still being written and is left for a later read.
std::vector<HistorySeries> readHistory(const std::filesystem::path& directory, std::span<const int> points);

// Reads the history files while they are written: the first call gives what readHistory gives, each
// later one only the rows completed since, also when History.csv has rolled over in between.
class HistoryFollower {
 public:
  HistoryFollower(std::filesystem::path directory, std::vector<int> points);

  std::vector<HistorySeries> readNew();

 private:
  // How far a file has been taken. A file is known by its identity, which the roll-over's rename
  // keeps, so the rest of a History.csv that became History-old.csv is still found.
  struct Mark {
    FileIdentity identity;
    std::uint64_t taken = 0;  // up to the end of the last complete line
  };

  std::filesystem::path directory_;
  std::vector<int> points_;
  std::vector<Mark> marks_;
};

}  // namespace velmora
