/*
 * Converts between a value's index, its place on the line and its History.csv column, and writes
 * and reads the layout record. layoutRecordRow and changeOf are counterparts: a change in the form
 * of one must be matched in the other, or readLayoutRecord silently passes the rows over.
 */
#include "records/history_layout.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

#include "platform/clock_text.h"

namespace velmora {
namespace {

// A whole field as a count, or none.
std::optional<int> countOf(std::string_view field) {
  // The number must fill the whole field: "18" passes, while "18x", "-1" and an empty field give
  // none.
  int count = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), count);
  if (error != std::errc{} || end != field.data() + field.size() || count < 0) return std::nullopt;
  return count;
}

std::optional<LayoutChange> changeOf(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto stamp = parseHistoryTime(line);
  // The length is tested before the character after the stamp is read.
  if (!stamp || line.size() <= kHistoryTimeLength || line[kHistoryTimeLength] != ',') return std::nullopt;
  const auto from = momentOf(*stamp);
  const std::string_view counts = line.substr(kHistoryTimeLength + 1);
  const auto comma = counts.find(',');
  if (!from || comma == std::string_view::npos) return std::nullopt;
  const auto concentrators = countOf(counts.substr(0, comma));
  // Takes everything after the first comma, so a third count, as in "4,18,2", makes the line no
  // change.
  const auto points = countOf(counts.substr(comma + 1));
  if (!concentrators || !points) return std::nullopt;
  return LayoutChange{*from, {*concentrators, *points}};
}

}  // namespace

LinePoint linePointOf(int index, int pointCount) {
  // Keeps the division from being by zero. With 18 points, index 20 is concentrator 2, point 2;
  // columnOf leads back to column 20.
  const int count = std::max(pointCount, 1);
  return {index / count + 1, index % count};
}

std::optional<std::size_t> HistoryLayout::columnOf(LinePoint point) const {
  if (point.concentrator < 1 || point.concentrator > concentrators || point.point < 0 || point.point >= points)
    return std::nullopt;
  const auto column = static_cast<std::size_t>((point.concentrator - 1) * points + point.point);
  // 20 concentrators of 18 points make 360, whose low byte is 104: concentrator 7, point 0 would
  // be column 108, which such a row does not hold.
  if (column >= width()) return std::nullopt;
  return column;
}

std::string layoutRecordHeader() { return "From,Concentrators,Points\r\n"; }

std::string layoutRecordRow(const LayoutChange& change) {
  return historyTime(change.from) + ',' + std::to_string(change.layout.concentrators) + ',' +
         std::to_string(change.layout.points) + "\r\n";
}

std::vector<LayoutChange> readLayoutRecord(const std::filesystem::path& directory) {
  std::vector<LayoutChange> changes;
  std::ifstream record(directory / kLayoutRecordFile, std::ios::binary);
  std::string line;
  // A last line without its LF may still be being written.
  while (std::getline(record, line) && !record.eof())
    if (const auto change = changeOf(line)) changes.push_back(*change);
  // A clock set back may have written them out of order; rows are looked up by time.
  std::ranges::stable_sort(changes, {}, &LayoutChange::from);
  return changes;
}

}  // namespace velmora
