#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// What the receive handler needs of the serial link: the bytes it has buffered since the last read,
// how many are still waiting, and the number of the port it has open.
class ReceiveSource {
 public:
  virtual ~ReceiveSource() = default;
  // Takes up to `capacity` buffered bytes; 0 when none wait or the port is closed.
  virtual std::size_t read(std::uint8_t* buffer, std::size_t capacity) = 0;
  virtual std::size_t bytesBuffered() const = 0;
  virtual int portNumber() const = 0;
};

}  // namespace velmora
