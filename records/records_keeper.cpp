/*
 * Runs one thread that opens the hourly records, rebuilds them where needed and then counts new
 * rows at each wake. Other threads reach it through two flags set under the mutex before a notify,
 * and read the rebuild's progress from an atomic. Until opening and any rebuild have succeeded,
 * each wake tries them again and counts nothing.
 */
#include "records/records_keeper.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/file_io.h"

namespace velmora {
namespace {

constexpr std::chrono::milliseconds kBusyRetry{1000};

}  // namespace

RecordsKeeper::RecordsKeeper(std::filesystem::path directory, Layout layout, Tell tell,
                             std::chrono::milliseconds period)
    : directory_(std::move(directory)), layout_(std::move(layout)), tell_(tell),
      fault_(std::move(tell), "小时统计记录失败，长时段趋势和日报表可能不完整。", "小时统计记录已恢复。"),
      period_(period) {
  thread_ = std::thread([this] { run(); });
}

RecordsKeeper::~RecordsKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void RecordsKeeper::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  changed_.notify_one();
}

std::optional<double> RecordsKeeper::rebuildShare() const {
  const int permille = rebuildPermille_.load();
  // Both negative states, not opened yet and no rebuild, give no share; 250 gives 0.25.
  if (permille < 0) return std::nullopt;
  return permille / 1000.0;
}

void RecordsKeeper::run() {
  HourlyRecords records(directory_);
  bool open = false;
  for (bool going = true; going; going = waitForWork()) {
    if (!open) {
      const std::error_code error = openAndRebuild(records);
      open = !error;
      report(error);
    }
    if (open) report(records.catchUp(layout_()));
  }
  if (open) report(records.catchUp(layout_()));  // the rows written up to the stop
}

std::error_code RecordsKeeper::openAndRebuild(HourlyRecords& records) {
  std::error_code error = records.open();
  if (records.movedAside())
    tell_("小时统计记录文件已损坏，已另存并重新统计。",
          std::string(HourlyRecords::kFileName) + " 已另存为 " + HourlyRecords::kDamagedName + "。");
  if (error || !records.needsRebuild()) {
    rebuildPermille_ = kNoRebuild;
    return error;
  }
  rebuildPermille_ = 0;
  error = records.rebuild(layout_(), [this](double share) {
    // Kept in thousandths, so that an atomic int can carry it: a share of 0.5 is stored as 500.
    rebuildPermille_ = static_cast<int>(std::lround(share * 1000));
    std::lock_guard lock(mutex_);
    return !stopping_;
  });
  rebuildPermille_ = kNoRebuild;
  return error;
}

bool RecordsKeeper::waitForWork() {
  // Another process's lock is soon let go of: records not yet open are not left so for a period.
  const std::chrono::milliseconds wait = busy_ ? std::min(period_, kBusyRetry) : period_;
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a poke that came during a count ends the wait at
  // once, and several pokes make one pass.
  changed_.wait_for(lock, wait, [this] { return poked_ || stopping_; });
  poked_ = false;
  return !stopping_;
}

// Each call sets busy_ anew, so the last result before a wait decides its length: with the default
// period, 1 s after a lock and 60 s otherwise.
void RecordsKeeper::report(std::error_code error) {
  // Another process counting at the same moment, or a rebuild cut short by the stop: counted next time.
  busy_ = error == std::errc::resource_unavailable_try_again;
  if (busy_ || error == std::errc::operation_canceled) return;
  fault_.report(error, HourlyRecords::kFileName);
}

}  // namespace velmora
