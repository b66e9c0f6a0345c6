#include "settings/line_layout.h"

#include <algorithm>

namespace velmora {

int pointIndex(int slaveAddress, int point, int pointCount) { return (slaveAddress - 1) * pointCount + point; }

std::string labelText(int concentrator, int point) {
  return "温度R" + std::to_string(concentrator) + "-" + std::to_string(point);
}

std::string pointLabel(int index, int pointCount) {
  const int count = std::max(pointCount, 1);
  return labelText(index / count + 1, index % count + 1);
}

}  // namespace velmora
