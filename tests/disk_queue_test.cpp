/*
 * Exercises a message queue kept in segment files: order, the delivered mark, the capacity limit,
 * damaged files and failed writes. Message contents follow from their number, so entries() can
 * rebuild what read() must return, provided pushes into an empty folder start at 1 and skip none.
 * Tests of what survives let one queue go out of scope, sometimes alter its files, then open
 * another on the same folder. Process-wide limits and a forked child bring about the failures an
 * ordinary run would not meet.
 */
#include "publishing/disk_queue.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmora {

// GoogleTest finds this by argument-dependent lookup, so it must stand in velmora itself, not in
// the unnamed namespace below.
void PrintTo(const DiskQueue::Entry& entry, std::ostream* out) {
  *out << "{" << entry.sequence << ", " << entry.message.topic << ", " << entry.message.payload << "}";
}

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<DiskQueue::Entry>;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// A few messages to a segment, so that a few dozen span several files.
constexpr DiskQueue::Limits kSmallSegments{.capacityBytes = 1 << 20, .segmentBytes = 400};
constexpr uid_t kNobody = 65534;

// Message n, pushed as the n-th into a new queue, gets sequence n. Sizes and topics vary.
QueuedMessage message(std::uint64_t n) {
  const char* topic = n % 5 == 0 ? "velmora/line/alarm" : "velmora/line/scan";
  // The padding runs through 0, 9, up to 54 characters and starts over at each multiple of 7, so
  // records differ in length yet are the same on every run.
  return {topic, "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(n % 7 * 9, 'x') + "\"}"};
}

// Gives an empty list when last is less than first, which the read table uses for reads that
// should find nothing.
Entries entries(std::uint64_t first, std::uint64_t last) {
  Entries result;
  for (std::uint64_t n = first; n <= last; ++n) result.push_back({n, message(n)});
  return result;
}

// The segment files, oldest first.
std::vector<fs::path> segmentFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".seg") files.push_back(entry.path());
  }
  // Directory iteration has no set order. The sort compares names as text, so it matches age only
  // while the numbers in the names have equal width: a bare 10 would come before 9.
  std::sort(files.begin(), files.end());
  return files;
}

std::uint64_t firstSequenceOf(const fs::path& segment) { return std::stoull(segment.stem().string()); }

// A snapshot to compare before and after an operation: equality covers both which segments exist
// and their lengths. The map is ordered by path, so its last item is the newest segment.
std::map<fs::path, std::uintmax_t> fileSizes(const fs::path& folder) {
  std::map<fs::path, std::uintmax_t> sizes;
  for (const fs::path& file : segmentFiles(folder)) sizes[file] = fs::file_size(file);
  return sizes;
}

// A complete scan of 63 points as the publisher sends it, the values drifting by tenths.
class ScanMaker {
 public:
  std::string next() {
    // Scans are 900 ms apart from 12:00:00, so the third, at 1800 ms, is stamped 12:00:01. The
    // date is constant text; 300 scans cover only 270 s and never reach midnight.
    const std::int64_t ms = 900 * scan_++;
    const std::int64_t seconds = 12 * 3600 + ms / 1000;
    char time[32];
    std::snprintf(time, sizeof time, "20261215-%02d:%02d:%02d", static_cast<int>(seconds / 3600 % 24),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    std::string json =
        std::string("{\"time\":\"") + time + "\",\"epoch_ms\":" + std::to_string(1765800000000 + ms) + ",\"points\":[";
    for (int point = 0; point < kPoints; ++point) json += (point ? "," : "") + pointJson(point);
    return json + "]}";
  }

 private:
  static constexpr int kPoints = 63;
  static constexpr int kPerConcentrator = 21;

  std::string pointJson(int point) {
    // Each call moves the point by -1, 0 or +1 tenth, so a scan must call this once for each
    // point. The stored 234 is printed as 23.4.
    tenths_[point] += static_cast<int>(random_() % 3) - 1;
    std::string value = std::to_string(tenths_[point] / 10) + "." + std::to_string(tenths_[point] % 10);
    std::string status = "normal";
    // Among points 0 to 62 this makes 7 and 36 silent, and 3 and 34 high. A high value has its
    // first digit replaced, so 23.4 becomes 33.4, while the stored tenths stay as they were.
    if (point % 29 == 7) {
      value = "null";
      status = "silent";
    } else if (point % 31 == 3) {
      value = "3" + value.substr(1);
      status = "high";
    }
    const std::string label =
        "温度R" + std::to_string(point / kPerConcentrator + 1) + "-" + std::to_string(point % kPerConcentrator + 1);
    return "{\"label\":\"" + label + "\",\"value\":" + value + ",\"status\":\"" + status + "\"}";
  }

  // The fixed seed gives the same scans on every run, so the size measured from them can be
  // repeated.
  std::minstd_rand random_{12345};
  std::vector<int> tenths_ = std::vector<int>(kPoints, 234);
  std::int64_t scan_ = 0;
};

// Root writes wherever it likes, so as root `attempt` runs in a child process that has become nobody.
int errorAsNobody(const std::function<std::error_code()>& attempt) {
  if (::geteuid() != 0) return attempt().value();
  const pid_t child = ::fork();
  if (child == 0) {
    // The groups go first and the user id last, because after setuid the process no longer has the
    // right to change its groups. The child leaves by _exit, so it runs none of the parent's exit
    // handlers and flushes no copied output. Its exit status carries the error number, which must
    // therefore fit in 8 bits; 255 means that changing identity failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
    ::_exit(attempt().value());
  }
  int status = 0;
  // A failed fork or a child ended by a signal gives -1, which no error number equals, so the
  // caller's comparison fails.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Files may grow no further than `bytes` while it lives: a full disk for one process, cutting a write short.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process. With it ignored, a write that crosses the limit is cut
  // short, and one starting at the limit fails with EFBIG.
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the handler returns, so the signal's default action is never in
  // force together with the lowered limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would lift the limit on its own destruction, while the first object still counted on
  // it.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};

class DiskQueueTest : public ::testing::Test {
 protected:
  DiskQueue opened(DiskQueue::Limits limits = kSmallSegments) {
    DiskQueue queue(folder_, limits);
    // The check is an EXPECT because ASSERT cannot be used in a function that returns a value; the
    // queue is returned even if opening failed.
    const std::error_code error = queue.open();
    EXPECT_FALSE(error) << error.message();
    return queue;
  }

  // A failed ASSERT leaves only this helper, and the calling test goes on.
  static void pushMessages(DiskQueue& queue, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t n = first; n <= last; ++n) ASSERT_FALSE(queue.push(message(n))) << n;
  }

  // Must be declared before folder_, whose initialiser calls temp_.path(); members are built in
  // order of declaration.
  testing::TempDir temp_;
  const fs::path folder_ = temp_.path() / "publish-queue";
};

TEST_F(DiskQueueTest, KeepsTheOrderAcrossSegmentsAndAReopen) {
  {
    DiskQueue queue = opened();
    pushMessages(queue, 1, 40);
    EXPECT_FALSE(queue.sync());
    // Makes sure the 40 messages really span several files; otherwise the test would say nothing
    // about order across segments.
    EXPECT_GE(segmentFiles(folder_).size(), 4u);
    EXPECT_EQ(queue.read(0, kAll), entries(1, 40));
  }
  DiskQueue reopened = opened();
  EXPECT_EQ(reopened.read(0, kAll), entries(1, 40));
  EXPECT_EQ(reopened.undeliveredCount(), 40u);
  pushMessages(reopened, 41, 45);
  EXPECT_EQ(reopened.read(0, kAll), entries(1, 45));
}

TEST_F(DiskQueueTest, ReadsOnwardBackwardAndAsTheNewestSegmentGrows) {
  DiskQueue queue = opened();
  pushMessages(queue, 1, 40);
  struct Read {
    std::uint64_t from;
    std::size_t count;
    std::uint64_t first, last;  // expected; none when last < first
  };
  // The order of the rows matters, since each read is meant to start where the one before stopped,
  // behind it or beyond it. The last rows start before the first message, start past the end, and
  // ask for nothing.
  const Read reads[] = {
      {1, 5, 1, 5}, {6, 5, 6, 10},   {11, kAll, 11, 40},  // on from where the last read stopped, to the end
      {3, 4, 3, 6}, {7, 1, 7, 7},    {20, 3, 20, 22},     // back, then on past some
      {0, 2, 1, 2}, {41, 5, 41, 40}, {12, 0, 12, 11},
  };
  for (const Read& r : reads)
    EXPECT_EQ(queue.read(r.from, r.count), entries(r.first, r.last)) << r.from << "," << r.count;

  // Reads to the end first, so that the read from 41 has to notice records added since.
  EXPECT_EQ(queue.read(38, kAll), entries(38, 40));
  pushMessages(queue, 41, 43);
  EXPECT_EQ(queue.read(41, kAll), entries(41, 43));
}

TEST_F(DiskQueueTest, TheDeliveredMarkSurvivesAReopenAndFreesWhollyDeliveredSegments) {
  {
    DiskQueue queue = opened();
    pushMessages(queue, 1, 40);
    ASSERT_FALSE(queue.markDelivered(25));
    const auto files = segmentFiles(folder_);
    ASSERT_GE(files.size(), 2u);
    EXPECT_LE(firstSequenceOf(files[0]), 26u);  // the segment holding 26 stays, every older one went
    EXPECT_GT(firstSequenceOf(files[1]), 26u);
    EXPECT_EQ(queue.read(0, kAll), entries(26, 40));
  }
  DiskQueue reopened = opened();
  EXPECT_EQ(reopened.firstUndelivered(), 26u);
  EXPECT_EQ(reopened.undeliveredCount(), 15u);
  EXPECT_EQ(reopened.read(0, kAll), entries(26, 40));
}

TEST_F(DiskQueueTest, WithEverythingDeliveredNoSegmentStaysYetSequencesGoOn) {
  {
    DiskQueue queue = opened();
    pushMessages(queue, 1, 10);
    EXPECT_EQ(queue.markDelivered(11), std::errc::invalid_argument);  // not pushed yet
    ASSERT_FALSE(queue.markDelivered(10));
    EXPECT_TRUE(segmentFiles(folder_).empty());
    EXPECT_EQ(queue.bytesOnDisk(), 0u);
    EXPECT_EQ(queue.undeliveredCount(), 0u);
    EXPECT_EQ(queue.firstUndelivered(), 11u);
  }
  DiskQueue reopened = opened();
  // No segment file is left to take the numbering from, yet it must go on at 11: a restart at 1
  // would put new messages below the delivered mark.
  EXPECT_EQ(reopened.firstUndelivered(), 11u);
  pushMessages(reopened, 11, 11);
  EXPECT_EQ(reopened.read(0, kAll), entries(11, 11));
}

TEST_F(DiskQueueTest, BeyondItsCapacityTheOldestSegmentsGoAndTheirUndeliveredAreCounted) {
  constexpr DiskQueue::Limits kLimits{.capacityBytes = 2000, .segmentBytes = 400};
  DiskQueue queue = opened(kLimits);
  pushMessages(queue, 1, 10);
  ASSERT_FALSE(queue.markDelivered(4));
  pushMessages(queue, 11, 120);

  const std::uint64_t first = queue.firstUndelivered();
  EXPECT_GT(first, 5u);
  // Everything from 5 up to first - 1 was lost undelivered: with first at 100, that is 95 dropped
  // and 21 left.
  EXPECT_EQ(queue.droppedCount(), first - 5);  // 1 to 4 were delivered: not dropped
  EXPECT_EQ(queue.undeliveredCount(), 120 - first + 1);
  EXPECT_EQ(queue.read(0, kAll), entries(first, 120));
  EXPECT_LE(queue.bytesOnDisk(), kLimits.capacityBytes);
  std::uintmax_t onDisk = 0;
  // Only the .seg files are summed, so the byte count is held to leave out the file that keeps the
  // delivered mark.
  for (const auto& [file, size] : fileSizes(folder_)) onDisk += size;
  EXPECT_EQ(queue.bytesOnDisk(), onDisk);
}

TEST_F(DiskQueueTest, OpenDropsATornOrDamagedRecordAndReadsTheRest) {
  struct Case {
    const char* what;
    std::uint64_t damaged;  // the message
    bool torn;              // cut short by a few bytes, or else one byte flipped at `byte` of its record
    std::uintmax_t byte;
  };
  const Case cases[] = {
      {"torn last record", 30, true, 0},
      {"deflated length", 17, false, 1},
      {"length before deflating", 17, false, 5},
      {"sequence", 17, false, 8},
      {"check", 17, false, 17},
      {"deflated bytes", 17, false, 24},
      {"last record's deflated bytes", 30, false, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty folder, so that numbering starts at 1 again and matches message().
    fs::remove_all(folder_);
    fs::path file;  // where the damaged message's record lies
    std::uintmax_t offset = 0;
    {
      DiskQueue queue = opened();
      pushMessages(queue, 1, c.damaged - 1);
      const auto before = fileSizes(folder_);
      pushMessages(queue, c.damaged, c.damaged);
      file = segmentFiles(folder_).back();
      // The segment's length before the push is where the record begins. A file that was not there
      // before was started by this message, so its record begins at 0.
      offset = before.contains(file) ? before.at(file) : 0;
      pushMessages(queue, c.damaged + 1, 30);
    }
    if (c.torn) {
      fs::resize_file(file, fs::file_size(file) - 3);
    } else {
      std::string bytes = testing::readFile(file);
      // XOR with a nonzero value changes the byte whatever it held.
      bytes[offset + c.byte] ^= 0x5a;
      testing::writeFile(file, bytes);
    }
    Entries expected = entries(1, 30);
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.damaged - 1));
    {
      DiskQueue queue = opened();
      EXPECT_EQ(queue.read(0, kAll), expected);
      EXPECT_EQ(queue.undeliveredCount(), 29u);
      if (c.damaged == 30) {  // the next record is written where the lost one began
        EXPECT_EQ(fs::exists(file) ? fs::file_size(file) : 0, offset);
      }
      ASSERT_FALSE(queue.push(message(31)));
    }
    const Entries afterReopen = opened().read(0, kAll);
    ASSERT_EQ(afterReopen.size(), 30u);
    EXPECT_EQ(Entries(afterReopen.begin(), afterReopen.end() - 1), expected);
    EXPECT_EQ(afterReopen.back().message, message(31));
    // Only a larger sequence is asked for: when message 30 was the one lost, its number may be
    // given out again.
    EXPECT_GT(afterReopen.back().sequence, expected.back().sequence);
  }
}

TEST_F(DiskQueueTest, ADamagedMarkSendsAgainRatherThanLoses) {
  {
    DiskQueue queue = opened();
    pushMessages(queue, 1, 40);
    ASSERT_FALSE(queue.markDelivered(25));
  }
  std::string mark = testing::readFile(folder_ / "delivered");
  ASSERT_EQ(mark.substr(0, 2), "25");
  // Taken at its word, 35 would skip the undelivered 26 to 35. A mark at or before the true one is
  // acceptable, as it only repeats messages.
  mark[0] = '3';  // 35
  testing::writeFile(folder_ / "delivered", mark);
  DiskQueue reopened = opened();
  EXPECT_LE(reopened.firstUndelivered(), 26u);
  EXPECT_EQ(reopened.read(26, kAll), entries(26, 40));
}

TEST_F(DiskQueueTest, AWriteCutShortLeavesTheQueueWhole) {
  struct Case {
    const char* what;
    std::uint64_t segmentBytes;
    bool newSegment;
  };
  const Case cases[] = {
      {"into the segment being written", 1 << 20, false}, {"into a new segment", 1, true},  // one record a segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    DiskQueue queue = opened({.capacityBytes = 1 << 20, .segmentBytes = c.segmentBytes});
    pushMessages(queue, 1, 10);
    const auto before = fileSizes(folder_);
    // The system applies the limit to each file's length, not to their sum. Appending therefore
    // gets the newest segment's size plus 5 bytes, and a new file just 5.
    const std::uintmax_t room = 5 + (c.newSegment ? 0 : before.rbegin()->second);
    std::error_code error;
    {
      // The limit holds for the whole process, so the block ends before anything else is written.
      const FileSizeLimit limit(room);  // takes the first few bytes of the record, then refuses
      error = queue.push(message(11));
    }
    EXPECT_EQ(error, std::errc::file_too_large);
    // The bytes that did get written must be taken back, and a segment begun for them removed.
    EXPECT_EQ(fileSizes(folder_), before);
    EXPECT_EQ(queue.undeliveredCount(), 10u);
    // Message 11 is pushed again and must get sequence 11, so the failed push may not use up a
    // number.
    pushMessages(queue, 11, 12);
    EXPECT_EQ(queue.read(0, kAll), entries(1, 12));
    EXPECT_EQ(opened().read(0, kAll), entries(1, 12));
  }
}

TEST_F(DiskQueueTest, AFolderThatCannotBeMadeIsAnErrorFromOpenAndPushRefuses) {
  testing::writeFile(temp_.path() / "plain", "x");
  DiskQueue queue(temp_.path() / "plain" / "publish-queue");
  EXPECT_EQ(queue.open(), std::errc::not_a_directory);
  EXPECT_EQ(queue.push(message(1)), std::errc::bad_file_descriptor);
}

TEST_F(DiskQueueTest, AFolderThatCannotBeWrittenIsAnErrorFromOpen) {
  fs::create_directory(folder_);
  // Without this, the other user could be stopped at the parent directory with the same EACCES,
  // and the test would pass without trying the folder itself.
  fs::permissions(temp_.path(), fs::perms::others_exec, fs::perm_options::add);  // nobody may reach it
  fs::permissions(folder_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_EQ(errorAsNobody([this] { return DiskQueue(folder_).open(); }), EACCES);
}

TEST_F(DiskQueueTest, TheDefaultCapacityHoldsADayOfScansAtTheFastestRate) {
  constexpr int kScans = 300;
  // One scan every 0.9 s makes 96,000 a day; at 1,000 bytes each, that would take 96 MB.
  constexpr double kScansADay = 24 * 3600 / 0.9;
  DiskQueue queue = opened(DiskQueue::Limits{});
  ScanMaker scans;
  const QueuedMessage first{"velmora/line/scan", scans.next()};
  ASSERT_FALSE(queue.push(first));
  for (int n = 1; n < kScans; ++n) ASSERT_FALSE(queue.push({"velmora/line/scan", scans.next()}));

  EXPECT_EQ(queue.read(0, 1).at(0).message, first);
  const double bytesAScan = static_cast<double>(queue.bytesOnDisk()) / kScans;
  EXPECT_LE(bytesAScan * kScansADay, static_cast<double>(DiskQueue::Limits{}.capacityBytes)) << bytesAScan;
}

}  // namespace
}  // namespace velmora
