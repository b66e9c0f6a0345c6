#include "settings/line_layout.h"

namespace velmora {

int pointIndex(int slaveAddress, int point, int pointCount) { return (slaveAddress - 1) * pointCount + point; }

std::string labelText(int concentrator, int point) {
  return "温度R" + std::to_string(concentrator) + "-" + std::to_string(point);
}

}  // namespace velmora
