/*
 * Moves a rolled-over history file into the archive folder and compresses it there on a separate
 * thread. take() renames the file to an incoming- name, sets taken_ under mutex_ and wakes run().
 * run() goes over the folder through archiveWaiting(), which hands the incoming files to archive()
 * and then removes what is past its retention. The folder itself is the work list, so what one
 * pass leaves behind the next one finds. The free functions work from file names and contents
 * alone, without the thread's state.
 */
#include "records/history_archive.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/clock_text.h"
#include "platform/file_io.h"
#include "platform/path_text.h"

namespace velmora {
namespace {

// The prefix tells a file's state: incoming- is moved in but still plain CSV, History- is
// compressed.
constexpr std::string_view kMovedPrefix = "incoming-";
constexpr std::string_view kArchivedPrefix = "History-";
constexpr std::string_view kArchivedSuffix = ".csv.gz";

bool named(const std::filesystem::path& file, std::string_view prefix, std::string_view suffix) {
  const std::string name = utf8OfPath(file.filename());
  return name.starts_with(prefix) && name.ends_with(suffix);
}

// The stamp of the file's first row, after its header; where it has none, the present moment's.
std::string firstStamp(std::string_view bytes) {
  // Without a line end find gives npos, and npos + 1 wraps to 0, so 0 here means there is no row
  // to parse.
  const std::size_t rowStart = bytes.find('\n') + 1;
  if (rowStart != 0 && parseHistoryTime(bytes.substr(rowStart))) return std::string(bytes.substr(rowStart, kHistoryTimeLength));
  return historyTime(std::time(nullptr));
}

// `bytes` in the gzip format, as gzip and every spreadsheet's import of .gz read it.
std::error_code gzipOf(std::string_view bytes, std::string& packed) {
  z_stream stream{};
  // 15 is zlib's largest window; adding 16 asks for the gzip header and trailer instead of zlib's
  // own.
  constexpr int kGzipWindow = 15 + 16;
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::make_error_code(std::errc::not_enough_memory);
  // deflateBound gives room for the worst case, so the single deflate call with Z_FINISH can end
  // the stream; packed is then cut to the bytes written.
  packed.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  const int result = deflate(&stream, Z_FINISH);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? std::error_code{} : std::make_error_code(std::errc::not_enough_memory);
}

// `packed` in the gzip format back to its bytes.
std::error_code gunzipOf(std::string_view packed, std::string& bytes) {
  z_stream stream{};
  constexpr int kGzipWindow = 15 + 16;
  if (inflateInit2(&stream, kGzipWindow) != Z_OK) return std::make_error_code(std::errc::not_enough_memory);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  bytes.clear();
  int result = Z_OK;
  char block[1 << 16];
  // Each round offers an empty 64 KiB block and appends only the part inflate filled: 100000 bytes
  // come out as 65536, then 34464.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof block;
    result = inflate(&stream, Z_NO_FLUSH);
    bytes.append(block, sizeof block - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END || result == Z_BUF_ERROR ? std::error_code{}
                                                         : std::make_error_code(std::errc::illegal_byte_sequence);
}

// `wanted`, or where another file took it (two files begun in the same second), the first of
// "-2", "-3" ... before its suffix that none has.
std::filesystem::path freeNameFor(const std::filesystem::path& wanted) {
  const std::string name = utf8OfPath(wanted.filename());
  // The suffix is cut off by length alone, so `wanted` must end in it.
  const std::string stem = name.substr(0, name.size() - kArchivedSuffix.size());
  std::filesystem::path candidate = wanted;
  for (int n = 2; std::filesystem::exists(candidate); ++n)
    candidate = wanted.parent_path() / pathOfUtf8(stem + "-" + std::to_string(n) + std::string(kArchivedSuffix));
  return candidate;
}

}  // namespace

std::vector<std::filesystem::path> archivedFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  // With an error_code a folder that cannot be opened yields no entries instead of throwing, so
  // the list is then empty.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (named(entry.path(), kArchivedPrefix, kArchivedSuffix) || named(entry.path(), kMovedPrefix, ".csv"))
      files.push_back(entry.path());
  // Capital H sorts before i, so compressed files come ahead of those still waiting.
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::int64_t> archivedFirstRow(const std::filesystem::path& file) {
  if (!named(file, kArchivedPrefix, kArchivedSuffix)) return std::nullopt;
  // "History-YYYYMMDD-HHMMSS": the stamp with its colons put back.
  const std::string name = utf8OfPath(file.filename()).substr(kArchivedPrefix.size());
  // The cuts below need these fifteen characters: 20240105-081500 becomes 20240105-08:15:00. A
  // "-2" after them is not looked at, so files begun in the same second give the same moment.
  if (name.size() < 15) return std::nullopt;
  const auto stamp = parseHistoryTime(name.substr(0, 11) + ':' + name.substr(11, 2) + ':' + name.substr(13, 2));
  const auto moment = stamp ? momentOf(*stamp) : std::nullopt;
  return moment ? std::optional<std::int64_t>(*moment) : std::nullopt;
}

// The name decides, not the contents: a file without the archive's prefix and suffix is returned
// as it stands.
std::error_code readArchivedFile(const std::filesystem::path& file, std::string& bytes) {
  if (!named(file, kArchivedPrefix, kArchivedSuffix)) return readWholeFile(file, bytes);
  std::string packed;
  if (const std::error_code error = readWholeFile(file, packed)) return error;
  return gunzipOf(packed, bytes);
}

// 20240105-08:15:00 gives History-20240105-081500.csv.gz; archivedFirstRow relies on this form to
// get the stamp back.
std::string archiveName(std::string_view stamp) {
  std::string name(kArchivedPrefix);
  for (const char c : stamp)
    if (c != ':') name += c;
  return name.append(kArchivedSuffix);
}

HistoryArchive::HistoryArchive(std::filesystem::path directory, int keepDays, Tell tell)
    : directory_(std::move(directory)), keepDays_(keepDays),
      fault_(std::move(tell), "历史数据归档失败，较早的历史数据可能未能保留。", "历史数据归档已恢复。") {
  thread_ = std::thread([this] { run(); });
}

HistoryArchive::~HistoryArchive() {
  {
    // Set under the mutex, so that the thread cannot miss it between testing the condition and
    // going to sleep. A pass already under way is finished before join() returns.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void HistoryArchive::take(const std::filesystem::path& old) noexcept {
  try {
    std::error_code error;
    if (!std::filesystem::exists(old, error)) return;
    std::filesystem::create_directories(folder(), error);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The clock's count keeps successive moves apart and lets archiveWaiting sort them by age.
    const std::string moved = std::string(kMovedPrefix) + std::to_string(now.count()) + ".csv";
    if (!error) error = moveReplacing(old, folder() / moved);
    std::lock_guard lock(mutex_);
    // Only stored here: fault_ is not locked, so run() reports the error on its own thread.
    takeError_ = error;
    taken_ = true;
  } catch (const std::exception&) {
    return;  // out of memory: History-old.csv is replaced as without an archive
  }
  changed_.notify_one();
}

void HistoryArchive::run() {
  for (;;) {
    // Runs before the first wait, which picks up files left by an earlier run. A take() during the
    // pass leaves taken_ set, so the wait below returns at once.
    archiveWaiting();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return taken_ || stopping_; });
    if (stopping_) return;
    taken_ = false;
    const std::error_code takeError = std::exchange(takeError_, {});
    // Released before reporting, so that take() is not held up on the line's thread while the
    // operator is told.
    lock.unlock();
    if (takeError) fault_.report(takeError, kFolderName);
  }
}

void HistoryArchive::archiveWaiting() {
  // Collected before any is worked on, because archive() adds and removes files in the folder
  // being listed.
  std::vector<std::filesystem::path> moved;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), error))
    if (named(entry.path(), kMovedPrefix, ".csv")) moved.push_back(entry.path());
  std::sort(moved.begin(), moved.end());
  for (const std::filesystem::path& file : moved) fault_.report(archive(file), utf8OfPath(file.filename()));
  // Retention is applied here only, so at the start and after each take(), not by a timer.
  removeExpired();
}

std::error_code HistoryArchive::archive(const std::filesystem::path& moved) {
  std::string bytes;
  if (const std::error_code error = readWholeFile(moved, bytes)) return error;
  std::error_code error;
  // The rename kept the time of the last write. It is compared with an existing archive below and
  // then given to the new one, so it has to be read while the moved file is still there.
  const auto lastRow = std::filesystem::last_write_time(moved, error);
  if (error) return error;
  const std::filesystem::path wanted = folder() / archiveName(firstStamp(bytes));
  // Compressed before a stop that came before the moved file was removed: the same file, kept once.
  const bool done = std::filesystem::exists(wanted) && std::filesystem::last_write_time(wanted, error) == lastRow;
  if (!done) {
    std::string packed;
    if ((error = gzipOf(bytes, packed))) return error;
    const std::filesystem::path target = freeNameFor(wanted);
    if ((error = replaceFile(target, packed))) return error;
    // Dated by its last row, which the retention goes by.
    std::filesystem::last_write_time(target, lastRow, error);
    if (error) return error;
  }
  // Removed last: a failure in any step above returns earlier and leaves the moved file for the
  // next pass.
  std::filesystem::remove(moved, error);
  return error;
}

void HistoryArchive::removeExpired() {
  // By age in hours, which no retention overflows, rather than by a moment that many days back.
  const auto now = std::filesystem::file_time_type::clock::now();
  // For 30 days this is 720 hours. Ages are rounded down to whole hours and must exceed it, so a
  // file aged 720 h 59 min stays and one of 721 h goes.
  const std::chrono::hours kept = std::chrono::hours(24) * keepDays_;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> expired;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), error)) {
    if (!named(entry.path(), kArchivedPrefix, kArchivedSuffix)) continue;
    const auto lastRow = entry.last_write_time(error);
    if (!error && std::chrono::floor<std::chrono::hours>(now - lastRow) > kept) expired.emplace_back(lastRow, entry.path());
  }
  std::sort(expired.begin(), expired.end());
  // Sorted by time first, so the oldest go first. A file that cannot be removed does not stop the
  // others and is met again at the next pass.
  for (const auto& [lastRow, file] : expired) std::filesystem::remove(file, error);
}


}  // namespace velmora
