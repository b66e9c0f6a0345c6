// A long headless acquisition against velmora-sim with faults switched on at random from a fixed
// seed. Every reply carries its concentrator and its count in its values, so the history shows
// which reply each value came from. VELMORA_SOAK_REQUESTS sets the length (scripts/soak: 96,000
// requests, a day at the real pace); the test-only tick follows the line rather than the clock.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "support/config_ini.h"
#include "support/headless_acquisition.h"
#include "support/process_usage.h"
#include "support/simulated_line.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessAcquisition;
using testing::readFile;
using testing::residentKiB;
using testing::SimulatedLine;
using testing::TempDir;
using testing::writeFile;

// A sanitizer's own memory and its own thread would be counted as ours.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresProcess = false;
#else
constexpr bool kMeasuresProcess = true;
#endif

constexpr int kConcentrators = 4;
constexpr int kPoints = 2;

int threadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// What the line did with one request, as velmora-sim logs it.
struct Answer {
  int slave = 0;
  int count = 0;
  bool clean = false;
};

class SimulatorLog {
 public:
  explicit SimulatorLog(const char* path) : path_(path) {}
  // The next line, waiting for the simulator to write it.
  std::optional<Answer> next(std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!in_.is_open()) in_.open(path_);
      std::string line;
      if (in_.is_open() && std::getline(in_, line) && !in_.eof()) {
        std::istringstream fields(line);
        Answer answer;
        std::string fault;
        fields >> answer.slave >> answer.count >> fault;
        answer.clean = fault == "-";
        if (fault == "exception") ++exceptions;
        ++faults[fault];
        return answer;
      }
      in_.clear();
      if (!line.empty()) in_.seekg(-static_cast<std::streamoff>(line.size()), std::ios::cur);
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(100us);
    }
  }
  int exceptions = 0;
  std::map<std::string, int> faults;

 private:
  const char* path_;
  std::ifstream in_;
};

TEST(Soak, EveryScanIsLoggedOnceAndNothingLeaksOrLingers) {
  const char* configured = std::getenv("VELMORA_SOAK_REQUESTS");
  const int requests = configured ? std::atoi(configured) : 2000;
  ASSERT_LT(requests / kConcentrators, 100000) << "the values' tags count up to 99,999 rounds";
  const int threadsBefore = threadCount();
  TempDir dir;
  writeFile("config.ini", testing::ConfigIni{.concentrators = "4", .upperLimit = "10", .pointCount = "2"}.text());
  // About 110 bytes a row: one roll-over somewhere past the middle of the run.
  const std::uint64_t rollOver = static_cast<std::uint64_t>(requests) / kConcentrators * 110 * 6 / 10;
  SimulatedLine line(3, {"--slaves", "4", "--tagged", "--fault-rate", "15", "--seed", "7", "--log", "line.log"});
  SimulatorLog log("line.log");

  long residentAfterWarmUp = 0;
  long residentAtEnd = 0;
  // Round -> replies of concentrators 1 and 4 shown; sized up front to keep the test's own memory flat.
  std::vector<int> heardRounds(static_cast<std::size_t>(requests / kConcentrators + 1));
  int shownReplies = 0;
  int lostToPace = 0;
  {
    HeadlessAcquisition run(AcquisitionOptions{ComPorts("ports", false), "config.ini", ".", rollOver});
    run.startAcquiring();
    for (int i = 0; i < requests; ++i) {
      const int refreshes = run.host.refreshes();
      run.tick();
      const auto answer = log.next();
      ASSERT_TRUE(answer) << "no answer to request " << i;
      ASSERT_EQ(answer->slave, i % kConcentrators + 1) << "request " << i;
      // A clean reply is shown before the next request; a damaged one never is. On a loaded machine
      // a damaged reply's last bytes may still be landing when the next request goes out, which
      // costs that next reply as it would on a real line at this pace: it counts as not heard.
      const bool shown = answer->clean && run.host.waitForRefreshes(refreshes + 1, 2s);
      if (answer->clean && !shown) ++lostToPace;
      if (shown) ++shownReplies;
      if (!answer->clean) {
        // Let the damaged reply's bytes land before the next request, as the real tick does.
        std::this_thread::sleep_for(20ms);
        run.host.call([] {});
      }
      if (shown && (answer->slave == 1 || answer->slave == kConcentrators))
        ++heardRounds[static_cast<std::size_t>(i / kConcentrators)];
      if (i == requests / 10) residentAfterWarmUp = residentKiB();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run.host.refreshes(), shownReplies) << "a reply shown twice, or a damaged one shown";
    EXPECT_LT(lostToPace, requests / 1000 + 2) << "clean replies lost";
    EXPECT_LE(static_cast<int>(run.host.messages().size()), log.exceptions);
    residentAtEnd = residentKiB();
    if (kMeasuresProcess) {
      EXPECT_LT(residentAtEnd - residentAfterWarmUp, 1024) << "resident memory grew";
    }
  }
  if (kMeasuresProcess) {
    EXPECT_EQ(threadCount(), threadsBefore) << "a thread outlived the acquisition";
  }

  // Each scan whose first and last concentrator were heard has exactly one row, across the roll-over.
  int expectedRows = 0;
  for (const int heard : heardRounds) expectedRows += heard == 2;
  ASSERT_TRUE(std::filesystem::exists("History-old.csv")) << "no roll-over happened";
  const std::string rows = readFile("History-old.csv") + readFile("History.csv");
  std::istringstream in(rows);
  int rowCount = 0;
  int lastCount = -1;
  for (std::string row; std::getline(in, row);) {
    if (row.rfind("Time", 0) == 0) continue;
    ++rowCount;
    std::istringstream fields(row.substr(17));
    std::string field;
    int scanCount = -1;
    for (int v = 0; std::getline(fields, field, ','); ++v) {
      if (field.empty()) continue;
      const double value = std::stod(field);
      if (std::isnan(value)) continue;  // that concentrator's reply was damaged
      const int slave = static_cast<int>(value) / 100000;
      const int count = static_cast<int>(value) % 100000;
      ASSERT_EQ(slave, (v - 1) / kPoints + 1) << "a value credited to the wrong concentrator: " << row;
      if (scanCount < 0) scanCount = count;
      ASSERT_EQ(count, scanCount) << "values of different scans in one row: " << row;
    }
    ASSERT_NE(scanCount, lastCount) << "a reply processed twice: " << row;
    lastCount = scanCount;
    heardRounds.at(static_cast<std::size_t>(scanCount - 1)) = -1;  // has its row
  }
  EXPECT_EQ(rowCount, expectedRows);
  for (std::size_t round = 0; round < heardRounds.size(); ++round)
    EXPECT_NE(heardRounds[round], 2) << "round " << round << " was heard from first to last but has no row";

  std::ostringstream faults;
  for (const auto& [fault, count] : log.faults) faults << fault << "=" << count << " ";
  std::cout << "soak: " << requests << " requests, " << shownReplies << " replies shown, " << lostToPace
            << " clean replies lost to the test's pace, " << rowCount << " rows, faults: " << faults.str()
            << "resident after warm-up " << residentAfterWarmUp << " KiB, at the end of polling " << residentAtEnd
            << " KiB\n";
}

}  // namespace
}  // namespace velmora
