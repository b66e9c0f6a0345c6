#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "serial/serial_link.h"

namespace velmora::testing {

// A line's thread for tests of the link alone: waits on the link and keeps what it reads, counting
// the wake-ups that brought bytes. Its waits also find a lost line and bring it back, as the poll
// worker's do.
class LinkReader {
 public:
  explicit LinkReader(SerialLink& link) : link_(link) {
    thread_ = std::thread([this] { run(); });
  }
  ~LinkReader() {
    stopping_ = true;
    link_.wake();
    thread_.join();
  }
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  // What has been read and not yet taken.
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(bytes_, {});
  }
  std::size_t buffered() {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  int wakeUps() const { return wakeUps_; }

 private:
  void run() {
    while (!stopping_) {
      if (link_.wait(std::nullopt, true) != SerialLink::Woke::Readable) continue;
      std::uint8_t buffer[512];
      const std::size_t n = link_.read(buffer, sizeof buffer);
      if (n == 0) continue;
      ++wakeUps_;
      std::lock_guard lock(mutex_);
      bytes_.append(reinterpret_cast<const char*>(buffer), n);
    }
  }

  SerialLink& link_;
  std::mutex mutex_;  // bytes_
  std::string bytes_;
  std::atomic<int> wakeUps_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace velmora::testing
