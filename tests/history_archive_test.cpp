// What History-archive/ keeps of the History-old.csv files that roll-overs replace.
#include "records/history_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "records/history_log.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/told.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::readFile;
using testing::TempDir;
using testing::Told;
using testing::writeFile;

constexpr std::time_t kFirstScan = 1'800'000'000;

std::string gunzip(const std::string& packed) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  std::string bytes(packed.size() * 20 + 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(bytes.data());
  stream.avail_out = static_cast<uInt>(bytes.size());
  const int result = inflate(&stream, Z_FINISH);
  bytes.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? bytes : "not a whole gzip stream";
}

// The folder's files whose names begin with `prefix`, in the order of their names.
std::vector<fs::path> filesIn(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Every row of History.csv's files, oldest first, without their headers; a file just rolled over is
// not there yet.
std::string rowsOf(const std::vector<std::string>& files) {
  std::string rows;
  for (const std::string& file : files) {
    if (file.empty()) continue;
    EXPECT_EQ(file.rfind("Time,Pos1\r\n", 0), 0u) << file.substr(0, 40);
    rows += file.substr(file.find('\n') + 1);
  }
  return rows;
}

// Appends `scans` rows, a minute apart, both to History.csv here, whose roll-overs go to `archive`,
// and to a log in plain/ without one; the roll-overs must leave both the same. Every row, in order.
std::string appendBesideAPlainLog(HistoryArchive& archive, int scans) {
  fs::create_directory("plain");
  HistoryLog archived(".", 100);
  archived.setArchive(&archive);
  HistoryLog plain("plain", 100);
  std::string allRows;
  for (int scan = 0; scan < scans; ++scan) {
    const float value = static_cast<float>(scan);
    const std::time_t when = kFirstScan + scan * 60;
    EXPECT_FALSE(archived.AppendScan(&value, {1, 1}, when).lastError);
    plain.AppendScan(&value, {1, 1}, when);
    allRows += historyRow(std::span(&value, 1), when);
  }
  // The roll-over itself as without an archive, byte for byte.
  EXPECT_EQ(readFile("History.csv"), readFile("plain/History.csv"));
  EXPECT_EQ(readFile("History-old.csv"), readFile("plain/History-old.csv"));
  return allRows;
}

TEST(HistoryArchive, KeepsEveryRolledFileCompressedAndTheRollOverAsItWas) {
  TempDir dir;
  Told told;
  std::string allRows;
  {
    HistoryArchive archive(".", 30, told.teller());
    allRows = appendBesideAPlainLog(archive, 20);
    ASSERT_TRUE(eventually([&] { return filesIn(archive.folder(), "incoming-").empty(); }));
  }
  std::vector<std::string> files;
  for (const fs::path& file : filesIn("History-archive", "History-")) {
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(History-\d{8}-\d{6}\.csv\.gz)"))) << file;
    files.push_back(gunzip(readFile(file)));
  }
  ASSERT_GE(files.size(), 3u);
  files.push_back(readFile("History-old.csv"));
  files.push_back(readFile("History.csv"));
  EXPECT_EQ(rowsOf(files), allRows);  // nothing lost, nothing twice, in order
  EXPECT_TRUE(told.texts().empty());
}

// A stop after the roll-over moved History-old.csv in, or after its compressed file was made but before
// the moved file was removed: the next start finishes the work, and keeps the file once.
TEST(HistoryArchive, AStopBetweenItsStepsIsFinishedAtTheNextStartAndKeptOnce) {
  TempDir dir;
  fs::create_directory("History-archive");
  const std::string rolled = "Time,Pos1\r\n20270115-08:00:00,1.000000\r\n20270115-08:01:00,2.000000\r\n";
  writeFile("History-archive/incoming-1.csv", rolled);
  writeFile("History-archive/incoming-2.csv", "Time,Pos1\r\n20270115-09:00:00,3.000000\r\n");
  {
    Told told;
    HistoryArchive archive(".", 30, told.teller());
    ASSERT_TRUE(eventually([&] { return filesIn(archive.folder(), "incoming-").empty(); }));
  }
  EXPECT_EQ(gunzip(readFile("History-archive/History-20270115-080000.csv.gz")), rolled);

  // The second file again, as a stop before its removal leaves it.
  writeFile("History-archive/incoming-3.csv", "Time,Pos1\r\n20270115-09:00:00,3.000000\r\n");
  fs::last_write_time("History-archive/incoming-3.csv",
                      fs::last_write_time("History-archive/History-20270115-090000.csv.gz"));
  {
    Told told;
    HistoryArchive archive(".", 30, told.teller());
    ASSERT_TRUE(eventually([&] { return filesIn(archive.folder(), "incoming-").empty(); }));
  }
  EXPECT_EQ(filesIn("History-archive", "History-").size(), 2u);
}

TEST(HistoryArchive, KeepsAFileForTheDaysItIsToldAfterItsLastRow) {
  TempDir dir;
  fs::create_directory("History-archive");
  const auto now = fs::file_time_type::clock::now();
  for (const auto& [name, age] : {std::pair{"History-20200101-000000.csv.gz", std::chrono::days(31)},
                                  std::pair{"History-20200102-000000.csv.gz", std::chrono::days(29)}}) {
    writeFile(fs::path("History-archive") / name, "");
    fs::last_write_time(fs::path("History-archive") / name, now - age);
  }
  writeFile("History-archive/notes.txt", "");
  fs::last_write_time("History-archive/notes.txt", now - std::chrono::days(400));
  Told told;
  // The longest retention keeps everything: an age is never set against a moment before time began.
  { HistoryArchive forGood(".", INT32_MAX, told.teller()); }  // looks once, as every start does
  EXPECT_TRUE(fs::exists("History-archive/History-20200101-000000.csv.gz"));
  {
    HistoryArchive archive(".", 30, told.teller());
    EXPECT_TRUE(eventually([] { return !fs::exists("History-archive/History-20200101-000000.csv.gz"); }));
  }
  EXPECT_TRUE(fs::exists("History-archive/History-20200102-000000.csv.gz"));
  EXPECT_TRUE(fs::exists("History-archive/notes.txt"));  // not the archive's own
}

// An archive folder that cannot be made: History.csv rolls over as without an archive, and the operator
// hears of it once.
TEST(HistoryArchive, AFolderItCannotMakeIsToldOnceAndTheRowsGoOn) {
  TempDir dir;
  writeFile("History-archive", "a file where the folder should be");
  Told told;
  {
    HistoryArchive archive(".", 30, told.teller());
    appendBesideAPlainLog(archive, 20);
    ASSERT_TRUE(eventually([&] { return !told.texts().empty(); }));
  }
  ASSERT_EQ(told.texts().size(), 1u);
  EXPECT_EQ(told.texts().front().rfind("历史数据归档失败，较早的历史数据可能未能保留。", 0), 0u) << told.texts().front();
}

}  // namespace
}  // namespace velmora
