#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "line/line_statistics.h"
#include "records/reading_feed.h"
#include "line/reading_grid.h"
#include "line/receive_ring.h"
#include "line/traffic_log.h"
#include "settings/line_config.h"

namespace velmora {

// The line's settings in force, replaced whole: a reader takes one snapshot and works with it for as
// long as it needs, so it never sees half old, half new values. Behind a small mutex rather than
// std::atomic<std::shared_ptr>: the lock is held only to copy or swap a pointer, never while waiting,
// and a plain mutex is what ThreadSanitizer and every standard library know exactly, where the atomic
// form is a lock of its own inside the library (GCC's is not lock-free) and missing in some.
class SharedLineConfig {
 public:
  std::shared_ptr<const LineConfig> snapshot() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  // Any thread; in practice the UI thread, when the settings change.
  void replace(const LineConfig& config) {
    auto next = std::make_shared<const LineConfig>(config);
    std::lock_guard lock(mutex_);
    config_.swap(next);  // the old one goes when its last reader lets it go, outside the lock here
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LineConfig> config_ = std::make_shared<const LineConfig>();
};

// Rows that wait in memory for a file that cannot take them now, for the status strip to show until
// they are out ("⚠ 历史数据未写入，暂存 n 行"). Each count is stored by the thread that writes its file,
// after every write, and read by the UI thread without waiting for that thread or its lock.
struct RowsWaiting {
  std::atomic<std::size_t> history{0};       // History.csv: the poll worker, after each row it logs
  std::atomic<std::size_t> alarmJournal{0};  // Alarms.csv: the alarm log, on the worker (readings, turns)
                                             // or the UI thread (acknowledgements, a new layout)
  std::atomic<std::size_t> publishQueue{0};  // the publishing queue's records: the publisher's thread,
                                             // after each wake-up (at least once a second)
};

// Everything the UI thread and the line's thread (the poll worker) share. Flags are read and written
// whole, the settings in force as one snapshot; the ring and its frameReady flag have their own lock.
struct AcquisitionState {
  std::atomic<bool> workerRun{true};
  std::atomic<bool> running{false};
  std::atomic<bool> requestPending{false};
  std::atomic<std::uint8_t> currentAddress{1};

  SharedLineConfig config;  // the worker takes one snapshot per reply and per request

  ReceiveRing receiveRing;
  StatusMatrix statusMatrix;
  GridModel grid;
  LineStatistics statistics;  // beside the grid, never changing what it shows
  TrafficLog traffic;
  ReadingFeed readings;  // each reply's values, for the trend
  RowsWaiting rowsWaiting;
};

}  // namespace velmora
