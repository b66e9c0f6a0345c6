/*
 * Tries a range of COM numbers to see which lines this user can have, and turns an open error into
 * the operator's sentence.
 */
#include "serial/com_ports.h"

#include "serial/line_device.h"

#include <algorithm>
#include <utility>

namespace velmora {

ComPorts::ComPorts(std::filesystem::path portsDirectory, bool useDeviceTable, std::filesystem::path deviceDirectory)
    : portsDirectory_(std::move(portsDirectory)),
      useDeviceTable_(useDeviceTable),
      deviceDirectory_(std::move(deviceDirectory)) {}

ComPorts::Probe ComPorts::probe(int first, int last) const {
  Probe result;
  const auto listed = listedLines();
  for (int number = first; number <= last; ++number) {
    if (listed && std::find(listed->begin(), listed->end(), number) == listed->end()) continue;
    const auto device = resolve(number);
    if (!device) continue;
    // The handle lives for one pass of the loop, so a line is closed again before the next number
    // is tried. Other errors, such as a line in use, land in neither list.
    const OpenedLine line = openLineToProbe(*device);
    if (line.file.isOpen()) {
      result.available.push_back(number);
    } else if (line.error == std::errc::permission_denied) {
      result.denied.push_back(number);
    }
  }
  return result;
}

std::string openFailureReason(std::error_code error) {
  // Comparing with std::errc goes by meaning, so errors of the system category match too.
  if (error == std::errc::permission_denied) return "没有使用该串口的权限：请把用户加入 dialout 组后重新登录。";
  if (error == std::errc::device_or_resource_busy) return "该串口正被其他程序使用。";
  if (error == std::errc::no_such_device || error == std::errc::no_such_file_or_directory) return "找不到该串口。";
  return error.message();
}

}  // namespace velmora
