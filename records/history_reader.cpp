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

// Local time to epoch seconds. Converting is slow and rows come in order, so the epoch of a stamp's
// hour is kept until the hour changes: clocks move for daylight saving at the start of an hour, in all
// but a few zones.
class LocalClock {
 public:
  std::optional<std::int64_t> epoch(const LocalTime& stamp) {
    const std::int64_t hour = ((std::int64_t{stamp.year} * 100 + stamp.month) * 100 + stamp.day) * 100 + stamp.hour;
    if (hour != hour_) {
      hour_ = hour;
      hourEpoch_ = momentOf({stamp.year, stamp.month, stamp.day, stamp.hour, 0, 0});
    }
    if (!hourEpoch_) return std::nullopt;
    return *hourEpoch_ + stamp.minute * 60 + stamp.second;
  }

 private:
  std::int64_t hour_ = -1;
  std::optional<std::int64_t> hourEpoch_;
};

// A field that is not wholly a number is no reading, like a silent sensor's "nan".
float parseValue(const char* begin, const char* end) {
  float value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  return error == std::errc{} && stop == end ? value : std::numeric_limits<float>::quiet_NaN();
}

// Takes the wanted columns of each row into their series.
class RowReader {
 public:
  explicit RowReader(std::span<const int> points) : series_(points.size()) {
    for (std::size_t i = 0; i < points.size(); ++i)
      if (points[i] >= 0) wanted_.push_back({points[i] + 1, i});
    std::ranges::sort(wanted_, {}, &Wanted::column);
  }

  // A line without its LF; one that does not start with a time stamp is not a row.
  void take(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto stamp = parseHistoryTime(line);
    if (!stamp || (line.size() > kHistoryTimeLength && line[kHistoryTimeLength] != ',')) return;
    const auto time = clock_.epoch(*stamp);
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
  LocalClock clock_;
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
std::uint64_t readLines(const HeldFile& history, std::uint64_t offset, RowReader& rows) {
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

}  // namespace

std::vector<HistorySeries> readHistory(const std::filesystem::path& directory, std::span<const int> points) {
  return HistoryFollower(directory, {points.begin(), points.end()}).readNew();
}

HistoryFollower::HistoryFollower(std::filesystem::path directory, std::vector<int> points)
    : directory_(std::move(directory)), points_(std::move(points)) {}

std::vector<HistorySeries> HistoryFollower::readNew() {
  // History.csv first: should it roll over before History-old.csv is opened, both are the same
  // file, which is then read once.
  const HeldFile current(directory_ / "History.csv");
  const HeldFile old(directory_ / "History-old.csv");
  RowReader rows(points_);
  std::vector<Mark> marks;
  for (const HeldFile* history : {&old, &current}) {
    const FileStatus& status = history->status;
    if (!history->file.isOpen() ||
        (history == &old && current.file.isOpen() && status.identity == current.status.identity))
      continue;
    const auto known = std::ranges::find(marks_, status.identity, &Mark::identity);
    // A file now shorter than what was taken of it has been emptied and written again.
    const std::uint64_t start = known != marks_.end() && known->taken <= status.size ? known->taken : 0;
    marks.push_back({status.identity, readLines(*history, start, rows)});
  }
  marks_ = std::move(marks);
  return rows.release();
}

}  // namespace velmora
