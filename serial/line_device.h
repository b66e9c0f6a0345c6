#pragma once

// Inside the serial room only: one open line as the system gives it, under the serial link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/wake.h"
#include "serial/com_ports.h"
#include "serial/line_state.h"

namespace velmora {

// An open line for the link's exclusive use. Its own settings, as found, are put back when it closes.
// The line's thread waits on it, reads and writes; the thread that opened it may set its line state.
class LineDevice {
 public:
  using Clock = std::chrono::steady_clock;

  // Nothing where the line does not open; `error` says why.
  static std::unique_ptr<LineDevice> open(const std::filesystem::path& device, std::error_code& error);
  virtual ~LineDevice() = default;

  virtual std::error_code apply(const tty::LineState& state) = 0;
  virtual std::optional<tty::LineState> state() const = 0;

  // What has arrived, without waiting: 0 when nothing has, nothing at all when the line is gone.
  virtual std::optional<std::size_t> read(std::uint8_t* buffer, std::size_t capacity) = 0;
  // How many bytes went out within `patience`.
  virtual std::size_t write(const std::uint8_t* bytes, std::size_t count, std::chrono::milliseconds patience) = 0;

  struct Waited {
    bool signalled = false;  // the wake
    bool readable = false;   // bytes to read, or the line has gone
  };
};

// The COM numbers the system lists as its lines (Windows keeps them in the registry), or nothing where
// it keeps no such list and every number is to be tried.
std::optional<std::vector<int>> listedLines();

// Opens a line just to see whether it can be had, as the port list asks, changing nothing on it.
OpenedLine openLineToProbe(const std::filesystem::path& device);

// One wait of the system's on `wake` and, where there is one, the line's bytes, until `until` (none:
// for as long as it takes).
LineDevice::Waited waitOn(const Wake& wake, LineDevice* line, std::optional<LineDevice::Clock::time_point> until);

}  // namespace velmora
