#pragma once

#include <vector>

#include "records/history_layout.h"

namespace velmora::testing {

// A scan's values where each point reads as its place on the line, 100 x concentrator + point from
// 1: 201 is 温度R2-1's, whatever the layout, so a reading credited to another point shows.
inline std::vector<float> lineValues(HistoryLayout layout) {
  std::vector<float> values;
  for (int concentrator = 1; concentrator <= layout.concentrators; ++concentrator)
    for (int point = 1; point <= layout.points; ++point) values.push_back(static_cast<float>(100 * concentrator + point));
  return values;
}

}  // namespace velmora::testing
