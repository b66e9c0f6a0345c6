#include "service/nightly_report.h"

#include <utility>

#include "platform/file_io.h"
#include "platform/path_text.h"

namespace velmora {

NightlyReport::NightlyReport(std::filesystem::path directory, BasisOf basis, Tell tell, Clock clock,
                             std::chrono::milliseconds period)
    : directory_(std::move(directory)),
      basis_(std::move(basis)),
      clock_(std::move(clock)),
      period_(period),
      fault_(std::move(tell), "日报表写入失败。", "日报表写入已恢复。") {
  thread_ = std::thread([this] { run(); });
}

NightlyReport::~NightlyReport() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void NightlyReport::run() {
  do writeDue();
  while (waitForWork());
}

void NightlyReport::writeDue() {
  const ReportDay yesterday = ReportDay::of(clock_()).before();
  if (tried_ == yesterday) return;
  tried_ = yesterday;
  const std::string name = dailyReportFileName(yesterday, ".csv");
  std::error_code error;
  if (std::filesystem::exists(directory_ / kFolderName / pathOfUtf8(name), error)) return;
  fault_.report(write(yesterday), std::string(kFolderName) + "/" + name);
}

std::error_code NightlyReport::write(const ReportDay& day) {
  const Basis basis = basis_();
  DailyReport report;
  if (const std::error_code error = readDailyReport(directory_, day, basis.limits, basis.layout, report)) return error;
  const std::filesystem::path folder = directory_ / kFolderName;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return error;
  return replaceFile(folder / pathOfUtf8(dailyReportFileName(day, ".csv")), dailyReportCsv(report));
}


bool NightlyReport::waitForWork() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, period_, [this] { return stopping_; });
  return !stopping_;
}

}  // namespace velmora
