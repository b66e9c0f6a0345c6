/*
 * Ties the serial link, the worker thread and the user interface together. startUp loads the
 * settings into the shared state first, because opening the port and labelling the grid use them,
 * then opens the port and starts the worker and the poll timer. While running, a timer tick raises
 * requestPending and wakes the worker, which is also woken when received bytes call for it.
 */
#include "acquisition/acquisition_control.h"

#include <cstdio>

#include "settings/number_text.h"

namespace velmora {

AcquisitionControl::AcquisitionControl(AcquisitionHost& host, AcquisitionOptions options)
    : host_(host),
      settingsFile_(options.settingsPath),
      history_(options.historyDirectory, options.historyRollOverBytes),
      link_(std::move(options.ports)),
      worker_(state_, link_, history_, host) {}

AcquisitionControl::~AcquisitionControl() { tearDown(); }

void AcquisitionControl::startUp() {
  loadSettings();
  openPortAndStart();
}

void AcquisitionControl::loadSettings() {
  state_.receiveRing.reset();
  // The handler posts to the UI thread, and alive is tested there when the post runs. A post still
  // queued when tearDown resets alive_ therefore does nothing.
  link_.setReceiveHandler([this, alive = std::weak_ptr(alive_)](int port) {
    host_.postToUi([this, alive, port] {
      if (alive.lock()) onPortReceive(port);
    });
  });
  static_cast<void>(settingsFile_.CreateIfMissing());
  settings_ = settingsFile_.Load();
  state_.concentratorCountText.set(settings_.concentratorCountText);
  state_.historyEnabled = settings_.historyEnabled;
  state_.pointCount = lowByte(settings_.pointCountText);
  state_.lowerLimit = parseNumber(settings_.lowerLimitText);
  state_.upperLimit = parseNumber(settings_.upperLimitText);
}

void AcquisitionControl::openPortAndStart() {
  openStoredPort();
  state_.workerRun = true;
  // workerRun is set before the thread starts, since run() ends once it finds the flag cleared.
  workerThread_ = std::thread([this] { worker_.run(); });
  host_.startPollTimer(kPollPeriodMs);
}

void AcquisitionControl::openStoredPort() {
  // A true result from open means failure.
  if (link_.open(lowByte(settings_.portText))) {
    host_.showMessage("Corvale", "串口打开失败！");
    return;
  }
  if (!link_.lineState()) return;
  const tty::LineState wanted{parseNumber(settings_.baudText), lowByte(settings_.parityText)};
  if (const auto error = link_.setLineState(wanted)) {
    char text[128];
    std::snprintf(text, sizeof text, "SetState(%d, %d, %d, %d), Fail. Code:%d", wanted.baud, wanted.parity, 8, 0,
                  error.value());
    host_.showMessage("", text);
  }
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
}

void AcquisitionControl::OnTimer(int timerId) {
  if (timerId != kPollTimerId || !state_.running) return;
  state_.requestPending = true;
  worker_.wake();
}

void AcquisitionControl::OnExit() { host_.requestClose(); }

// The order matters: the flag is cleared before the wake so that the worker sees it, and the join
// comes before the close so that the worker is not left using a closed link. The joinable test
// covers a control that was never started.
void AcquisitionControl::tearDown() {
  alive_.reset();
  state_.workerRun = false;
  worker_.wake();
  if (workerThread_.joinable()) workerThread_.join();
  link_.close();
}

void AcquisitionControl::onPortReceive(int port) {
  if (velmora::onPortReceive(link_, port, state_.receiveRing, state_.pointCount)) worker_.wake();
}

}  // namespace velmora
