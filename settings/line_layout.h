#pragma once

#include <string>

namespace velmora {

// The line's points: up to four concentrators (slave addresses 1 to 4), each with the same number
// of points. Grid cells, scan values, history columns and alarms all count points this way.
inline constexpr int kMaxConcentrators = 4;
inline constexpr int kMaxPointCount = 62;  // the most one reply carries into the 256-byte ring
// One concentrator is asked each period, and its reply must be in before the next.
inline constexpr int kPollPeriodMs = 900;

// Point k (from 0) of the concentrator at `slaveAddress`: concentrators follow each other in
// address order.
int pointIndex(int slaveAddress, int point, int pointCount);

// "温度R<concentrator>-<point>", both counted from 1.
std::string labelText(int concentrator, int point);

// The label of the point at `index` (from 0) across the line; a point count below 1 counts as 1.
std::string pointLabel(int index, int pointCount);

}  // namespace velmora
