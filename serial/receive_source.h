#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// Where the line's bytes are taken from: whatever has arrived since the last read, without waiting.
class ReceiveSource {
 public:
  virtual ~ReceiveSource() = default;
  // Takes up to `capacity` bytes that have arrived; 0 when none wait or the port is closed.
  virtual std::size_t read(std::uint8_t* buffer, std::size_t capacity) = 0;
};

}  // namespace velmora
