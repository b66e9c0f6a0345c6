#include "records/history_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/clock_text.h"
#include "platform/file_io.h"

namespace velmora {
namespace {

constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
constexpr std::size_t kSmallestBlock = 4096;

// A field that is not wholly a number is no reading, like a silent sensor's "nan".
float parseValue(const char* begin, const char* end) {
  float value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  return error == std::errc{} && stop == end ? value : std::numeric_limits<float>::quiet_NaN();
}

// The time of a row, a line without its line end; none for a line that is not a row.
std::optional<std::int64_t> rowTime(std::string_view line, LocalHourClock& clock) {
  const auto stamp = parseHistoryTime(line);
  if (!stamp || (line.size() > kHistoryTimeLength && line[kHistoryTimeLength] != ',')) return std::nullopt;
  return clock.epoch(*stamp);
}

std::string_view withoutCr(std::string_view line) { return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line; }

// Takes the wanted columns of each row into their series.
class RowReader {
 public:
  explicit RowReader(std::span<const int> points) : series_(points.size()) {
    for (std::size_t i = 0; i < points.size(); ++i)
      if (points[i] >= 0) wanted_.push_back({points[i] + 1, i});
    std::ranges::sort(wanted_, {}, &Wanted::column);
  }

  void startFile() {}

  // A line without its LF; one that does not start with a time stamp is not a row.
  void take(std::string_view line) {
    line = withoutCr(line);
    const auto time = rowTime(line, clock_);
    if (!time) return;
    const char* const end = line.data() + line.size();
    const char* separator = line.data() + kHistoryTimeLength;
    auto next = wanted_.begin();
    for (int column = 1; next != wanted_.end() && separator != end; ++column) {
      const char* const field = separator + 1;
      const auto* comma = static_cast<const char*>(std::memchr(field, ',', static_cast<std::size_t>(end - field)));
      separator = comma ? comma : end;
      if (next->column != column) continue;
      const float value = parseValue(field, separator);
      for (; next != wanted_.end() && next->column == column; ++next) {
        series_[next->series].times.push_back(*time);
        series_[next->series].values.push_back(value);
      }
    }
  }

  std::vector<HistorySeries> release() { return std::move(series_); }

 private:
  struct Wanted {
    int column;  // the time is column 0
    std::size_t series;
  };

  std::vector<Wanted> wanted_;
  std::vector<HistorySeries> series_;
  LocalHourClock clock_;
};

}  // namespace

std::optional<std::int64_t> LocalHourClock::epoch(const LocalTime& stamp) {
  const std::int64_t hour = ((std::int64_t{stamp.year} * 100 + stamp.month) * 100 + stamp.day) * 100 + stamp.hour;
  if (hour != hour_) {
    hour_ = hour;
    hourEpoch_ = momentOf({stamp.year, stamp.month, stamp.day, stamp.hour, 0, 0});
  }
  if (!hourEpoch_) return std::nullopt;
  return *hourEpoch_ + stamp.minute * 60 + stamp.second;
}

LaidOutRows::LaidOutRows(std::vector<LayoutChange> changes, HistoryLayout current, Sink sink)
    : changes_(std::move(changes)), assumed_(changes_.empty() ? current : changes_.front().layout), sink_(std::move(sink)) {}

void LaidOutRows::take(std::string_view line) {
  line = withoutCr(line);
  if (line == "Time" || line.starts_with("Time,")) {
    headerWidth_ = static_cast<std::size_t>(std::ranges::count(line, ','));
    return;
  }
  const auto stamp = parseHistoryTime(line);
  if (!stamp || (line.size() > kHistoryTimeLength && line[kHistoryTimeLength] != ',')) return;
  const auto time = clock_.epoch(*stamp);
  if (!time) return;
  splitFields(line.substr(kHistoryTimeLength));
  sink_({*time, *time - stamp->minute * 60 - stamp->second, layoutOf(*time, fields_.size()), fields_});
}

void LaidOutRows::takeAll(std::string_view bytes) {
  startFile();
  for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(lf + 1))
    take(bytes.substr(0, lf));
}

void LaidOutRows::splitFields(std::string_view rest) {
  fields_.clear();
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::size_t comma = std::min(rest.find(','), rest.size());
    fields_.push_back(rest.substr(0, comma));
    rest.remove_prefix(comma);
  }
}

LaidOutRows::Candidate LaidOutRows::candidate(std::size_t changeCount) const {
  if (changeCount > 0) return {changes_[changeCount - 1].layout, changes_[changeCount - 1].layout.width()};
  if (!headerWidth_) return {std::nullopt, std::string_view::npos};
  return {assumed_.width() == *headerWidth_ ? std::optional(assumed_) : std::nullopt, *headerWidth_};
}

// The layout in force at `time` wrote the row if the widths agree; in the second of a change the
// layout before it may have written too, and where both could have, the row is nobody's for certain.
std::optional<HistoryLayout> LaidOutRows::layoutOf(std::int64_t time, std::size_t width) const {
  auto count = static_cast<std::size_t>(std::ranges::upper_bound(changes_, time, {}, &LayoutChange::from) -
                                        changes_.begin());
  std::optional<HistoryLayout> found;
  for (bool matched = false;; --count) {
    const Candidate writer = candidate(count);
    if (writer.width == width) {
      if (!writer.layout || (matched && found != writer.layout)) return std::nullopt;
      found = writer.layout;
      matched = true;
    }
    if (count == 0 || changes_[count - 1].from != time) return found;
  }
}

namespace {

// Takes each row's points by the layout it was written in.
class PointRows {
 public:
  PointRows(std::span<const LinePoint> points, std::vector<LayoutChange> changes, HistoryLayout current)
      : points_(points.begin(), points.end()),
        rows_(std::move(changes), current, [this](const LaidOutRow& row) { takeRow(row); }) {
    history_.series.resize(points_.size());
  }

  void startFile() { rows_.startFile(); }
  void take(std::string_view line) { rows_.take(line); }
  PointHistory release() { return std::move(history_); }

 private:
  void takeRow(const LaidOutRow& row) {
    for (std::size_t i = 0; i < points_.size(); ++i) {
      const auto column = row.layout ? row.layout->columnOf(points_[i]) : std::nullopt;
      const std::string_view field = column ? row.fields[*column] : std::string_view();
      history_.series[i].times.push_back(row.time);
      history_.series[i].values.push_back(parseValue(field.data(), field.data() + field.size()));
    }
    noteRow(row.time, row.layout.has_value());
  }

  void noteRow(std::int64_t time, bool mapped) {
    if (mapped) {
      stretchOpen_ = false;
    } else if (stretchOpen_) {
      history_.unmapped.back().to = time;
    } else {
      history_.unmapped.push_back({time, time});
      stretchOpen_ = true;
    }
  }

  std::vector<LinePoint> points_;
  LaidOutRows rows_;
  bool stretchOpen_ = false;
  PointHistory history_;
};

// A history file held open, so that it stays the same file while it is read even if it is renamed.
// Owns nothing where the file did not open.
struct HeldFile {
  explicit HeldFile(const std::filesystem::path& path) {
    std::error_code error;
    file = openToRead(path, error);
    if (file.isOpen() && statusOf(file, status)) file = FileHandle();
  }

  FileHandle file;
  FileStatus status;
};

// Hands each complete line from `offset` on to `rows` and returns where the next read must start:
// just past the last line end. `offset` is at most the file's size; a line longer than a block
// grows the block.
template <typename Rows>
std::uint64_t readLines(const HeldFile& history, std::uint64_t offset, Rows& rows) {
  std::vector<char> block(std::clamp<std::uint64_t>(history.status.size - offset, kSmallestBlock, kLargestBlock));
  std::size_t held = 0;  // the start of a line, carried over from the last block
  for (;;) {
    if (held == block.size()) block.resize(block.size() * 2);
    const std::size_t got = readAt(history.file, offset + held, std::span(block).subspan(held));
    if (got == 0) return offset;  // an error ends the read like the end does; the rest comes next time
    const char* const end = block.data() + held + got;
    const char* line = block.data();
    while (const auto* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)))) {
      rows.take({line, lf});
      line = lf + 1;
    }
    offset += static_cast<std::uint64_t>(line - block.data());
    held = static_cast<std::size_t>(end - line);
    std::memmove(block.data(), line, held);
  }
}

// Hands the lines of History-old.csv, then History.csv, to `rows`, each from where `marks` say it
// was taken to; returns how far each has been taken now.
template <typename Rows>
std::vector<HistoryMark> readFiles(const std::filesystem::path& directory, const std::vector<HistoryMark>& marks,
                                   Rows& rows) {
  // History.csv first: should it roll over before History-old.csv is opened, both are the same
  // file, which is then read once.
  const HeldFile current(directory / "History.csv");
  const HeldFile old(directory / "History-old.csv");
  std::vector<HistoryMark> taken;
  for (const HeldFile* history : {&old, &current}) {
    const FileStatus& status = history->status;
    if (!history->file.isOpen() ||
        (history == &old && current.file.isOpen() && status.identity == current.status.identity))
      continue;
    const auto known = std::ranges::find(marks, status.identity, &HistoryMark::identity);
    // A file now shorter than what was taken of it has been emptied and written again.
    const std::uint64_t start = known != marks.end() && known->taken <= status.size ? known->taken : 0;
    rows.startFile();
    taken.push_back({status.identity, readLines(*history, start, rows)});
  }
  return taken;
}

}  // namespace

std::vector<HistoryMark> readLaidOutRows(const std::filesystem::path& directory, const std::vector<HistoryMark>& marks,
                                        LaidOutRows& rows) {
  return readFiles(directory, marks, rows);
}

PointHistory readPointHistory(const std::filesystem::path& directory, std::span<const LinePoint> points,
                              HistoryLayout current) {
  PointRows rows(points, readLayoutRecord(directory), current);
  readFiles(directory, {}, rows);
  return rows.release();
}

std::vector<HistorySeries> readHistory(const std::filesystem::path& directory, std::span<const int> points) {
  return HistoryFollower(directory, {points.begin(), points.end()}).readNew();
}

HistoryFollower::HistoryFollower(std::filesystem::path directory, std::vector<int> points)
    : directory_(std::move(directory)), points_(std::move(points)) {}

std::vector<HistorySeries> HistoryFollower::readNew() {
  RowReader rows(points_);
  marks_ = readFiles(directory_, marks_, rows);
  return rows.release();
}

}  // namespace velmora
