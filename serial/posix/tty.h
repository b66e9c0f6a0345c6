#pragma once

// The termios side of the serial link, kept apart because the kernel's termios2 (any baud rate)
// and the C library's termios cannot share a translation unit.

#include <cstdint>
#include <optional>
#include <system_error>

#include "serial/line_state.h"

namespace velmora::tty {

// The whole terminal state of a descriptor, to put back on close or after a reconnect.
struct Snapshot {
  unsigned char bytes[64];
};

std::error_code save(int fd, Snapshot& snapshot);
std::error_code restore(int fd, const Snapshot& snapshot);

// Bytes in, bytes out: no echo, no line editing, no translation, no signals.
// Speed, character size, parity and flow control stay as they are.
std::error_code makeRaw(int fd);

std::optional<LineState> readLineState(int fd);

// 8 data bits, one stop bit, the given parity and any baud rate the driver takes.
std::error_code applyLineState(int fd, const LineState& state);

// Drops what waits in both directions.
void discard(int fd);

// Refuses further opens of the line (for all but the superuser), until released.
std::error_code makeExclusive(int fd);
void releaseExclusive(int fd);

}  // namespace velmora::tty
