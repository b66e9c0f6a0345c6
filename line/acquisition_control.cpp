#include "line/acquisition_control.h"

#include <cstdio>

#include "settings/line_layout.h"
#include "settings/number_text.h"

namespace velmora {

std::string lineStateFailureText(const tty::LineState& state, std::error_code error) {
  char text[128];
  std::snprintf(text, sizeof text, "SetState(%d, %d, %d, %d), Fail. Code:%d", state.baud, state.parity, 8, 0,
                error.value());
  return text;
}

AcquisitionControl::AcquisitionControl(AcquisitionHost& host, AcquisitionOptions options)
    : host_(host),
      settingsFile_(options.settingsPath),
      history_(options.historyDirectory, options.historyRollOverBytes),
      alarms_(options.historyDirectory, options.historyRollOverBytes),
      link_(std::move(options.ports)),
      worker_(state_, link_, history_, alarms_, host) {}

AcquisitionControl::~AcquisitionControl() { tearDown(); }

void AcquisitionControl::startUp() {
  loadSettings();
  openPortAndStart();
}

void AcquisitionControl::loadSettings() {
  state_.receiveRing.reset();
  link_.setReceiveHandler([this](int port) { onPortReceive(port); });
  link_.setEventHandler([this, alive = std::weak_ptr(alive_)](SerialLink::Event event, int) {
    host_.postToUi([this, alive, event] {
      if (alive.lock()) host_.serialLinkChanged(event == SerialLink::Event::Restored);
    });
  });
  static_cast<void>(settingsFile_.CreateIfMissing());
  settings_ = settingsFile_.Load();
  // The check box shows a stored value only as off or on; one outside 0 to 2 has always been
  // shown, and kept, as off from start-up on, and the worker must not log behind an empty box.
  if (settings_.historyEnabled < 0 || settings_.historyEnabled > 2) settings_.historyEnabled = 0;
  state_.concentratorCountText.set(settings_.concentratorCountText);
  state_.historyEnabled = settings_.historyEnabled;
  state_.pointCount = lowByte(settings_.pointCountText);
  state_.lowerLimit = parseNumber(settings_.lowerLimitText);
  state_.upperLimit = parseNumber(settings_.upperLimitText);
  const AlarmSettingsValues alarmSettings = settingsFile_.LoadAlarms();
  alarms_.setSettings({alarmSettings.onDelay, alarmSettings.deadband, alarmSettings.bell});
  // A restart forgets no alarm that was not acknowledged.
  alarms_.restore(state_.pointCount);
}

void AcquisitionControl::openPortAndStart() {
  openStoredPort();
  state_.workerRun = true;
  workerThread_ = std::thread([this] { worker_.run(); });
  host_.startPollTimer(kPollPeriodMs);
}

void AcquisitionControl::setObserver(LineObserver* observer) {
  worker_.setObserver(observer);
  alarms_.setObserver(observer);
}

void AcquisitionControl::openStoredPort() {
  portOpenError_ = link_.open(lowByte(settings_.portText));
  if (portOpenError_) {
    host_.showMessage("Corvale", "串口打开失败！");
    return;
  }
  if (!link_.lineState()) return;
  const tty::LineState wanted{parseNumber(settings_.baudText), lowByte(settings_.parityText)};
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
  state_.currentAddress = 1;
  fillLabels(state_.grid, lowByte(state_.concentratorCountText.get()), state_.pointCount);
  worker_.wake();  // its clock, if it keeps one, starts ticking
}

void AcquisitionControl::OnTimer(int timerId) {
  if (timerId != kPollTimerId || !state_.running) return;
  state_.requestPending = true;
  worker_.wake();
}

void AcquisitionControl::OnExit() { host_.requestClose(); }

void AcquisitionControl::tearDown() {
  alive_.reset();
  state_.workerRun = false;
  worker_.wake();
  if (workerThread_.joinable()) workerThread_.join();
  link_.close();
}

void AcquisitionControl::onPortReceive(int port) {
  if (velmora::onPortReceive(link_, port, state_.receiveRing, state_.pointCount, &state_.statistics)) worker_.wake();
}

std::error_code AcquisitionControl::saveSerialSettings(int port, int baud, int parity) {
  settings_.portText = std::to_string(port);
  settings_.parityText = std::to_string(parity);
  settings_.baudText = std::to_string(baud);
  return settingsFile_.SaveSerial(settings_);
}

void AcquisitionControl::setConcentratorCount(int count) {
  settings_.concentratorCountText = std::to_string(count);
  state_.concentratorCountText.set(settings_.concentratorCountText);
  state_.grid.deleteAllRows();
}

std::error_code AcquisitionControl::saveSystemSettings(const std::string& lowerLimitText,
                                                       const std::string& upperLimitText,
                                                       const std::string& pointCountText, std::int32_t historyEnabled) {
  settings_.lowerLimitText = lowerLimitText;
  settings_.upperLimitText = upperLimitText;
  settings_.pointCountText = pointCountText;
  settings_.historyEnabled = historyEnabled;
  state_.historyEnabled = historyEnabled;
  const std::error_code error = settingsFile_.SaveSystem(settings_);
  state_.lowerLimit = parseNumber(lowerLimitText);
  state_.upperLimit = parseNumber(upperLimitText);
  state_.pointCount = lowByte(pointCountText);
  return error;
}

}  // namespace velmora
