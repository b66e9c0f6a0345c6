#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "records/fault_notice.h"
#include "records/hourly_records.h"

namespace velmora {

// Keeps records.db counting History.csv's rows while the line runs, off the line's path: at the start
// it opens the records, and counts every file again where they are new or were damaged; then it
// counts the rows written since, every `period`, when poked, and once more as it stops. A failure is
// told once until the records work again; a records.db another process is writing is simply counted
// next time.
// Threads: the constructor, poke() and the destructor on any one thread, rebuildShare() and opening()
// on any; the rest on
// the keeper's own thread, `tell` and `layout` included.
class RecordsKeeper {
 public:
  // What the operator reads: a text and its detail. Never waits.
  using Tell = FaultNotice::Tell;
  // The layout rows are taken to be in where no record of layout changes says otherwise.
  using Layout = std::function<HistoryLayout()>;

  static constexpr std::chrono::seconds kPeriod{60};

  RecordsKeeper(std::filesystem::path directory, Layout layout, Tell tell,
                std::chrono::milliseconds period = kPeriod);
  ~RecordsKeeper();
  RecordsKeeper(const RecordsKeeper&) = delete;
  RecordsKeeper& operator=(const RecordsKeeper&) = delete;

  // Counts what was written without waiting for the period.
  void poke();
  // While every file is being counted again: the share done, 0 to 1.
  std::optional<double> rebuildShare() const;
  // Until records.db has been opened, and whether it is counted again is known.
  bool opening() const { return rebuildPermille_.load() == kOpening; }

 private:
  void run();
  std::error_code openAndRebuild(HourlyRecords& records);
  void report(std::error_code error);
  // Until the period passes, a poke or the stop; false on the stop.
  bool waitForWork();

  std::filesystem::path directory_;
  Layout layout_;
  Tell tell_;
  FaultNotice fault_;  // the keeper's thread only
  std::chrono::milliseconds period_;
  bool busy_ = false;  // the last attempt met another process's lock; the keeper's thread only
  static constexpr int kOpening = -2;
  static constexpr int kNoRebuild = -1;
  std::atomic<int> rebuildPermille_{kOpening};

  std::mutex mutex_;  // guards poked_ and stopping_
  std::condition_variable changed_;
  bool poked_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is in place
};

}  // namespace velmora
