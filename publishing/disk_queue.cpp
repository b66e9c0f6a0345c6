#include "publishing/disk_queue.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/file_io.h"

namespace velmora {
namespace disk_queue_detail {

// A record is its header, then its message deflated: the topic's length (4 bytes), the topic, the
// payload. The header holds the deflated length (4 bytes), the message's length before deflating (4),
// the sequence (8) and the CRC-32 of the header's other fields and the deflated bytes (4); numbers are
// little-endian.
constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kCheckedHeaderBytes = 16;
// Scans repeat their labels and keys: the fastest level already takes them to about a sixth.
constexpr int kCompressionLevel = Z_BEST_SPEED;
// Deflate cannot shrink anything further than this, so a larger length is damage.
constexpr std::uint64_t kMostDeflateRatio = 1032;
constexpr std::size_t kReadAhead = 64 * 1024;

constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::size_t kSequenceDigits = 20;  // every 64-bit number, zero-padded so that names sort
constexpr const char* kMarkFile = "delivered";

std::error_code notOpen() { return std::make_error_code(std::errc::bad_file_descriptor); }

template <typename T>
void putLittleEndian(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

template <typename T>
T getLittleEndian(const char* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

std::uint32_t crc(std::string_view bytes, std::uint32_t running = 0) {
  return static_cast<std::uint32_t>(::crc32_z(running, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

struct RecordHeader {
  std::uint32_t storedBytes;
  std::uint32_t rawBytes;
  std::uint64_t sequence;
  std::uint32_t crc;
};

RecordHeader parseHeader(const char* bytes) {
  return {getLittleEndian<std::uint32_t>(bytes), getLittleEndian<std::uint32_t>(bytes + 4),
          getLittleEndian<std::uint64_t>(bytes + 8), getLittleEndian<std::uint32_t>(bytes + 16)};
}

// One deflate state for every record: making one per record costs more than deflating a scan.
class Deflater {
 public:
  Deflater() { ready_ = ::deflateInit(&stream_, kCompressionLevel) == Z_OK; }
  ~Deflater() {
    if (ready_) ::deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::error_code deflate(std::string_view raw, std::string& stored) {
    if (!ready_ || ::deflateReset(&stream_) != Z_OK) return std::make_error_code(std::errc::not_enough_memory);
    stored.resize(::deflateBound(&stream_, raw.size()));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    stream_.avail_in = static_cast<uInt>(raw.size());
    stream_.next_out = reinterpret_cast<Bytef*>(stored.data());
    stream_.avail_out = static_cast<uInt>(stored.size());
    if (::deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::make_error_code(std::errc::not_enough_memory);
    stored.resize(stream_.total_out);
    return {};
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

std::error_code encodeRecord(std::uint64_t sequence, const QueuedMessage& message, Deflater& deflater,
                             std::string& record) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  if (message.topic.size() + message.payload.size() > kMost - 4) return std::make_error_code(std::errc::message_size);
  std::string raw;
  raw.reserve(4 + message.topic.size() + message.payload.size());
  putLittleEndian(raw, static_cast<std::uint32_t>(message.topic.size()));
  raw.append(message.topic).append(message.payload);
  std::string stored;
  if (const auto error = deflater.deflate(raw, stored)) return error;
  if (stored.size() > kMost) return std::make_error_code(std::errc::message_size);

  record.clear();
  putLittleEndian(record, static_cast<std::uint32_t>(stored.size()));
  putLittleEndian(record, static_cast<std::uint32_t>(raw.size()));
  putLittleEndian(record, sequence);
  putLittleEndian(record, crc(stored, crc(record)));
  record.append(stored);
  return {};
}

struct StoredRecord {
  std::uint64_t sequence;
  std::uint32_t rawBytes;
  std::string_view stored;  // good until the reader reads on
};

std::optional<QueuedMessage> decodeMessage(const StoredRecord& record) {
  std::string raw(record.rawBytes, '\0');
  uLongf rawLength = raw.size();
  if (::uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLength,
                   reinterpret_cast<const Bytef*>(record.stored.data()), record.stored.size()) != Z_OK ||
      rawLength != raw.size() || raw.size() < 4)
    return std::nullopt;
  const std::uint32_t topicBytes = getLittleEndian<std::uint32_t>(raw.data());
  if (topicBytes > raw.size() - 4) return std::nullopt;
  return QueuedMessage{raw.substr(4, topicBytes), raw.substr(4 + topicBytes)};
}

// Reads the records of one segment file in order, through a buffer. A record that fails its check is
// passed over by looking for the next one byte by byte: each record before it that was lost took at
// least a header's bytes, which bounds the sequence the next good one may carry, so damaged bytes are
// not mistaken for a record.
class SegmentReader {
 public:
  SegmentReader(const std::filesystem::path& path, SegmentPosition from) : position_(from) {
    file_ = openToRead(path, error_);
    FileStatus status;
    if (!error_) error_ = statusOf(file_, status);
    if (!error_) size_ = status.size;
  }

  std::error_code error() const { return error_; }
  std::uint64_t size() const { return size_; }
  // Just past the last record returned.
  SegmentPosition position() const { return position_; }

  std::optional<StoredRecord> next() {
    for (std::uint64_t offset = position_.offset; offset + kHeaderBytes <= size_; ++offset) {
      if (const auto record = recordAt(offset)) {
        position_ = {offset + kHeaderBytes + record->stored.size(), record->sequence + 1};
        return record;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<StoredRecord> recordAt(std::uint64_t offset) {
    if (!fill(offset, kHeaderBytes)) return std::nullopt;
    const char* bytes = buffer_.data() + (offset - bufferOffset_);
    const RecordHeader header = parseHeader(bytes);
    if (!plausible(header, offset) || !fill(offset, kHeaderBytes + header.storedBytes)) return std::nullopt;
    bytes = buffer_.data() + (offset - bufferOffset_);  // the fill may have moved the buffer
    const std::string_view stored(bytes + kHeaderBytes, header.storedBytes);
    if (crc(stored, crc({bytes, kCheckedHeaderBytes})) != header.crc) return std::nullopt;
    return StoredRecord{header.sequence, header.rawBytes, stored};
  }

  // Cheap tests first: while passing over damage, nearly every offset fails them before any CRC.
  bool plausible(const RecordHeader& header, std::uint64_t offset) const {
    const std::uint64_t mostLost = (offset - position_.offset) / kHeaderBytes;
    return header.sequence >= position_.nextSequence && header.sequence - position_.nextSequence <= mostLost &&
           header.storedBytes <= size_ - offset - kHeaderBytes &&
           header.rawBytes <= header.storedBytes * kMostDeflateRatio;
  }

  // Makes the buffer hold bytes offset..offset+length of the file.
  bool fill(std::uint64_t offset, std::uint64_t length) {
    if (offset >= bufferOffset_ && offset + length <= bufferOffset_ + buffer_.size()) return true;
    buffer_.resize(std::min(std::max<std::uint64_t>(length, kReadAhead), size_ - offset));
    bufferOffset_ = offset;
    buffer_.resize(readAt(file_, offset, buffer_));
    return buffer_.size() >= length;
  }

  FileHandle file_;
  std::error_code error_;
  std::uint64_t size_ = 0;
  SegmentPosition position_;
  std::string buffer_;
  std::uint64_t bufferOffset_ = 0;
};

std::optional<std::uint64_t> parseSegmentName(const std::string& name) {
  if (name.size() != kSequenceDigits + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  std::uint64_t sequence = 0;
  const char* end = name.data() + kSequenceDigits;
  const auto result = std::from_chars(name.data(), end, sequence);
  if (result.ec != std::errc{} || result.ptr != end) return std::nullopt;
  return sequence;
}

// The mark carries a CRC of its number, since a folder that takes no new file has it written in place.
std::string markText(std::uint64_t delivered) {
  const std::string number = std::to_string(delivered);
  char check[16];
  std::snprintf(check, sizeof check, " %08x\n", crc(number));
  return number + check;
}

std::optional<std::uint64_t> parseMark(const std::string& text) {
  std::uint64_t delivered = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), delivered);
  if (result.ec != std::errc{} || markText(delivered) != text) return std::nullopt;
  return delivered;
}

void addToRuns(std::vector<SequenceRun>& runs, std::uint64_t sequence) {
  if (!runs.empty() && runs.back().last + 1 == sequence) {
    runs.back().last = sequence;
  } else {
    runs.push_back({sequence, sequence});
  }
}

}  // namespace disk_queue_detail

// Two constructors rather than a default argument: Limits{} is not usable inside DiskQueue's own
// declaration, where its member initializers are not yet parsed.
DiskQueue::DiskQueue(std::filesystem::path directory) : DiskQueue(std::move(directory), Limits{}) {}

DiskQueue::DiskQueue(std::filesystem::path directory, Limits limits)
    : directory_(std::move(directory)), limits_(limits), deflater_(std::make_unique<disk_queue_detail::Deflater>()) {}

DiskQueue::~DiskQueue() = default;
DiskQueue::DiskQueue(DiskQueue&&) noexcept = default;
DiskQueue& DiskQueue::operator=(DiskQueue&&) noexcept = default;

std::filesystem::path DiskQueue::segmentPath(std::uint64_t firstSequence) const {
  std::string name = std::to_string(firstSequence);
  name.insert(0, disk_queue_detail::kSequenceDigits - name.size(), '0');
  return directory_ / name.append(disk_queue_detail::kSegmentSuffix);
}

std::error_code DiskQueue::open() {
  open_ = false;
  segments_.clear();
  newestFile_ = FileHandle();
  cursor_ = {};
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) return error;
  if ((error = checkFolderAccess(directory_)) || (error = readDeliveredMark()) || (error = findSegments()) ||
      (error = scanSegments()) || (error = removeDeliveredSegments()))
    return error;
  open_ = true;
  return {};
}

std::error_code DiskQueue::readDeliveredMark() {
  std::string text;
  const std::error_code error = readWholeFile(directory_ / disk_queue_detail::kMarkFile, text);
  if (error && error != std::errc::no_such_file_or_directory) return error;
  // A damaged mark sends again what it covered rather than lose anything.
  delivered_ = error ? 0 : disk_queue_detail::parseMark(text).value_or(0);
  nextSequence_ = delivered_ + 1;
  return {};
}

std::error_code DiskQueue::writeDeliveredMark() const {
  return replaceFile(directory_ / disk_queue_detail::kMarkFile, disk_queue_detail::markText(delivered_));
}

std::error_code DiskQueue::findSegments() {
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    if (const auto first = disk_queue_detail::parseSegmentName(it->path().filename().string())) {
      segments_.emplace(*first, Segment{});
      // A segment is named before its first record is written: its name was given out even if that
      // record was lost.
      nextSequence_ = std::max(nextSequence_, *first);
    }
  }
  return error;
}

std::error_code DiskQueue::scanSegments() {
  for (auto it = segments_.begin(); it != segments_.end();) {
    const bool newest = std::next(it) == segments_.end();
    if (const auto error = scanSegment(it->first, it->second, newest)) return error;
    const auto next = std::next(it);
    if (it->second.runs.empty()) removeSegment(it);
    it = next;
  }
  if (!segments_.empty()) nextSequence_ = std::max(nextSequence_, segments_.rbegin()->second.runs.back().last + 1);
  return {};
}

std::error_code DiskQueue::scanSegment(std::uint64_t first, Segment& segment, bool newest) {
  const std::filesystem::path path = segmentPath(first);
  disk_queue_detail::SegmentReader reader(path, {0, first});
  if (reader.error()) return reader.error();
  while (const auto record = reader.next()) disk_queue_detail::addToRuns(segment.runs, record->sequence);
  const std::uint64_t end = reader.position().offset;
  // Appends go on from the last whole record; in older segments the reader passes over what follows it.
  std::error_code error;
  if (newest && reader.size() > end) std::filesystem::resize_file(path, end, error);
  if (error) return error;
  segment.bytes = newest ? end : reader.size();
  return {};
}

std::error_code DiskQueue::push(const QueuedMessage& message) {
  if (!open_) return disk_queue_detail::notOpen();
  std::string record;
  if (const auto error = disk_queue_detail::encodeRecord(nextSequence_, message, *deflater_, record)) return error;
  if (needsNewSegment(record.size())) {
    if (const auto error = startSegment()) return error;
  }
  if (const auto error = append(record)) return error;
  ++nextSequence_;
  dropOldestBeyondCapacity();
  return {};
}

bool DiskQueue::needsNewSegment(std::uint64_t recordBytes) const {
  if (segments_.empty()) return true;
  const Segment& newest = segments_.rbegin()->second;
  // Sequences within a segment follow one another: the reader relies on it to pass over damage.
  const bool follows = !newest.runs.empty() && newest.runs.back().last + 1 == nextSequence_;
  return !follows || newest.bytes + recordBytes > limits_.segmentBytes;
}

std::error_code DiskQueue::startSegment() {
  // What went into the segment now closed would otherwise miss the next sync.
  if (const auto error = newestFile_.isOpen() ? syncData(newestFile_) : std::error_code{}) return error;
  newestFile_ = FileHandle();
  segments_.emplace(nextSequence_, Segment{});
  directoryChanged_ = true;
  return {};
}

std::error_code DiskQueue::append(const std::string& record) {
  const auto newest = std::prev(segments_.end());
  Segment& segment = newest->second;
  std::error_code error;
  if (!newestFile_.isOpen()) newestFile_ = openToWrite(segmentPath(newest->first), error);
  if (!error) error = writeAt(newestFile_, segment.bytes, record);
  if (!error) {
    segment.bytes += record.size();
    disk_queue_detail::addToRuns(segment.runs, nextSequence_);
  } else if (segment.runs.empty()) {
    removeSegment(newest);
  } else {
    // A part of the record that stays is passed over by the reader and written over by the next append.
    static_cast<void>(truncateTo(newestFile_, segment.bytes));
  }
  return error;
}

void DiskQueue::dropOldestBeyondCapacity() {
  while (segments_.size() > 1 && bytesOnDisk() > limits_.capacityBytes) {
    dropped_ += undeliveredIn(segments_.begin()->second);
    removeSegment(segments_.begin());
  }
}

void DiskQueue::removeSegment(Segments::iterator segment) {
  if (std::next(segment) == segments_.end()) newestFile_ = FileHandle();
  if (cursor_.segment == segment->first) cursor_ = {};
  // A file that stays is found again by open(), which deletes it if delivered and reads it otherwise.
  std::error_code ignored;
  std::filesystem::remove(segmentPath(segment->first), ignored);
  segments_.erase(segment);
}

std::error_code DiskQueue::markDelivered(std::uint64_t sequence) {
  if (!open_) return disk_queue_detail::notOpen();
  if (sequence >= nextSequence_) return std::make_error_code(std::errc::invalid_argument);
  if (sequence <= delivered_) return {};
  delivered_ = sequence;
  if (const auto error = writeDeliveredMark()) return error;
  return removeDeliveredSegments();
}

std::error_code DiskQueue::removeDeliveredSegments() {
  const auto wholly = [this](const auto& segment) { return segment.second.runs.back().last <= delivered_; };
  if (segments_.empty() || !wholly(*segments_.begin())) return {};
  // The new mark must be on disk before the segments go: without either, a restart would give out
  // their sequences again.
  if (const auto error = syncFolder(directory_)) return error;
  while (!segments_.empty() && wholly(*segments_.begin())) removeSegment(segments_.begin());
  return {};
}

std::error_code DiskQueue::sync() {
  if (!open_) return disk_queue_detail::notOpen();
  if (const auto error = newestFile_.isOpen() ? syncData(newestFile_) : std::error_code{}) return error;
  if (directoryChanged_) {
    if (const auto error = syncFolder(directory_)) return error;
    directoryChanged_ = false;
  }
  return {};
}

std::vector<DiskQueue::Entry> DiskQueue::read(std::uint64_t from, std::size_t count) {
  std::vector<Entry> entries;
  from = std::max(from, delivered_ + 1);
  for (auto it = segmentHolding(from); it != segments_.end() && entries.size() < count; ++it)
    readSegment(it->first, from, count, entries);
  return entries;
}

DiskQueue::Segments::iterator DiskQueue::segmentHolding(std::uint64_t sequence) {
  auto it = segments_.upper_bound(sequence);
  return it == segments_.begin() ? it : std::prev(it);
}

void DiskQueue::readSegment(std::uint64_t first, std::uint64_t from, std::size_t count, std::vector<Entry>& entries) {
  const bool goesOn = cursor_.segment == first && cursor_.position.nextSequence <= from;
  disk_queue_detail::SegmentReader reader(segmentPath(first),
                                          goesOn ? cursor_.position : disk_queue_detail::SegmentPosition{0, first});
  while (entries.size() < count) {
    const auto record = reader.next();
    if (!record) break;
    if (record->sequence < from) continue;
    if (auto message = disk_queue_detail::decodeMessage(*record))
      entries.push_back({record->sequence, std::move(*message)});
  }
  cursor_ = {first, reader.position()};
}

std::uint64_t DiskQueue::undeliveredIn(const Segment& segment) const {
  std::uint64_t count = 0;
  for (const disk_queue_detail::SequenceRun& run : segment.runs) {
    if (run.last > delivered_) count += run.last - std::max(run.first, delivered_ + 1) + 1;
  }
  return count;
}

std::uint64_t DiskQueue::undeliveredCount() const {
  std::uint64_t count = 0;
  for (const auto& [first, segment] : segments_) count += undeliveredIn(segment);
  return count;
}

std::uint64_t DiskQueue::firstUndelivered() const {
  for (const auto& [first, segment] : segments_) {
    for (const disk_queue_detail::SequenceRun& run : segment.runs) {
      if (run.last > delivered_) return std::max(run.first, delivered_ + 1);
    }
  }
  return nextSequence_;
}

std::uint64_t DiskQueue::bytesOnDisk() const {
  std::uint64_t bytes = 0;
  for (const auto& [first, segment] : segments_) bytes += segment.bytes;
  return bytes;
}

}  // namespace velmora
