#include "service/line_service.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "alarms/alarm_journal.h"
#include "platform/clock_text.h"
#include "settings/product.h"

namespace velmora {
namespace {

// Blocked in the calling thread, and so in every thread it starts from now on; read from a
// descriptor by the loop instead of interrupting whichever thread happens to be writing.
FileHandle blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr))
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  FileHandle stopSignals(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!stopSignals.isOpen()) throw std::system_error(lastError(), "signalfd");
  return stopSignals;
}

std::string signalName(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

LineService::LineService(std::ostream& log, AcquisitionOptions options)
    : stopSignals_(blockStopSignals()), log_(log), control_(*this, std::move(options)) {}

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
  runUntilStopped();
  control_.tearDown();
  return 0;
}

void LineService::runUntilStopped() {
  pollfd watched[] = {{stopSignals_.get(), POLLIN, 0}, {wake_.handle(), POLLIN, 0}};
  while (!stopping_) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (watched[0].revents & POLLIN) {
      signalfd_siginfo received{};
      if (::read(stopSignals_.get(), &received, sizeof received) != sizeof received) continue;
      writeLine("", "收到 " + signalName(static_cast<int>(received.ssi_signo)) + "，停止采集。");
      return;
    }
    if (watched[1].revents & POLLIN) runPostedTasks();
  }
}

void LineService::runPostedTasks() {
  wake_.drain();
  std::deque<std::function<void()>> due;
  {
    std::lock_guard lock(tasksMutex_);
    due.swap(tasks_);
  }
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

// "COM1 (/dev/pts/3)": the number as stored, and the device it stands for here, links followed.
std::string LineService::portDescription() {
  const int number = control_.state().config.snapshot()->port;
  std::string description = "COM" + std::to_string(number);
  if (const auto device = control_.link().ports().resolve(number)) {
    std::error_code ignored;
    const auto followed = std::filesystem::weakly_canonical(*device, ignored);
    description += " (" + (followed.empty() ? *device : followed).string() + ")";
  }
  return description;
}

}  // namespace velmora
