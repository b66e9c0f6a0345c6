#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// A point by where it sits on the line, which stays the same sensor whatever the layout: the
// concentrator's address (from 1) and its place in that concentrator's reply (from 0).
struct LinePoint {
  int concentrator = 0;
  int point = 0;

  bool operator==(const LinePoint&) const = default;
};

// The point at `index` (from 0, as the grid and History.csv's columns count) of a line with
// `pointCount` points per concentrator; a count below 1 counts as 1.
LinePoint linePointOf(int index, int pointCount);

// The layout a History.csv row was written in: how many concentrators, how many points each.
struct HistoryLayout {
  int concentrators = 0;
  int points = 0;

  // Values in a row of this layout: the low byte of the count, as rows have always been written.
  std::size_t width() const { return static_cast<std::uint8_t>(concentrators * points); }
  // The column (from 0, after the time) that holds `point` in this layout; none where it has no such point.
  std::optional<std::size_t> columnOf(LinePoint point) const;

  bool operator==(const HistoryLayout&) const = default;
};

// History.csv keeps the header of its first row when the layout changes, so rows of several
// layouts mix in it. History-layout.csv, beside it, says from which second each layout held: one
// line per change, written before the first row of the new layout, covering History-old.csv and
// History.csv alike. Rows older than its first line hold the layout of their file's header.
inline constexpr const char* kLayoutRecordFile = "History-layout.csv";

struct LayoutChange {
  std::time_t from = 0;  // the time of the first row written in `layout`
  HistoryLayout layout;
};

// "From,Concentrators,Points" and "YYYYMMDD-HH:MM:SS,c,p" in local time, each with CR LF.
std::string layoutRecordHeader();
std::string layoutRecordRow(const LayoutChange& change);

// The changes `directory`'s record holds, oldest first; none where there is no record. A line that
// is not a change (the header, a line cut short) is passed over.
std::vector<LayoutChange> readLayoutRecord(const std::filesystem::path& directory);

}  // namespace velmora
