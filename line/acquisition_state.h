#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "line/line_statistics.h"
#include "records/reading_feed.h"
#include "line/reading_grid.h"
#include "line/receive_ring.h"
#include "line/traffic_log.h"

namespace velmora {

// A text that one thread replaces while another reads it: a reader always gets a whole one.
class SharedText {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Everything the UI thread, the receive handler and the poll worker share. Flags and numbers are
// read and written whole; the ring and its frameReady flag have their own lock.
struct AcquisitionState {
  std::atomic<bool> workerRun{true};
  std::atomic<bool> running{false};
  std::atomic<bool> requestPending{false};
  std::atomic<std::uint8_t> currentAddress{1};

  SharedText concentratorCountText;  // "1" to "4"; the worker reads it at every use
  std::atomic<std::uint8_t> pointCount{0};
  std::atomic<std::int32_t> lowerLimit{0};
  std::atomic<std::int32_t> upperLimit{0};
  std::atomic<std::int32_t> historyEnabled{0};

  ReceiveRing receiveRing;
  StatusMatrix statusMatrix;
  GridModel grid;
  LineStatistics statistics;  // beside the grid, never changing what it shows
  TrafficLog traffic;
  ReadingFeed readings;  // each reply's values, for the trend
};

}  // namespace velmora
