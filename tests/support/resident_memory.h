#pragma once

#include <fstream>
#include <string>

namespace velmora::testing {

// This process's resident memory in KiB, -1 where the system does not tell.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace velmora::testing
