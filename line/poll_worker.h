#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line/acquisition_host.h"
#include "line/acquisition_state.h"
#include "alarms/alarm_log.h"
#include "records/history_log.h"
#include "records/history_watch.h"
#include "line/line_observer.h"
#include "line/modbus_frame.h"
#include "serial/serial_link.h"

namespace velmora {

struct CellTextBuffer;

// The line's one thread: it owns the port's waits, reads and writes. On its clock's tick it writes the
// request, sleeps until the whole reply is in (or can no longer be), takes it into the ring and from
// there into the grid, the status matrix and the history. It never waits for the UI thread: it
// writes into thread-safe models and posts its notices.
class PollWorker {
 public:
  PollWorker(AcquisitionState& state, SerialLink& link, HistoryLog& history, AlarmLog& alarms, AcquisitionHost& host);

  // The thread's body, until workerRun is cleared and the worker woken.
  void run();

  // A flag has been raised (requestPending, workerRun, running): look at once. Any thread.
  void wake() { link_.wake(); }

  // From now on the worker raises a request itself every `period` while acquisition runs, at fixed
  // steps from this call, as a window's timer would: no tick waits for the UI thread.
  void startClock(std::chrono::milliseconds period);

  // One tick of the clock now, raising a request as the clock does: only while acquisition runs.
  // Any thread; for tests and benchmarks that pace the line themselves.
  void tick();

  // Told of every complete scan from now on; nullptr for no one.
  void setObserver(LineObserver* observer) { observer_ = observer; }

  // The two steps of a pass, on the worker thread.
  void processReply();
  void sendNextRequest();

 private:
  std::optional<std::chrono::steady_clock::time_point> nextTick();
  // Reads what the line brought; a whole frame goes on into the grid.
  void takeArrivals();
  void raiseRequest();
  void reportException(const RingBytes& frame, std::size_t length);
  // A turn of `address` has been counted: its concentrator's alarm follows how the line now hears it.
  void judgeHearing(int address);
  void watchAlarmJournal();
  // The line's counters and traffic: what a turn came to.
  void noteDamage(Damage why, std::span<const std::uint8_t> bytes,
                  std::chrono::system_clock::time_point receivedAt = std::chrono::system_clock::now());
  void closeTurn(std::span<const std::uint8_t> leftover, unsigned pointCount);
  // One point's value into the scan and its status into the matrix; the cell's text, if it has a
  // cell, goes into `text`.
  std::optional<GridCell> takePoint(int address, int point, const LineConfig& config, PointBytes raw, float value,
                                    CellTextBuffer& text);
  // A scan holds the values of the layout it opened with, the row History.csv gets.
  void openScan(HistoryLayout layout);
  void logScan(std::time_t when);
  void closeScan(const LineConfig& config);

  AcquisitionState& state_;
  SerialLink& link_;
  HistoryLog& history_;
  AlarmLog& alarms_;
  AcquisitionHost& host_;
  HistoryWatch historyWatch_;
  HistoryWatch alarmJournalWatch_{kAlarmJournalFile, "报警记录"};

  struct OpenScan {
    HistoryLayout layout;
    std::vector<float> values;  // by point index
    std::vector<PointStatus> statuses;
  };
  std::optional<OpenScan> scan_;
  std::atomic<LineObserver*> observer_{nullptr};
  std::array<bool, 5> exceptionReported_{};  // by slave address, until it answers normally
  int awaiting_ = 0;                         // the address of the last request
  bool turnTold_ = true;                     // whether its outcome has been counted
  std::size_t replyExpected_ = 0;            // a normal reply's length while one is awaited, else 0
  std::size_t receivedThisTurn_ = 0;
  // While bytes are known to be on the wire: when they can all be in, the rest of a reply that has
  // begun or, on a line that gives replies a byte at a time, the whole reply from its request on. The
  // line is not listened to until then.
  std::optional<std::chrono::steady_clock::time_point> restDue_;
  // Whether the last reply was whole at its first read. A line that hands replies over whole (a
  // buffering adapter, a simulator) is listened to from the request on, so that a reply is taken the
  // moment it is there; on one that gives them a byte at a time no reply can be whole before its wire
  // time, and the thread sleeps until then rather than waking for its first byte as well.
  bool repliesComeWhole_ = true;

  std::mutex clockMutex_;  // the clock, set by the UI thread
  std::optional<std::chrono::steady_clock::duration> clockPeriod_;
  std::chrono::steady_clock::time_point clockOrigin_;
};

}  // namespace velmora
