#pragma once

namespace velmora::tty {

// How the line is driven: 8 data bits and one stop bit always.
struct LineState {
  int baud = 0;
  int parity = 0;  // 0 none, 1 odd, 2 even
  bool operator==(const LineState&) const = default;
};

}  // namespace velmora::tty
