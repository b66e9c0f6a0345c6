#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/acquisition_host.h"
#include "acquisition/acquisition_state.h"
#include "acquisition/history_log.h"
#include "acquisition/history_watch.h"
#include "serial/serial_link.h"

namespace velmora {

// "23.5 ℃": one decimal whatever the process's locale.
std::string valueText(float value);

// The one worker thread: takes complete replies out of the ring into the grid, the status matrix
// and the history, and sends the request that the poll timer has raised. It never waits for the UI
// thread: it writes into thread-safe models and posts its notices.
class PollWorker {
 public:
  PollWorker(AcquisitionState& state, SerialLink& link, HistoryLog& history, AcquisitionHost& host);

  // The thread's body, until workerRun is cleared and the worker woken.
  void run();

  // A flag has been raised (frameReady, requestPending, workerRun): look at once. Any thread.
  void wake();

  // The two steps of a pass, on the worker thread.
  void processReply();
  void sendNextRequest();

 private:
  void waitForWork();
  void reportException(const RingBytes& frame, std::size_t length);
  void showPoint(int address, int point, int pointCount, const std::uint8_t* bytes);
  void logScan(std::uint8_t count);

  AcquisitionState& state_;
  SerialLink& link_;
  HistoryLog& history_;
  AcquisitionHost& host_;
  HistoryWatch historyWatch_;

  std::optional<std::vector<float>> scan_;   // values of the open scan, by point index
  std::array<bool, 5> exceptionReported_{};  // by slave address, until it answers normally

  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  bool woken_ = false;
};

}  // namespace velmora
