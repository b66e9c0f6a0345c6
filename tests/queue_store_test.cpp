// The publishing queue on its own: the records, the SQLite store in a temporary folder, and the outbox
// in front of it on a real full disk.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "publishing/outbox.h"
#include "publishing/queue_record.h"
#include "publishing/queue_store.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

namespace velmora {

// gtest finds this through argument-dependent lookup in velmora, the namespace around QueueStore.
// Inside the unnamed namespace below it would not be found, and a failed comparison would fall
// back to gtest's generic output.
void PrintTo(const QueueStore::Entry& entry, std::ostream* out) {
  *out << "{" << entry.sequence << ", " << entry.record << "}";
}

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<QueueStore::Entry>;

// Stands for "no upper end" in a read, whose end is exclusive. It is the signed maximum because
// SQLite's integers are signed 64-bit: the unsigned maximum would turn into -1 there.
constexpr std::uint64_t kEnd = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Record n, appended as the n-th into a new store. Sizes vary.
std::string record(std::uint64_t n) { return "record " + std::to_string(n) + std::string(n % 7 * 9, 'x'); }

// Both ends are included, and last < first gives an empty list: the tests use entries(41, 40) to
// expect nothing. Sequence and text share the number n, so a record stored under a wrong sequence
// shows up in a comparison.
Entries entries(std::uint64_t first, std::uint64_t last) {
  Entries result;
  for (std::uint64_t n = first; n <= last; ++n) result.push_back({n, record(n)});
  return result;
}

// Lets two items be compared by what would be published. A scan or alarm may hold NaN, which is
// unequal to itself, so comparing the floats directly would fail even after a perfect round trip.
std::string payloadOf(const QueuedItem& item) {
  if (const auto* scan = std::get_if<ScanCopy>(&item)) return scanPayload(*scan);
  if (const auto* hour = std::get_if<HourCopy>(&item)) return hourlyPayload(*hour);
  return alarmPayload(std::get<AlarmEvent>(item));
}

// A scan of 4 x 18 points, as the line makes them.
ScanCopy lineScan(int n) {
  // Scans are 900 ms apart, and values run from 21.5 to 22.4, shifting by one point with each
  // scan: for n = 1, point 0 is 21.6 and point 9 is 21.5. One silent and one high point are put in
  // afterwards, overwriting the pattern.
  ScanCopy scan{std::chrono::system_clock::from_time_t(1'800'000'000) + std::chrono::milliseconds(900 * n), 18,
                std::vector<float>(72), std::vector<PointStatus>(72, PointStatus::Normal)};
  for (std::size_t i = 0; i < scan.values.size(); ++i) scan.values[i] = 21.5f + static_cast<float>((n + i) % 10) / 10;
  scan.values[10] = std::numeric_limits<float>::quiet_NaN();
  scan.statuses[10] = PointStatus::Silent;
  scan.values[6] = 34.1f;
  scan.statuses[6] = PointStatus::High;
  return scan;
}

// A template because both QueueStore::Entry and Outbox::Entry go through it. They hold their
// record differently, but each has a sequence.
template <typename Entry>
std::vector<std::uint64_t> sequences(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> result;
  for (const Entry& entry : entries) result.push_back(entry.sequence);
  return result;
}

// Each kind of item goes through recordOf and itemOf and must come back as the same kind with the
// same payload. The odd values are deliberate: NaN, negative zero, an empty scan, an absent
// optional and an hour entry with only its first two fields given.
TEST(QueueRecords, ARecordGivesBackWhatThePayloadIsMadeOf) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ScanCopy scan{std::chrono::system_clock::from_time_t(1'800'000'000) + std::chrono::nanoseconds(250'123'456),
                      2,
                      {23.4f, nan, 35.0f, -0.0f},
                      {PointStatus::Normal, PointStatus::Silent, PointStatus::High, PointStatus::Missing}};
  const QueuedItem items[] = {
      scan,
      ScanCopy{},
      AlarmEvent{1'800'000'000, 2, "温度R2-1", 2, AlarmCondition::High, 35.0f, 30, AlarmChange::Activated},
      AlarmEvent{1'800'000'001, 3, "温度R2-2", 2, AlarmCondition::Silent, nan, std::nullopt, AlarmChange::Acknowledged},
      HourCopy{1'800'000'000, true, {{"温度R1-1", 1'800'000'000, 3, 20.25, 21.5, 62.0, 1'800'001'234, 1, 2}, {"温度R4-62", 1'800'000'000}}},
  };
  for (const QueuedItem& item : items) {
    const std::string bytes = std::visit([](const auto& thing) { return recordOf(thing); }, item);
    const auto back = itemOf(bytes);
    ASSERT_TRUE(back) << payloadOf(item);
    EXPECT_EQ(back->index(), item.index());
    EXPECT_EQ(payloadOf(*back), payloadOf(item));
  }
  EXPECT_EQ(std::get<HourCopy>(*itemOf(recordOf(std::get<HourCopy>(items[4])))), std::get<HourCopy>(items[4]));
  EXPECT_EQ(std::get<ScanCopy>(*itemOf(recordOf(scan))).time, scan.time);  // to the nanosecond

  const std::string whole = recordOf(scan);
  // Empty, one byte short, one byte too long, an unknown first byte, then an alarm and an hour
  // broken off midway: itemOf has to return nothing for each, not a partly filled item.
  for (const std::string& damaged : {std::string(), whole.substr(0, whole.size() - 1), whole + "x",
                                     "Z" + whole.substr(1), recordOf(std::get<AlarmEvent>(items[2])).substr(0, 20),
                                     recordOf(std::get<HourCopy>(items[4])).substr(0, 30)})
    EXPECT_FALSE(itemOf(damaged)) << damaged.size();
}

class QueueStoreTest : public ::testing::Test {
 protected:
  // EXPECT and not ASSERT, since gtest's ASSERT macros only work in functions returning void. The
  // store is therefore returned even when open() failed, with the failure already recorded.
  std::unique_ptr<QueueStore> opened(QueueLimits limits = {}) {
    auto store = std::make_unique<QueueStore>(folder_, limits);
    const std::error_code error = store->open();
    EXPECT_FALSE(error) << error.message();
    return store;
  }

  // Appends records first..last, `perTransaction` at a time.
  static void append(QueueStore& store, std::uint64_t first, std::uint64_t last, std::size_t perTransaction = 1) {
    const Entries made = entries(first, last);
    // Records 1 to 40 by 7 make five transactions of 7 and a last one of 5; std::min keeps that
    // last one within the list. A failing ASSERT leaves only this helper, and the calling test
    // goes on.
    for (std::size_t at = 0; at < made.size(); at += perTransaction) {
      std::vector<QueueStore::Row> rows;
      for (std::size_t i = at; i < std::min(made.size(), at + perTransaction); ++i)
        rows.push_back({made[i].sequence, made[i].record});
      ASSERT_FALSE(store.append(rows)) << first;
    }
  }

  // Must stay above folder_, which is initialised from it: members are built in the order they are
  // declared.
  testing::TempDir temp_;
  const fs::path folder_ = temp_.path() / "publish-queue";
};

TEST_F(QueueStoreTest, KeepsTheOrderAndTheDeliveredMarkAcrossAReopen) {
  {
    auto store = opened();
    append(*store, 1, 40, 7);
    EXPECT_EQ(store->read(0, kEnd, kAll), entries(1, 40));
    EXPECT_EQ(store->rowCount(), 40u);
    ASSERT_FALSE(store->markDelivered(25));
    EXPECT_EQ(store->rowCount(), 15u);
  }
  auto reopened = opened();
  EXPECT_EQ(reopened->delivered(), 25u);
  EXPECT_EQ(reopened->nextSequence(), 41u);
  EXPECT_EQ(reopened->rowCount(), 15u);
  EXPECT_EQ(reopened->read(0, kEnd, kAll), entries(26, 40));
  append(*reopened, 41, 45);
  EXPECT_EQ(reopened->read(0, kEnd, kAll), entries(26, 45));

  // With everything delivered nothing stays, yet the sequences go on.
  ASSERT_FALSE(reopened->markDelivered(45));
  // Closes the store before the next one opens. The assignment alone would run opened() first and
  // destroy the old store only afterwards, so two would be open on the folder at once.
  reopened.reset();
  reopened = opened();
  EXPECT_EQ(reopened->rowCount(), 0u);
  EXPECT_EQ(reopened->recordBytes(), 0u);
  // No row is left to count from here, so the next sequence has to come from what the store keeps
  // besides its rows. Starting again at 1 would put new records below the delivered mark of 45.
  EXPECT_EQ(reopened->nextSequence(), 46u);
}

TEST_F(QueueStoreTest, ReadsARangeInOrder) {
  auto store = opened();
  append(*store, 1, 40);
  struct Read {
    std::uint64_t from, below;
    std::size_t count;
    std::uint64_t first, last;  // expected; none when last < first
  };
  // Each line is from, below, count, then the first and last expected. `below` is exclusive, so 3
  // to 7 gives 3 to 6; a start of 0 begins at the first row, and an end of 60 stops at row 40. The
  // last three expect nothing: past the end, a count of zero, an empty range.
  const Read reads[] = {
      {1, kEnd, 5, 1, 5}, {6, kEnd, kAll, 6, 40}, {3, 7, kAll, 3, 6},  {0, 3, kAll, 1, 2},
      {38, 60, 10, 38, 40}, {41, kEnd, 5, 41, 40}, {12, kEnd, 0, 12, 11}, {20, 20, kAll, 20, 19},
  };
  for (const Read& r : reads)
    EXPECT_EQ(store->read(r.from, r.below, r.count), entries(r.first, r.last)) << r.from << ".." << r.below;
}

TEST_F(QueueStoreTest, BeyondItsCapacityTheOldestGoAndTheUndeliveredAreCounted) {
  const std::uint64_t capacity = 600;
  auto store = opened({capacity});
  // These ten take 324 bytes, within the 600, so none has been dropped by the time 1 to 4 are
  // acknowledged.
  append(*store, 1, 10);
  store->acknowledged(4);  // 1 to 4 were delivered, though not marked yet: not lost
  append(*store, 11, 60);

  const auto kept = store->read(0, kEnd, kAll);
  ASSERT_FALSE(kept.empty());
  const std::uint64_t first = kept.front().sequence;
  EXPECT_EQ(kept, entries(first, 60));
  // Counting starts at 5, the first one not acknowledged. The newest records that fit are 45 to 60
  // with 585 bytes, as 44 would make it 612; with first = 45, the lost ones are 5 to 44, which is
  // 40. The test computes from `first` and so does not insist on how closely the store trims.
  EXPECT_EQ(store->droppedCount(), first - 5);
  EXPECT_EQ(store->rowCount(), kept.size());
  std::uint64_t bytes = 0;
  for (const auto& entry : kept) bytes += entry.record.size();
  EXPECT_EQ(store->recordBytes(), bytes);
  EXPECT_LE(bytes, capacity);

  // Never the rows just appended, even where they alone are beyond it.
  ASSERT_FALSE(store->append(std::vector<QueueStore::Row>{{61, std::string(700, 'x')}}));
  EXPECT_EQ(store->read(0, kEnd, kAll), (Entries{{61, std::string(700, 'x')}}));
  // A second store on the same folder reads what is really in the file, and shows that opening
  // does not trim the oversized row either.
  EXPECT_EQ(opened({capacity})->read(0, kEnd, kAll), (Entries{{61, std::string(700, 'x')}}));
}

TEST_F(QueueStoreTest, ADamagedFileIsMovedAsideAndANewOneStarted) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path& file);
  };
  const Case cases[] = {
      {"not a database", [](const fs::path& file) { testing::writeFile(file, std::string(9000, 'z')); }},
      {"a table's page overwritten",
       [](const fs::path& file) {
         std::string bytes = testing::readFile(file);
         // Overwrites every seventh byte of the last 4096 and leaves the file's length and
         // beginning as they were, so neither gives the damage away.
         for (std::size_t at = bytes.size() - 4096; at < bytes.size(); at += 7) bytes[at] = '\x5a';
         testing::writeFile(file, bytes);
       }},
      {"cut short", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 2500); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    // The temporary store lives until the end of this statement, so it is closed before the file
    // is damaged.
    append(*opened(), 1, 200);  // closed: the log copied into the file
    const fs::path file = folder_ / QueueStore::kFileName;
    c.damage(file);
    // Read after the damage and before the store opens: the file moved aside must hold exactly
    // these bytes, untouched by the attempt to open it.
    const std::string damagedBytes = testing::readFile(file);

    auto store = opened();
    EXPECT_TRUE(store->movedAside());
    EXPECT_EQ(testing::readFile(folder_ / QueueStore::kDamagedName), damagedBytes);
    EXPECT_EQ(store->rowCount(), 0u);
    append(*store, 1, 3);
    store.reset();
    store = opened();
    EXPECT_FALSE(store->movedAside());
    EXPECT_EQ(store->read(0, kEnd, kAll), entries(1, 3));
  }
}

TEST_F(QueueStoreTest, AFolderThatCannotBeMadeIsAnErrorFromOpen) {
  testing::writeFile(temp_.path() / "plain", "x");
  QueueStore store(temp_.path() / "plain" / "publish-queue", {});
  // Comparing with std::errc matches the error by its meaning, whichever category the store
  // reports it in.
  EXPECT_EQ(store.open(), std::errc::not_a_directory);
}

TEST_F(QueueStoreTest, TheDefaultCapacityHoldsADayOfScansAtTheFastestRate) {
  constexpr int kScans = 300;
  // A scan each 0.9 s makes 96,000 a day. The test stores 300 and scales their average size up to
  // that number.
  constexpr double kScansADay = 24 * 3600 / 0.9;
  auto store = opened();
  std::vector<std::string> records;
  for (int n = 1; n <= kScans; ++n) records.push_back(recordOf(lineScan(n)));
  for (int n = 1; n <= kScans; ++n)
    ASSERT_FALSE(store->append(std::vector<QueueStore::Row>{{static_cast<std::uint64_t>(n), records[n - 1]}}));

  EXPECT_EQ(store->read(1, 2, 1).at(0).record, records.front());
  const double bytesAScan = static_cast<double>(store->recordBytes()) / kScans;
  EXPECT_LE(bytesAScan * kScansADay, static_cast<double>(QueueLimits{}.capacityBytes)) << bytesAScan;
  // Nor is the file, once closed, much larger than what it holds.
  store.reset();
  // Needs the closed store, since rows could otherwise still be in the log beside the file. The
  // file's fixed parts are spread over just 300 scans here, which makes the estimate for a day
  // rather too high than too low.
  const double fileBytesAScan = static_cast<double>(fs::file_size(folder_ / QueueStore::kFileName)) / kScans;
  EXPECT_LE(fileBytesAScan * kScansADay, static_cast<double>(QueueLimits{}.capacityBytes)) << fileBytesAScan;
}

// A disk that fills while records are appended: they stay in memory, in order, are still there to be
// sent, and go to the disk once it takes them again, save those delivered meanwhile.
TEST(OutboxOnAFullDisk, KeepsWhatTheDiskRefusesInMemoryAndWritesItWhenItCan) {
  // Declared before the disk mounted inside it, so it is destroyed after it.
  testing::TempDir temp;
  std::string why;
  const auto disk = testing::SmallFileSystem::mount(temp.path() / "disk", 1 << 20, why);
  if (!disk) GTEST_SKIP() << why;
  const fs::path folder = temp.path() / "disk" / "publish-queue";
  {
    Outbox outbox(folder, {});
    ASSERT_FALSE(outbox.open());
    for (std::uint64_t n = 1; n <= 3; ++n) outbox.append(record(n));
    disk->fill();
    for (std::uint64_t n = 4; n <= 8; ++n) outbox.append(record(n));
    Outbox::Status status = outbox.status();
    // Five appends were refused, yet this counts one: it goes up once for the disk turning full,
    // not for each record. `held` counts the records themselves, 4 to 8.
    EXPECT_EQ(status.refusals, 1u);
    EXPECT_EQ(status.refusal, std::errc::no_space_on_device);
    EXPECT_EQ(status.held, 5u);
    EXPECT_EQ(sequences(outbox.next(1, kAll)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(*outbox.next(6, 1).at(0).record, record(6));

    outbox.acknowledged(5);  // delivered from memory while the disk was full
    disk->free();
    outbox.append(record(9));
    status = outbox.status();
    EXPECT_EQ(status.recoveries, 1u);
    EXPECT_EQ(status.held, 0u);
    EXPECT_EQ(status.heldDropped, 0u);
  }
  // Opened only after the outbox is gone, so that what it reads comes from the disk and not from
  // the outbox's memory.
  QueueStore store(folder, {});
  ASSERT_FALSE(store.open());
  // 4 and 5 were acknowledged before the disk took anything again, so they are never written and
  // leave a gap. 1 to 3 were acknowledged too, but stay on disk because nothing marked them
  // delivered there.
  EXPECT_EQ(sequences(store.read(0, kEnd, kAll)), (std::vector<std::uint64_t>{1, 2, 3, 6, 7, 8, 9}));
  EXPECT_EQ(store.read(9, kEnd, kAll), (Entries{{9, record(9)}}));
}

// A store that cannot be opened at the start is a disk that refuses: records wait in memory, numbered
// from 1, and once the store opens they follow what an earlier run left in it, in order.
TEST(OutboxWithoutItsStore, KeepsRecordsInMemoryAndNumbersThemAfterTheStoresOnceItOpens) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "publish-queue";
  {
    // Leaves three records in a store under another name, to be renamed into place later as the
    // work of an earlier run.
    Outbox earlier(temp.path() / "earlier", {});
    ASSERT_FALSE(earlier.open());
    for (std::uint64_t n = 1; n <= 3; ++n) earlier.append(record(n));
  }
  testing::writeFile(folder, "a file where the folder should be");
  Outbox outbox(folder, {});
  EXPECT_TRUE(outbox.open());
  EXPECT_FALSE(outbox.openLate());
  // Named 4 and 5 after the sequences they will end up with. Until the store opens they are
  // numbered 1 and 2, as the read below shows.
  outbox.append(record(4));
  outbox.append(record(5));
  EXPECT_EQ(outbox.status().refusals, 1u);
  EXPECT_EQ(outbox.status().held, 2u);
  EXPECT_EQ(sequences(outbox.next(1, kAll)), (std::vector<std::uint64_t>{1, 2}));

  fs::remove(folder);
  fs::rename(temp.path() / "earlier", folder);
  // The 3 is the last sequence already in the store, and what the numbers given in memory move up
  // by: 1 and 2 become 4 and 5. A caller holding sequences from before has to shift them as well.
  EXPECT_EQ(outbox.openLate(), 3u);
  EXPECT_FALSE(outbox.openLate());  // open once
  outbox.append(record(6));
  EXPECT_EQ(outbox.status().recoveries, 1u);
  EXPECT_EQ(outbox.status().held, 0u);
  EXPECT_EQ(outbox.firstUndelivered(), 1u);
  std::vector<Outbox::Entry> sent;  // as the publisher asks: the store's part, then memory's
  // One call may return only part of what is there, so it is asked again from just after the last
  // sequence received until nothing comes back.
  for (auto more = outbox.next(1, kAll); !more.empty(); more = outbox.next(sent.back().sequence + 1, kAll))
    sent.insert(sent.end(), more.begin(), more.end());
  ASSERT_EQ(sequences(sent), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  for (const Outbox::Entry& entry : sent) EXPECT_EQ(*entry.record, record(entry.sequence));
}

TEST(OutboxOnAFullDisk, BeyondItsBoundMemoryLetsTheOldestGoAndCountsThem) {
  testing::TempDir temp;
  std::string why;
  const auto disk = testing::SmallFileSystem::mount(temp.path() / "disk", 1 << 20, why);
  if (!disk) GTEST_SKIP() << why;
  Outbox outbox(temp.path() / "disk" / "publish-queue", {});
  ASSERT_FALSE(outbox.open());
  outbox.append(record(1));
  disk->fill();
  // With B for the bound, 2 to B + 6 are refused, which is B + 5 records. Memory keeps the newest
  // B, from 7 on, so 2 to 6 are the five counted as dropped.
  for (std::uint64_t n = 2; n <= Outbox::kMemoryBound + 6; ++n) outbox.append(record(n));
  const Outbox::Status status = outbox.status();
  EXPECT_EQ(status.held, Outbox::kMemoryBound);
  EXPECT_EQ(status.heldDropped, 5u);  // 1 was on disk: memory let it go without losing it
  EXPECT_EQ(sequences(outbox.next(1, 2)), std::vector<std::uint64_t>{1});  // from the disk
  // A read that starts in the gap goes on with the next record there is. Sequences are therefore
  // not always consecutive, and a reader has to go by each entry's own number.
  EXPECT_EQ(sequences(outbox.next(2, 2)), (std::vector<std::uint64_t>{7, 8}));  // 2 to 6 are gone
}

}  // namespace
}  // namespace velmora
