#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "line/acquisition_host.h"
#include "line/acquisition_state.h"
#include "alarms/alarm_log.h"
#include "records/history_log.h"
#include "records/records_keeper.h"
#include "line/line_observer.h"
#include "line/poll_worker.h"
#include "serial/serial_link.h"
#include "settings/settings_file.h"

namespace velmora {


// "SetState(baud, parity, 8, 0), Fail. Code:errno": what the operator is told when a port will not
// take its line state.
std::string lineStateFailureText(const tty::LineState& state, std::error_code error);

// The poll tick: the worker's own clock raises a request every `period` while acquisition runs, off
// the UI thread. Tests and benchmarks that pace the line themselves tick by hand instead, with
// AcquisitionControl::tickNow, which raises it exactly as the clock would.
struct PollClock {
  std::chrono::milliseconds period{kPollPeriodMs};
  bool byHand = false;
};

// The line's thread as the system's tools list it.
inline constexpr const char* kLineThreadName = "velmora-line";

struct AcquisitionOptions {
  ComPorts ports = ComPorts();
  std::filesystem::path settingsPath = "config.ini";
  std::filesystem::path historyDirectory = ".";
  std::uint64_t historyRollOverBytes = HistoryLog::kRollOverBytes;
  PollClock pollClock = PollClock();
};

// The acquisition's life: start-up, start and stop, the poll tick, exit and tear-down, with the
// state every thread shares. All of it runs on the UI thread except the poll worker, the line's one
// thread, which owns the port's waits, reads and writes.
class AcquisitionControl {
 public:
  explicit AcquisitionControl(AcquisitionHost& host, AcquisitionOptions options = AcquisitionOptions());
  ~AcquisitionControl();
  AcquisitionControl(const AcquisitionControl&) = delete;
  AcquisitionControl& operator=(const AcquisitionControl&) = delete;

  // Start-up, in two steps so that a window can list the ports between them, while the stored
  // port is not yet held by the program itself:
  //  - loadSettings: empties the ring, takes the link's notices, creates and loads config.ini, telling
  //    of a file in which none of its sections is found;
  //  - openPortAndStart: opens the stored port and sets its line state, reporting either failure
  //    and going on, then starts the poll worker and its clock.
  void startUp();
  void loadSettings();
  void openPortAndStart();

  void OnStartStop();
  void OnExit();

  // A tick of the poll clock now, as the worker's own clock gives it: a request while acquisition
  // runs, nothing while it is stopped. Any thread; for a clock ticked by hand.
  void tickNow() { worker_.tick(); }

  // Stops the worker and closes the port; returns promptly whatever the line or the operator is
  // doing. Called by the destructor if not before.
  void tearDown();


  // The settings pages hand over plain values; each change puts the numbers derived from all the
  // texts in force as one LineConfig, and the alarms of points and concentrators that the layout
  // (concentrator count, points per concentrator) no longer has return. The communication page,
  // after a successful open: the values applied to the port, written to config.ini.
  std::error_code saveSerialSettings(int port, int baud, int parity);
  // A concentrator count chosen on the acquisition settings page: in force at once, in memory
  // only, and the grid empties until its labels are rebuilt.
  void setConcentratorCount(int count);
  // The acquisition settings page's Save: the texts as typed go to config.ini with the count in
  // force, and the numbers derived from them go into force whether or not the write succeeded.
  std::error_code saveSystemSettings(const std::string& lowerLimitText, const std::string& upperLimitText,
                                     const std::string& pointCountText, std::int32_t historyEnabled);

  // Someone beside the window to tell of scans and alarm rows; set before acquisition starts, and
  // kept alive until tearDown.
  void setObserver(LineObserver* observer);

  // While records.db is being counted again from every history file: the share done, 0 to 1. Any thread.
  std::optional<double> recordsRebuildShare() const { return records_ ? records_->rebuildShare() : std::nullopt; }
  // Until records.db is open and whether it is counted again is known. Any thread.
  bool recordsOpening() const { return records_ && records_->opening(); }

  // Why the stored port did not open at start-up; empty when it did.
  std::error_code portOpenError() const { return portOpenError_; }

  AcquisitionState& state() { return state_; }
  SerialLink& link() { return link_; }
  AlarmLog& alarms() { return alarms_; }
  const SettingsValues& settings() const { return settings_; }
  const PollClock& pollClock() const { return pollClock_; }
  const SettingsFile& settingsFile() const { return settingsFile_; }

 private:
  void openStoredPort();
  void startArchive();
  void startRecords();
  void putSettingsInForce();

  AcquisitionHost& host_;
  SettingsFile settingsFile_;
  SettingsValues settings_;  // the texts as read or set; UI thread only
  AcquisitionState state_;
  std::unique_ptr<HistoryArchive> archive_;  // while 历史归档 keeps days; outlives the log's use of it
  HistoryLog history_;
  std::unique_ptr<RecordsKeeper> records_;  // from the start-up until the line's thread has stopped
  AlarmLog alarms_;
  SerialLink link_;
  PollWorker worker_;
  std::thread workerThread_;
  PollClock pollClock_;
  std::error_code portOpenError_;
  // Queued calls on the UI thread run only while this lives: tear-down lets it go.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace velmora
