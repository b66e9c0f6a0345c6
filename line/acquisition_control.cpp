/*
 * Takes the acquisition from start-up to tear-down around one worker thread. Settings are kept as
 * texts; each change derives a LineConfig from them, shared as a snapshot and given to the alarm
 * log as a layout. The settings must be loaded before the port is opened, because the port and its
 * line state are taken from that snapshot. Start and stop only turn polling on and off; the thread
 * lives on until tear-down.
 */
#include "line/acquisition_control.h"

#include <cstdio>

#include "platform/file_io.h"
#include "platform/thread_name.h"
#include "settings/product.h"

namespace velmora {

// Gives the error's number without its text: 9600 baud, parity 0 and error 5 read "SetState(9600,
// 0, 8, 0), Fail. Code:5".
std::string lineStateFailureText(const tty::LineState& state, std::error_code error) {
  char text[128];
  std::snprintf(text, sizeof text, "SetState(%d, %d, %d, %d), Fail. Code:%d", state.baud, state.parity, 8, 0,
                error.value());
  return text;
}

// Members are built in the order the header declares them: state_ has to come before alarms_,
// which is handed the address of one of its counters, and before worker_.
AcquisitionControl::AcquisitionControl(AcquisitionHost& host, AcquisitionOptions options)
    : host_(host),
      settingsFile_(options.settingsPath),
      history_(options.historyDirectory, options.historyRollOverBytes),
      alarms_(options.historyDirectory, options.historyRollOverBytes, &state_.rowsWaiting.alarmJournal),
      link_(std::move(options.ports)),
      worker_(state_, link_, history_, alarms_, host),
      pollClock_(options.pollClock) {}

AcquisitionControl::~AcquisitionControl() { tearDown(); }

void AcquisitionControl::startUp() {
  loadSettings();
  openPortAndStart();
}

void AcquisitionControl::loadSettings() {
  state_.receiveRing.reset();
  link_.setEventHandler([this, alive = std::weak_ptr(alive_)](SerialLink::Event event, int) {
    host_.postToUi([this, alive, event] {
      // Checked when the task runs, not when it is queued: a task still waiting at tear-down finds
      // alive_ gone and leaves the host alone.
      if (alive.lock()) host_.serialLinkChanged(event == SerialLink::Event::Restored);
    });
  });
  // The first-run values are still in force, in memory, when the file cannot be made.
  if (const auto error = settingsFile_.CreateIfMissing())
    host_.showMessage(product::kSerialCaption, "配置文件无法创建，本次使用默认设置。" +
                                                   writeFailureText(error, settingsFile_.path().filename().string()) +
                                                   "。");
  if (settingsFile_.HoldsNoKnownSection())
    host_.showMessage(product::kSerialCaption, settingsFile_.path().filename().string() +
                                                   " 中找不到 [串口配置] 一节：文件可能不是 UTF-8 或 GB18030 编码。");
  settings_ = settingsFile_.Load();
  startArchive();
  startRecords();
  const AlarmSettingsValues alarmSettings = settingsFile_.LoadAlarms();
  alarms_.setSettings({alarmSettings.onDelay, alarmSettings.deadband, alarmSettings.bell});
  // A restart forgets no alarm that was not acknowledged; those the layout no longer has return as
  // the settings go into force.
  alarms_.restore(lineConfigOf(settings_).pointCount);
  putSettingsInForce();
}

// Once, before the line's thread starts: a change of 保留天数 takes effect at the next start.
void AcquisitionControl::startArchive() {
  const ArchiveSettingsValues archive = settingsFile_.LoadArchive();
  // Zero days means no archive, and a second call keeps the one already made.
  if (archive_ || archive.keepDays == 0) return;
  archive_ = std::make_unique<HistoryArchive>(
      history_.currentPath().parent_path(), archive.keepDays, [this](const std::string& text, const std::string& detail) {
        host_.showNotice(NoticeSubject::HistoryArchive, "", text, detail);
      });
  // The log gets a bare pointer, so archive_ is declared before history_ and is destroyed after
  // it.
  history_.setArchive(archive_.get());
}

void AcquisitionControl::startRecords() {
  if (records_) return;
  records_ = std::make_unique<RecordsKeeper>(
      history_.currentPath().parent_path(),
      [this] {
        // Both counts come from one snapshot, so they belong to the same settings even if a change
        // comes in between.
        const auto config = state_.config.snapshot();
        return HistoryLayout{config->concentratorCount, config->pointCount};
      },
      [this](const std::string& text, const std::string& detail) {
        host_.showNotice(NoticeSubject::HourlyRecords, "", text, detail);
      });
}

void AcquisitionControl::putSettingsInForce() {
  const LineConfig config = lineConfigOf(settings_);
  state_.config.replace(config);
  for (const AlarmEvent& event : alarms_.setLayout({config.concentratorCount, config.pointCount}))
    if (event.condition == AlarmCondition::ConcentratorLost) host_.concentratorAlarmChanged(event);
}

void AcquisitionControl::openPortAndStart() {
  openStoredPort();
  // Set before the thread exists, so the worker cannot start on a cleared flag. The thread starts
  // even if the port did not open.
  state_.workerRun = true;
  workerThread_ = std::thread([this] {
    nameThisThread(kLineThreadName);
    worker_.run();
  });
  if (!pollClock_.byHand) worker_.startClock(pollClock_.period);
}

void AcquisitionControl::setObserver(LineObserver* observer) {
  worker_.setObserver(observer);
  alarms_.setObserver(observer);
}

void AcquisitionControl::openStoredPort() {
  const std::shared_ptr<const LineConfig> config = state_.config.snapshot();
  portOpenError_ = link_.open(config->port);
  if (portOpenError_) {
    host_.showMessage(product::kSerialCaption, "串口打开失败！");
    return;
  }
  // A port that gives no line state is not asked to take one, and nothing is reported.
  if (!link_.lineState()) return;
  const tty::LineState wanted{config->baud, config->parityByte};
  if (const auto error = link_.setLineState(wanted)) host_.showMessage("", lineStateFailureText(wanted, error));
}

void AcquisitionControl::OnStartStop() {
  if (state_.running) {
    state_.running = false;
    host_.setStartStopText("启动");
    return;
  }
  host_.setStartStopText("停止");
  host_.showDataPage();
  state_.running = true;
  // Each start begins at the first address, wherever the last stop left off.
  state_.currentAddress = 1;
  const std::shared_ptr<const LineConfig> config = state_.config.snapshot();
  fillLabels(state_.grid, config->concentratorCount, config->pointCount);
  worker_.wake();  // its clock, if it keeps one, starts ticking
}

void AcquisitionControl::OnExit() { host_.requestClose(); }

void AcquisitionControl::tearDown() {
  alive_.reset();
  // The flag is cleared before the wake, so the woken worker can see it, and the thread is joined
  // before the port it uses is closed. A second call finds no thread left to join.
  state_.workerRun = false;
  worker_.wake();
  if (workerThread_.joinable()) workerThread_.join();
  link_.close();
  records_.reset();  // after the last row, which it counts as it stops
}

std::error_code AcquisitionControl::saveSerialSettings(int port, int baud, int parity) {
  settings_.portText = std::to_string(port);
  settings_.parityText = std::to_string(parity);
  settings_.baudText = std::to_string(baud);
  // In force before the file is written, so a failed write returns its error but leaves the new
  // values in use.
  putSettingsInForce();
  return settingsFile_.SaveSerial(settings_);
}

void AcquisitionControl::setConcentratorCount(int count) {
  settings_.concentratorCountText = std::to_string(count);
  putSettingsInForce();
  // The rows of the old count go now; OnStartStop fills the labels again at the next start.
  state_.grid.deleteAllRows();
}

std::error_code AcquisitionControl::saveSystemSettings(const std::string& lowerLimitText,
                                                       const std::string& upperLimitText,
                                                       const std::string& pointCountText, std::int32_t historyEnabled) {
  settings_.lowerLimitText = lowerLimitText;
  settings_.upperLimitText = upperLimitText;
  settings_.pointCountText = pointCountText;
  settings_.historyEnabled = historyEnabled;
  const std::error_code error = settingsFile_.SaveSystem(settings_);
  putSettingsInForce();
  return error;
}

}  // namespace velmora
