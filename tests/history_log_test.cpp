/*
 * Drives a CSV log of scans through its first write, its roll-over at a size limit, and writes
 * that fail because the file is held, replaced by a folder or on a full device. Each append
 * returns a status with an error and the number of rows still waiting, and the tests compare that
 * status with the files on disk. Rows that cannot be written wait in memory and go out, in scan
 * order, with a later append that succeeds. A failure is therefore staged first, then removed, and
 * another append must follow before the waiting rows can be checked.
 */
#include "records/history_log.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cmath>
#include <filesystem>
#include <regex>

#include "platform/file_io.h"
#include "records/history_watch.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Counts line ends, so the header is included: a file with a header and three rows gives 4.
int countRows(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Opened in binary so that offsets count CR and LF as stored. A slice that runs past the end comes
// back shorter, cut to the bytes actually read.
std::string readSlice(const fs::path& path, std::uint64_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  return bytes.substr(0, static_cast<std::size_t>(in.gcount()));
}

class HistoryLogTest : public ::testing::Test {
 protected:
  // With a layout of one concentrator and one point, the address of a single float is enough for a
  // whole scan.
  HistoryLog::Status append(float value = 1.0f) { return log.AppendScan(&value, {1, 1}); }

  // Declared before the log, so the folder exists when the log is built and outlives it.
  TempDir dir;
  HistoryLog log;
};

TEST(HistoryRow, HasTheFixedFormatWhateverTheLocale) {
  const testing::TimeZone zone("UTC0");
  // The last value is a NaN with its sign bit set, which the row must spell as -nan.
  const float values[] = {23.5f, -12.5f, 0.0f, std::bit_cast<float>(0xFFFFFFFFu)};
  EXPECT_EQ(historyRow(values, 0), "19700101-00:00:00,23.500000,-12.500000,0.000000,-nan\r\n");
  // 86399 is one second short of a day, 24 * 3600 - 1, and a row without values has no trailing
  // comma.
  EXPECT_EQ(historyRow({}, 86399), "19700101-23:59:59\r\n");
  EXPECT_EQ(historyHeader(3), "Time,Pos1,Pos2,Pos3\r\n");
  EXPECT_EQ(historyHeader(0), "Time\r\n");
}

TEST_F(HistoryLogTest, TheFirstCallWritesTheHeaderAndARow) {
  const float values[] = {23.5f, 30.04f, -1.0f};
  const auto status = log.AppendScan(values, {1, 3});
  EXPECT_FALSE(status.lastError);
  EXPECT_EQ(status.pendingRows, 0u);
  const std::string text = readFile("History.csv");
  // 30.04 has no exact float; the nearest one prints as 30.040001 at six decimals.
  EXPECT_TRUE(std::regex_match(text, std::regex("Time,Pos1,Pos2,Pos3\r\n"
                                                "\\d{8}-\\d\\d:\\d\\d:\\d\\d,23\\.500000,30\\.040001,-1\\.000000\r\n")))
      << text;
  log.AppendScan(values, {1, 2});  // the header stays as it was
  EXPECT_EQ(readFile("History.csv").rfind("Time,Pos1,Pos2,Pos3\r\n", 0), 0u);
  EXPECT_EQ(countRows(readFile("History.csv")), 3);
}

TEST_F(HistoryLogTest, RollsOverOnlyAboveTheThreshold) {
  // The timestamp takes 17 bytes, the comma 1, the value 8 and CR LF 2.
  constexpr std::uint64_t rowBytes = 28;  // "YYYYMMDD-HH:MM:SS,1.000000\r\n"
  writeFile("History.csv", "Time,Pos1\r\n");
  // Growing the file pads it with zero bytes, which brings it to one row below the limit without
  // writing real rows.
  fs::resize_file("History.csv", HistoryLog::kRollOverBytes - rowBytes);
  writeFile("History-old.csv", "an earlier roll-over\r\n");

  ASSERT_FALSE(append().lastError);
  EXPECT_EQ(fs::file_size("History.csv"), HistoryLog::kRollOverBytes);  // exactly at the limit: stays

  ASSERT_FALSE(append().lastError);
  // The row that crosses the limit is written before the move, so it ends the old file, and no new
  // History.csv appears until the next append.
  EXPECT_FALSE(fs::exists("History.csv"));
  EXPECT_EQ(fs::file_size("History-old.csv"), HistoryLog::kRollOverBytes + rowBytes);
  EXPECT_EQ(readSlice("History-old.csv", 0, 11), "Time,Pos1\r\n");
  EXPECT_EQ(readSlice("History-old.csv", HistoryLog::kRollOverBytes + rowBytes - 11, 11), ",1.000000\r\n");

  ASSERT_FALSE(append().lastError);
  EXPECT_EQ(fs::file_size("History.csv"), 11 + rowBytes);  // a new file with its header
}

TEST_F(HistoryLogTest, ARollOverThatCannotReplaceTheOldFileKeepsEveryRow) {
  writeFile("History.csv", "Time,Pos1\r\n");
  fs::resize_file("History.csv", HistoryLog::kRollOverBytes);
  // A folder with something in it cannot be replaced by renaming a file onto it, so the roll-over
  // fails after the row has been written.
  fs::create_directories("History-old.csv/in-the-way");
  EXPECT_TRUE(append().lastError);
  EXPECT_EQ(fs::file_size("History.csv"), HistoryLog::kRollOverBytes + 28);
  fs::remove_all("History-old.csv");
  EXPECT_FALSE(append().lastError);  // the next row rolls the file
  // Two rows above the limit, not three: the row whose append reported the error was already in
  // the file and is not written again.
  EXPECT_EQ(fs::file_size("History-old.csv"), HistoryLog::kRollOverBytes + 2 * 28);
}

// Another program holding History.csv: another copy of this one, by the writers' lock; on Windows
// also one that opens it without sharing it, as a spreadsheet does.
using Holder = FileHandle (*)(const fs::path& file);
// The lock is taken in the test's own process, so this case depends on it conflicting between two
// handles of one process.
FileHandle holdByLock(const fs::path& file) {
  std::error_code error;
  FileHandle held = openToAppendLocked(file, error);
  EXPECT_FALSE(error);
  return held;
}
#ifdef _WIN32
// A share mode of 0 also fails while another handle to the file is open, so this works only if the
// log keeps History.csv closed between appends.
FileHandle holdUnshared(const fs::path& file) {
  FileHandle held(reinterpret_cast<NativeHandle>(
      CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  EXPECT_TRUE(held.isOpen());
  return held;
}
#endif

TEST(HistoryLog, RowsWaitWhileAnotherProgramHoldsTheFile) {
  const std::pair<const char*, Holder> holders[] = {
      {"another copy", holdByLock},
#ifdef _WIN32
      {"a program without sharing", holdUnshared},
#endif
  };
  for (const auto& [who, hold] : holders) {
    SCOPED_TRACE(who);
    TempDir dir;
    HistoryLog log;
    const auto append = [&](float value) { return log.AppendScan(&value, {1, 1}); };
    append(1.0f);
    FileHandle holder = hold("History.csv");
    const auto held = append(2.0f);
    EXPECT_EQ(held.lastError, std::errc::resource_unavailable_try_again);
    EXPECT_EQ(writeFailureText(held.lastError, "History.csv"), "History.csv 正被其他程序占用");
    EXPECT_EQ(held.pendingRows, 1u);
    holder = FileHandle();  // first: a file held unshared cannot be read either
    // The header and the first row; the second is still in memory.
    EXPECT_EQ(countRows(readFile("History.csv")), 2);

    const auto freed = append(3.0f);
    EXPECT_FALSE(freed.lastError);
    EXPECT_EQ(freed.pendingRows, 0u);
    const std::string text = readFile("History.csv");
    EXPECT_TRUE(std::regex_match(text, std::regex("Time,Pos1\r\n(\\d{8}-[\\d:]{8},(1|2|3)\\.000000\r\n){3}")));
    EXPECT_LT(text.find(",2.000000"), text.find(",3.000000"));  // in the order of the scans
  }
}

#ifndef _WIN32  // the full disk is Linux's /dev/full; Windows' own is platform_test's
TEST_F(HistoryLogTest, RowsWaitThroughAFullDiskAndAFileThatCannotBeOpened) {
  // Every write to /dev/full fails for lack of space, though opening it succeeds. Removing
  // History.csv afterwards removes just the link.
  fs::create_symlink("/dev/full", "History.csv");
  EXPECT_EQ(append(1.0f).lastError, std::errc::no_space_on_device);
  fs::remove("History.csv");
  fs::create_directory("History.csv");
  EXPECT_EQ(append(2.0f).lastError, testing::kFolderOpenedAsFile);
  fs::remove("History.csv");

  const auto status = append(3.0f);
  EXPECT_FALSE(status.lastError);
  // The header and three rows, including the two whose appends failed for different reasons.
  EXPECT_EQ(countRows(readFile("History.csv")), 4);
}
#endif

TEST_F(HistoryLogTest, KeepsAtMostTheNewestRowsWhileTheFileIsAway) {
  fs::create_directory("History.csv");
  HistoryLog::Status status;
  // Five more rows than memory holds, so the values 0 to 4 are dropped.
  for (std::size_t i = 0; i < HistoryLog::kMaxPendingRows + 5; ++i) status = append(static_cast<float>(i));
  EXPECT_EQ(status.pendingRows, HistoryLog::kMaxPendingRows);
  EXPECT_EQ(status.droppedRows, 5u);
  fs::remove("History.csv");

  // This row joins a full queue before anything is written, which pushes out value 5 as well and
  // leaves 6 as the oldest.
  status = append(-1.0f);
  EXPECT_FALSE(status.lastError);
  const std::string text = readFile("History.csv");
  EXPECT_EQ(countRows(text), 1 + static_cast<int>(HistoryLog::kMaxPendingRows));
  EXPECT_EQ(text.find(",5.000000\r\n"), std::string::npos);  // the oldest went first
  EXPECT_NE(text.find(",6.000000\r\n"), std::string::npos);
}

TEST_F(HistoryLogTest, TheLayoutRecordTakesALineBeforeTheFirstRowOfEachLayout) {
  const testing::TimeZone zone("UTC0");
  const float values[] = {1, 2, 3, 4, 5, 6};
  log.AppendScan(values, {1, 3}, 100);
  log.AppendScan(values, {1, 3}, 101);
  log.AppendScan(values, {2, 3}, 102);
  HistoryLog restarted;  // the record's last layout holds on
  restarted.AppendScan(values, {2, 3}, 103);
  // Both layouts make six values a row, so comparing widths alone would miss the change.
  restarted.AppendScan(values, {3, 2}, 104);  // as wide, yet other points
  EXPECT_EQ(readFile("History-layout.csv"),
            "From,Concentrators,Points\r\n19700101-00:01:40,1,3\r\n19700101-00:01:42,2,3\r\n"
            "19700101-00:01:44,3,2\r\n");
  // One header and five rows: a change of layout neither starts a new file nor repeats the header.
  EXPECT_EQ(countRows(readFile("History.csv")), 6);
}

TEST_F(HistoryLogTest, RowsOfALayoutTheRecordCannotTakeWait) {
  fs::create_directory("History-layout.csv");
  EXPECT_EQ(append(1.0f).lastError, testing::kFolderOpenedAsFile);
  EXPECT_EQ(append(2.0f).pendingRows, 2u);
  EXPECT_FALSE(fs::exists("History.csv"));  // never a row its record does not account for
  fs::remove("History-layout.csv");

  EXPECT_FALSE(append(3.0f).lastError);
  // The header and a single layout line, although three rows of that layout were waiting for it.
  EXPECT_EQ(countRows(readFile("History-layout.csv")), 2);
  EXPECT_EQ(countRows(readFile("History.csv")), 4);
}

#ifndef _WIN32  // the full disk is Linux's /dev/full; Windows' own is platform_test's
TEST_F(HistoryLogTest, TheOperatorHearsOfEachTurnOnce) {
  HistoryWatch watch;
  std::vector<std::string> told;
  const auto appendWatched = [&] {
    if (const auto notice = watch.onRow(append())) told.push_back(notice->text + " | " + notice->detail);
  };
  appendWatched();
  fs::remove("History.csv");
  fs::create_directory("History.csv");
  // The first failure gives one notice and the first dropped row another; the two further drops in
  // this loop must add none.
  for (std::size_t i = 0; i < HistoryLog::kMaxPendingRows + 3; ++i) appendWatched();
  fs::remove("History.csv");
  // Recovery is told here, and the append after it succeeds without a notice.
  appendWatched();
  appendWatched();
  fs::create_symlink("/dev/full", "History.csv.full");
  fs::remove("History.csv");
  fs::rename("History.csv.full", "History.csv");  // a full disk, after the file came back
  appendWatched();

  ASSERT_EQ(told.size(), 4u);
  EXPECT_TRUE(told[0].starts_with("历史数据写入失败，数据暂存内存。 | ")) << told[0];
  EXPECT_TRUE(told[1].starts_with("历史数据暂存已满，最早的数据已丢弃。 | ")) << told[1];
  EXPECT_NE(told[1].find("10000"), std::string::npos);
  EXPECT_EQ(told[2], "历史数据已恢复写入。 | ");
  EXPECT_EQ(told[3].find("历史数据写入失败，数据暂存内存。 | 磁盘已满"), 0u) << told[3];
}
#endif

}  // namespace
}  // namespace velmora
