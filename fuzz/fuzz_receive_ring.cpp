// The receive ring fed arbitrary bytes in arbitrary pieces, with resets and takes in between,
// checked against a plain model of what must be accepted.
#include "line/modbus_frame.h"
#include "line/receive_ring.h"

#include <cstdlib>
#include <vector>

namespace {

using velmora::FrameCheck;

// The ring as the simplest code can say it: every byte ever written at its index modulo 256.
struct Model {
  std::uint8_t data[256] = {};
  unsigned head = 0;
  unsigned tail = 0;

  std::uint8_t at(unsigned offset) const { return data[(tail + offset) % 256]; }

  bool complete(unsigned points) const {
    const unsigned pending = (head + 256 - tail) % 256;
    const bool exception = at(0) >= 1 && at(0) <= 4 && at(1) == 0x83;
    const unsigned length = exception ? 5 : 5 + 4 * points;
    if (!exception && (at(0) > 4 || at(1) != 0x03 || at(2) != 4 * points)) return false;
    if (pending < length) return false;
    std::vector<std::uint8_t> frame;
    for (unsigned i = 0; i < length - 2; ++i) frame.push_back(at(i));
    velmora::appendCrc(frame);
    return at(length - 2) == frame[length - 2] && at(length - 1) == frame[length - 1];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const unsigned points = bytes[0] % 70;
  velmora::ReceiveRing ring;
  Model model;
  bool modelReady = false;
  for (std::size_t at = 1; at < size;) {
    const std::uint8_t op = bytes[at++];
    if (op == 0xF0) {  // the worker sends a request
      ring.reset();
      model.head = model.tail = 0;
      continue;
    }
    if (op == 0xF1) {  // the worker takes what is there
      velmora::RingBytes out{};
      const std::size_t taken = ring.takeAll(out);
      const unsigned expected = (model.head + 256 - model.tail) % 256;
      if (taken != (expected == 0 ? 256u : expected)) std::abort();
      for (std::size_t i = 0; i < taken; ++i)
        if (out[i] != model.at(static_cast<unsigned>(i))) std::abort();
      model.tail = model.head;
      modelReady = false;
      continue;
    }
    const std::size_t length = std::min<std::size_t>(op % 64, size - at);
    const FrameCheck check = ring.appendReceived({bytes + at, length}, points);
    for (std::size_t i = 0; i < length; ++i) model.data[(model.head++) % 256] = bytes[at + i], model.head %= 256;
    at += length;
    const bool complete = model.complete(points);
    if (velmora::isWholeFrame(check) != complete) std::abort();
    modelReady = modelReady || complete;
    if (ring.frameReady() != modelReady) std::abort();
  }
  return 0;
}
