/*
 * Hosts the acquisition core on the thread that calls run, which sleeps on two handles at once:
 * the stop requests and the wake of the task queue. Work from elsewhere enters through postToUi
 * and is carried out by that loop in the order it was queued. Messages, notices and alarm changes
 * all end in writeLine, which puts one timestamped line on the log.
 */
#include "service/line_service.h"

#include <ctime>
#include <system_error>

#include "alarms/alarm_journal.h"
#include "platform/clock_text.h"
#include "settings/product.h"

namespace velmora {

LineService::LineService(std::ostream& log, AcquisitionOptions options)
    : log_(log), control_(*this, std::move(options)) {}

// After a completed run this is a second tearDown, so tearDown must bear repeating; it is the
// first when an exception left run.
LineService::~LineService() { control_.tearDown(); }

int LineService::run(const std::function<void()>& whenPortOpen) {
  control_.startUp();
  if (const std::error_code error = control_.portOpenError()) {
    // Beneath the core's own "串口打开失败！" line: which port, and why.
    writeLine("", portDescription() + ": " + openFailureReason(error));
    control_.tearDown();
    return 1;
  }
  if (whenPortOpen) whenPortOpen();
  control_.OnStartStop();
  writeLine("", "开始采集。", portDescription());
  std::unique_ptr<NightlyReport> nightly = startNightlyReport();
  runUntilStopped();
  // Ended before the core is torn down, because its callbacks read control_.
  nightly.reset();
  control_.tearDown();
  return 0;
}

// Read once at the start, as 保留天数 is.
std::unique_ptr<NightlyReport> LineService::startNightlyReport() {
  if (!control_.settingsFile().LoadArchive().dailyReport) return nullptr;
  return std::make_unique<NightlyReport>(
      control_.alarms().currentPath().parent_path(),
      [this] {
        const auto config = control_.state().config.snapshot();
        return NightlyReport::Basis{{config->lowerLimit, config->upperLimit},
                                    {config->concentratorCount, config->pointCount}};
      },
      [this](const std::string& text, const std::string& detail) { writeLine("", text, detail); });
}

void LineService::runUntilStopped() {
  while (!stopping_) {
    if (waitForAny({stopRequests_.handle(), wake_.handle()}) == 0) {
      const auto request = stopRequests_.take();
      if (!request) continue;
      writeLine("", "收到 " + *request + "，停止采集。");
      return;
    }
    runPostedTasks();
  }
}

void LineService::runPostedTasks() {
  // Drained before the swap: a task queued in between signals again and costs at most an empty
  // turn. Drained afterwards, that signal could be lost and its task left waiting.
  wake_.drain();
  std::deque<std::function<void()>> due;
  {
    std::lock_guard lock(tasksMutex_);
    due.swap(tasks_);
  }
  // Run without tasksMutex_, so a task may itself call postToUi; what it posts waits for the next
  // turn.
  for (auto& task : due) task();
}

void LineService::postToUi(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.signal();
}

void LineService::showMessage(const std::string& caption, const std::string& text) { writeLine(caption, text); }

void LineService::showNotice(NoticeSubject, const std::string& caption, const std::string& text,
                             const std::string& detail) {
  writeLine(caption, text, detail);
}

void LineService::requestClose() {
  // Posted even from the loop's own thread: stopping_ is a plain bool, and the post also ends the
  // loop's sleep.
  postToUi([this] { stopping_ = true; });
}

void LineService::serialLinkChanged(bool connected) {
  writeLine(product::kSerialCaption, connected ? "串口已重新连接，采集继续。" : "串口已断开，正在每秒重试连接……");
}

// "集中器2: 集中器失联 报警", in the journal's words.
void LineService::concentratorAlarmChanged(const AlarmEvent& event) {
  writeLine(event.label, conditionText(event.condition) + " " + changeAndDetailText(event));
}

void LineService::writeLine(const std::string& caption, const std::string& text, const std::string& detail) {
  std::string line = dateTimeText(std::time(nullptr)) + ' ';
  if (!caption.empty()) line += caption + ": ";
  line += text;
  if (!detail.empty()) line += ' ' + detail;
  line += '\n';
  std::lock_guard lock(logMutex_);
  log_ << line << std::flush;
}

std::string LineService::portDescription() {
  return control_.link().ports().describe(control_.state().config.snapshot()->port);
}

}  // namespace velmora
