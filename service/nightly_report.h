#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "records/fault_notice.h"
#include "reports/daily_report.h"

namespace velmora {

// velmorad's daily report (历史归档 日报表=1): the day before's report as reports/日报表-YYYYMMDD.csv,
// written once the local day has turned, at the start too where that file is missing; a file already
// there is left as it is. Written whole or not at all (replaceFile). A day is tried once: a failure is
// told once, until a later day's report is written again.
// Threads: the constructor and the destructor on any one thread; the rest on its own thread, the
// callbacks included, so that the day's files are never read on the line's thread.
class NightlyReport {
 public:
  static constexpr const char* kFolderName = "reports";
  // How often it looks whether the day has turned: the report comes within this after midnight.
  static constexpr std::chrono::seconds kPeriod{30};

  // What the operator reads: a text and its detail. Never waits.
  using Tell = FaultNotice::Tell;
  // What the report is counted by, as the line is set now.
  struct Basis {
    ReportLimits limits;
    HistoryLayout layout;
  };
  using BasisOf = std::function<Basis()>;
  // The present moment: the system's, or a test's.
  using Clock = std::function<std::time_t()>;

  NightlyReport(std::filesystem::path directory, BasisOf basis, Tell tell,
                Clock clock = [] { return std::time(nullptr); }, std::chrono::milliseconds period = kPeriod);
  ~NightlyReport();
  NightlyReport(const NightlyReport&) = delete;
  NightlyReport& operator=(const NightlyReport&) = delete;

 private:
  void run();
  void writeDue();
  std::error_code write(const ReportDay& day);
  // Until the period passes or the stop; false on the stop.
  bool waitForWork();

  std::filesystem::path directory_;
  BasisOf basis_;
  Clock clock_;
  std::chrono::milliseconds period_;
  std::optional<ReportDay> tried_;  // the last day whose report was due; its own thread only
  FaultNotice fault_;             // its own thread only

  std::mutex mutex_;  // guards stopping_
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is in place
};

}  // namespace velmora
