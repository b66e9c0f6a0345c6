/*
 * Turns a scan, an alarm event or an hour of statistics into a compact byte string and back. Each
 * recordOf chains its fields through a Writer; itemOf looks at the first byte and hands the
 * remainder, in a Reader, to the matching function. Nothing in the bytes names a field or a
 * version, so the order and widths in a recordOf and in its reading counterpart must change
 * together, and records already queued on disk are in the old layout. Bytes that do not fit yield
 * nothing, not a half-filled item.
 */
#include "publishing/queue_record.h"

#include <bit>
#include <cstdint>

namespace velmora {
namespace {

// A record is its kind, then its fields in a fixed order, numbers little-endian, floats as their bits.
constexpr char kScan = 'S';
constexpr char kAlarm = 'A';
constexpr char kHour = 'H';

// Each call returns the Writer itself, so a record is written as one chain. take() moves the bytes
// out and therefore comes last.
class Writer {
 public:
  explicit Writer(char kind) { bytes_.push_back(kind); }

  template <typename T>
  Writer& number(T value) {
    // Going through the unsigned type keeps the shifts well defined for negative numbers. A 16-bit
    // 300 (0x012C) becomes the bytes 2C 01, and a 32-bit -1 becomes four bytes of FF.
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    return *this;
  }
  Writer& real(float value) { return number(std::bit_cast<std::uint32_t>(value)); }
  Writer& real(double value) { return number(std::bit_cast<std::uint64_t>(value)); }
  // Short texts: a byte of length first.
  Writer& shortText(std::string_view value) {
    number(static_cast<std::uint8_t>(value.size()));
    return text(value.substr(0, 255));
  }
  // Writes no length, so only the last field of a record can use it directly; the reader takes
  // whatever is left.
  Writer& text(std::string_view value) {
    bytes_.append(value);
    return *this;
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads fields in the order they were written; once past the end it stays failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  template <typename T>
  T number() {
    using Bits = std::make_unsigned_t<T>;
    // A number cut short gives zero and consumes nothing: three bytes left for a 32-bit field set
    // failed_. Callers can thus read on and ask once at the end.
    if (bytes_.size() < sizeof(T)) {
      failed_ = true;
      return T{};
    }
    Bits bits = 0;
    // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and
    // fill the higher bits with ones.
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<Bits>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(sizeof(T));
    return static_cast<T>(bits);
  }
  float real() { return std::bit_cast<float>(number<std::uint32_t>()); }
  double realDouble() { return std::bit_cast<double>(number<std::uint64_t>()); }
  std::string shortText() {
    const std::size_t size = number<std::uint8_t>();
    if (bytes_.size() < size) failed_ = true;
    if (failed_) return {};
    std::string text(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return text;
  }
  // An enumerator no later than `last`.
  template <typename Enum>
  Enum choice(Enum last) {
    const auto value = number<std::uint8_t>();
    // The value is still returned, so the caller must check the Reader before using it.
    if (value > static_cast<std::uint8_t>(last)) failed_ = true;
    return static_cast<Enum>(value);
  }
  std::string rest() { return std::string(std::exchange(bytes_, {})); }
  bool ok() const { return !failed_; }
  // Stricter than ok(): bytes left over also mean that the record is not what its kind says.
  // Records ending in rest() need only ok().
  bool atEnd() const { return !failed_ && bytes_.empty(); }

 private:
  std::string_view bytes_;
  bool failed_ = false;
};

// All values come first, then all statuses, both by the one stored count. A scan with 72 of each
// takes 1 + 8 + 2 + 2 + 72 × 5 = 373 bytes, kind included.
std::optional<QueuedItem> scanOf(Reader& in) {
  ScanCopy scan;
  scan.time = std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(in.number<std::int64_t>()));
  scan.pointCount = in.number<std::uint16_t>();
  const std::size_t count = in.number<std::uint16_t>();
  // Checking ok() in the loop stops a wrong count, up to 65535, from filling the vector with
  // zeros.
  for (std::size_t i = 0; i < count && in.ok(); ++i) scan.values.push_back(in.real());
  // Missing is the upper bound here; a status added after it would make its records unreadable
  // until this bound moves.
  for (std::size_t i = 0; i < count && in.ok(); ++i) scan.statuses.push_back(in.choice(PointStatus::Missing));
  if (!in.atEnd()) return std::nullopt;
  return scan;
}

std::optional<QueuedItem> alarmOf(Reader& in) {
  AlarmEvent event;
  event.time = static_cast<std::time_t>(in.number<std::int64_t>());
  event.point = in.number<std::int32_t>();
  event.concentrator = in.number<std::int32_t>();
  event.condition = in.choice(AlarmCondition::Silent);
  event.value = in.real();
  // The limit's four bytes are there even without a limit, and the flag tells a limit of 0 from
  // none. Both must be read to stay in step.
  const bool hasLimit = in.number<std::uint8_t>() != 0;
  const auto limit = in.number<std::int32_t>();
  if (hasLimit) event.limit = limit;
  event.change = in.choice(AlarmChange::Acknowledged);
  event.label = in.rest();
  if (!in.ok()) return std::nullopt;
  return event;
}

std::optional<QueuedItem> hourOf(Reader& in) {
  HourCopy hour;
  hour.hour = in.number<std::int64_t>();
  hour.complete = in.number<std::uint8_t>() != 0;
  const std::size_t count = in.number<std::uint16_t>();
  for (std::size_t i = 0; i < count && in.ok(); ++i) {
    HourlyStats stats;
    stats.label = in.shortText();
    // Not stored for each point; it is copied from the head of the record.
    stats.hour = hour.hour;
    stats.readings = in.number<std::uint32_t>();
    stats.minimum = in.realDouble();
    stats.maximum = in.realDouble();
    stats.total = in.realDouble();
    stats.maximumAt = in.number<std::int64_t>();
    stats.silent = in.number<std::uint32_t>();
    stats.unheard = in.number<std::uint32_t>();
    hour.points.push_back(std::move(stats));
  }
  if (!in.atEnd()) return std::nullopt;
  return hour;
}

}  // namespace

std::string recordOf(const HourCopy& hour) {
  Writer out(kHour);
  out.number<std::int64_t>(hour.hour)
      .number<std::uint8_t>(hour.complete ? 1 : 0)
      .number(static_cast<std::uint16_t>(hour.points.size()));
  // The counts are written at the width of their own type, while hourOf reads 32 bits; widening
  // one in HourlyStats means changing hourOf too.
  for (const HourlyStats& stats : hour.points)
    out.shortText(stats.label)
        .number(stats.readings)
        .real(stats.minimum)
        .real(stats.maximum)
        .real(stats.total)
        .number<std::int64_t>(stats.maximumAt)
        .number(stats.silent)
        .number(stats.unheard);
  return out.take();
}

std::string recordOf(const ScanCopy& scan) {
  Writer out(kScan);
  out.number<std::int64_t>(scan.time.time_since_epoch().count())
      .number(static_cast<std::uint16_t>(scan.pointCount))
      .number(static_cast<std::uint16_t>(scan.values.size()));
  // The statuses must be as many as the values, since only the values' count is stored; otherwise
  // scanOf refuses the record.
  for (const float value : scan.values) out.real(value);
  for (const PointStatus status : scan.statuses) out.number(static_cast<std::uint8_t>(status));
  return out.take();
}

std::string recordOf(const AlarmEvent& event) {
  return Writer(kAlarm)
      .number<std::int64_t>(event.time)
      .number<std::int32_t>(event.point)
      .number<std::int32_t>(event.concentrator)
      .number(static_cast<std::uint8_t>(event.condition))
      .real(event.value)
      .number<std::uint8_t>(event.limit ? 1 : 0)
      .number<std::int32_t>(event.limit.value_or(0))
      .number(static_cast<std::uint8_t>(event.change))
      .text(event.label)
      .take();
}

std::optional<QueuedItem> itemOf(std::string_view record) {
  // front() and substr(1) below need at least one byte.
  if (record.empty()) return std::nullopt;
  Reader in(record.substr(1));
  switch (record.front()) {
    case kScan:
      return scanOf(in);
    case kAlarm:
      return alarmOf(in);
    case kHour:
      return hourOf(in);
    default:
      return std::nullopt;
  }
}

}  // namespace velmora
