#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "line/acquisition_control.h"
#include "line/line_observer.h"
#include "platform/stop_requests.h"
#include "platform/wake.h"
#include "service/nightly_report.h"

namespace velmora {

// The line without a window: the acquisition core hosted by a plain task loop on the thread that
// calls run(), its messages and notices written to a log stream one timestamped line each.
//
// Constructing it takes the system's stop requests (SIGTERM and SIGINT, or Ctrl+C and the console
// closing on Windows) for run() alone, before the core starts any thread: no signal handler ever
// interrupts a write, and no row of History.csv or Alarms.csv is left half-written.
class LineService final : public AcquisitionHost {
 public:
  explicit LineService(std::ostream& log, AcquisitionOptions options = AcquisitionOptions());
  ~LineService() override;
  LineService(const LineService&) = delete;
  LineService& operator=(const LineService&) = delete;

  // The line's core, for a listener beside it to attach once the port is open and to outlive run().
  AcquisitionControl& control() { return control_; }

  // Starts up as the window does (config.ini, the stored port), calls `whenPortOpen` once the port
  // is the program's, acquires at once and runs the loop until a stop request, then tears down.
  // 0 then; 1 at once when the stored port did not open, so that a service manager tries again later.
  int run(const std::function<void()>& whenPortOpen = {});

  void showMessage(const std::string& caption, const std::string& text) override;
  void showNotice(NoticeSubject subject, const std::string& caption, const std::string& text,
                  const std::string& detail) override;
  void postToUi(std::function<void()> task) override;
  void refreshDataPage() override {}
  void showDataPage() override {}
  void setStartStopText(const std::string&) override {}
  void requestClose() override;
  void serialLinkChanged(bool connected) override;
  void concentratorAlarmChanged(const AlarmEvent& event) override;

 private:
  void writeLine(const std::string& caption, const std::string& text, const std::string& detail = "");
  std::string portDescription();
  // The day before's report each night, with 日报表=1; none without.
  std::unique_ptr<NightlyReport> startNightlyReport();
  void runUntilStopped();
  void runPostedTasks();

  // First of all: in place before the core's members start their threads.
  StopRequests stopRequests_;
  Wake wake_;  // tells the loop of posted tasks
  std::ostream& log_;
  std::mutex logMutex_;
  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;  // the loop's own thread only
  AcquisitionControl control_;
};

}  // namespace velmora
