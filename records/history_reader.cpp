#include "records/history_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora {
namespace {

constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
constexpr std::size_t kSmallestBlock = 4096;
constexpr std::size_t kStampLength = 17;  // YYYYMMDD-HH:MM:SS

struct Stamp {
  int year, month, day, hour, minute, second;
};

// `count` ASCII digits as a number, -1 if any byte is not one.
int digitsAt(std::string_view line, std::size_t at, std::size_t count) {
  int value = 0;
  for (const char c : line.substr(at, count)) {
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return -1;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

std::optional<Stamp> parseStamp(std::string_view line) {
  if (line.size() < kStampLength || line[8] != '-' || line[11] != ':' || line[14] != ':') return std::nullopt;
  const Stamp stamp{digitsAt(line, 0, 4), digitsAt(line, 4, 2),  digitsAt(line, 6, 2),
                    digitsAt(line, 9, 2), digitsAt(line, 12, 2), digitsAt(line, 15, 2)};
  const bool valid = stamp.year >= 0 && stamp.month >= 1 && stamp.month <= 12 && stamp.day >= 1 && stamp.day <= 31 &&
                     stamp.hour >= 0 && stamp.hour <= 23 && stamp.minute >= 0 && stamp.minute <= 59 &&
                     stamp.second >= 0 && stamp.second <= 60;  // 60: a leap second in a zone that counts them
  if (!valid) return std::nullopt;
  return stamp;
}

// Local time to epoch seconds. mktime is slow and rows come in order, so the epoch of a stamp's hour
// is kept until the hour changes: clocks move for daylight saving at the start of an hour, in all
// but a few zones. In the hour that a move back repeats, the stamps themselves cannot tell which
// of the two they are; mktime picks one.
class LocalClock {
 public:
  std::int64_t epoch(const Stamp& stamp) {
    const std::int64_t hour = ((std::int64_t{stamp.year} * 100 + stamp.month) * 100 + stamp.day) * 100 + stamp.hour;
    if (hour != hour_) {
      hour_ = hour;
      hourEpoch_ = hourStart(stamp);
    }
    return hourEpoch_ + stamp.minute * 60 + stamp.second;
  }

 private:
  static std::int64_t hourStart(const Stamp& stamp) {
    std::tm local{};
    local.tm_year = stamp.year - 1900;
    local.tm_mon = stamp.month - 1;
    local.tm_mday = stamp.day;
    local.tm_hour = stamp.hour;
    local.tm_isdst = -1;
    return std::mktime(&local);
  }

  std::int64_t hour_ = -1;
  std::int64_t hourEpoch_ = 0;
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
    const auto stamp = parseStamp(line);
    if (!stamp || (line.size() > kStampLength && line[kStampLength] != ',')) return;
    const std::int64_t time = clock_.epoch(*stamp);
    const char* const end = line.data() + line.size();
    const char* separator = line.data() + kStampLength;
    auto next = wanted_.begin();
    for (int column = 1; next != wanted_.end() && separator != end; ++column) {
      const char* const field = separator + 1;
      const auto* comma = static_cast<const char*>(std::memchr(field, ',', static_cast<std::size_t>(end - field)));
      separator = comma ? comma : end;
      if (next->column != column) continue;
      const float value = parseValue(field, separator);
      for (; next != wanted_.end() && next->column == column; ++next) {
        series_[next->series].times.push_back(time);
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
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::fstat(fd_, &info_) != 0) close();
  }
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t device() const { return info_.st_dev; }
  std::uint64_t inode() const { return info_.st_ino; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(info_.st_size); }
  bool isSameFileAs(const OpenFile& other) const { return device() == other.device() && inode() == other.inode(); }

 private:
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_;
  struct stat info_ {};
};

// Hands each complete line from `offset` on to `rows` and returns where the next read must start:
// just past the last line end. `offset` is at most the file's size; a line longer than a block
// grows the block.
std::uint64_t readLines(const OpenFile& file, std::uint64_t offset, RowReader& rows) {
  std::vector<char> block(std::clamp<std::uint64_t>(file.size() - offset, kSmallestBlock, kLargestBlock));
  std::size_t held = 0;  // the start of a line, carried over from the last block
  for (;;) {
    if (held == block.size()) block.resize(block.size() * 2);
    const ssize_t got = ::pread(file.fd(), block.data() + held, block.size() - held, static_cast<off_t>(offset + held));
    if (got <= 0) return offset;  // an error ends the read like the end does; the rest comes next time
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
  const OpenFile current(directory_ / "History.csv");
  const OpenFile old(directory_ / "History-old.csv");
  RowReader rows(points_);
  std::vector<Mark> marks;
  for (const OpenFile* file : {&old, &current}) {
    if (!file->isOpen() || (file == &old && current.isOpen() && old.isSameFileAs(current))) continue;
    const auto known = std::ranges::find_if(
        marks_, [&](const Mark& mark) { return mark.device == file->device() && mark.inode == file->inode(); });
    // A file now shorter than what was taken of it has been emptied and written again.
    const std::uint64_t start = known != marks_.end() && known->taken <= file->size() ? known->taken : 0;
    marks.push_back({file->device(), file->inode(), readLines(*file, start, rows)});
  }
  marks_ = std::move(marks);
  return rows.release();
}

}  // namespace velmora
