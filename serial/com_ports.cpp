#include "serial/com_ports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "serial/tty.h"

namespace velmora {
namespace {

// A descriptor on the line, with the advisory lock that keeps a second copy of the program off it.
OpenedLine openLocked(const std::filesystem::path& device) {
  // O_NONBLOCK: the open must not wait for a modem's carrier, and reads never wait either.
  FileHandle line(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!line.isOpen()) return {{}, lastError()};
  if (!::isatty(line.get())) return {{}, std::make_error_code(std::errc::inappropriate_io_control_operation)};
  if (::flock(line.get(), LOCK_EX | LOCK_NB) != 0)
    return {{}, {errno == EWOULDBLOCK ? EBUSY : errno, std::generic_category()}};
  return {std::move(line), {}};
}

}  // namespace

ComPorts::ComPorts(std::filesystem::path portsDirectory, bool useDeviceTable, std::filesystem::path deviceDirectory)
    : portsDirectory_(std::move(portsDirectory)),
      useDeviceTable_(useDeviceTable),
      deviceDirectory_(std::move(deviceDirectory)) {}

std::optional<std::filesystem::path> ComPorts::tableDevice(int number) const {
  struct Range {
    int first, last;
    const char* prefix;
  };
  constexpr Range table[] = {{1, 4, "ttyS"}, {5, 12, "ttyUSB"}, {13, 20, "ttyACM"}};
  for (const Range& range : table)
    if (number >= range.first && number <= range.last)
      return deviceDirectory_ / (range.prefix + std::to_string(number - range.first));
  return std::nullopt;
}

std::optional<std::filesystem::path> ComPorts::resolve(int number) const {
  if (number < kFirst || number > kLast) return std::nullopt;
  const std::filesystem::path link = portsDirectory_ / ("COM" + std::to_string(number));
  std::error_code ignored;
  if (std::filesystem::symlink_status(link, ignored).type() != std::filesystem::file_type::not_found) return link;
  if (useDeviceTable_) return tableDevice(number);
  return std::nullopt;
}

ComPorts::Probe ComPorts::probe(int first, int last) const {
  Probe result;
  for (int number = first; number <= last; ++number) {
    const auto device = resolve(number);
    if (!device) continue;
    const OpenedLine line = openLocked(*device);
    if (line.file.isOpen()) {
      result.available.push_back(number);
    } else if (line.error == std::errc::permission_denied) {
      result.denied.push_back(number);
    }
  }
  return result;
}

OpenedLine openLineExclusive(const std::filesystem::path& device) {
  OpenedLine line = openLocked(device);
  if (!line.file.isOpen()) return line;
  if (const auto error = tty::makeExclusive(line.file.get())) return {{}, error};
  return line;
}

std::string openFailureReason(std::error_code error) {
  if (error == std::errc::permission_denied) return "没有使用该串口的权限：请把用户加入 dialout 组后重新登录。";
  if (error == std::errc::device_or_resource_busy) return "该串口正被其他程序使用。";
  if (error == std::errc::no_such_device || error == std::errc::no_such_file_or_directory) return "找不到该串口。";
  return error.message();
}

}  // namespace velmora
