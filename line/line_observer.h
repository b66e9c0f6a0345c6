#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "alarms/alarm_log.h"

namespace velmora {

// A point's reading in a complete scan, as a listener outside the window sees it.
enum class PointStatus : std::uint8_t {
  Normal,
  High,     // above the upper limit
  Low,      // below the lower limit
  Silent,   // the concentrator reported the sensor silent
  Missing,  // no number: its concentrator was not heard in this scan, or sent no number
};

// A complete scan: every concentrator asked once, in address order.
struct ClosedScan {
  std::chrono::system_clock::time_point time;  // History.csv's row carries these seconds
  int pointCount;                              // per concentrator, which places each index
  std::span<const float> values;               // by point index across the line
  std::span<const PointStatus> statuses;
};

// Someone beside the window who follows the line: called on the acquisition's own threads, so a
// listener returns at once; it never waits for another thread. It hears of a scan before History.csv
// has its row, and of each alarm journal row (as an AlarmListener) before Alarms.csv has it, so that
// what it keeps of them may be kept no later than the files.
class LineObserver : public AlarmListener {
 public:
  // On the poll worker, for every complete scan, whether or not history is logged.
  virtual void scanClosed(const ClosedScan& scan) = 0;
};

}  // namespace velmora
