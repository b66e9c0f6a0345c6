#include "serial/com_ports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "serial/line_device.h"
#include "serial/posix/tty.h"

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

std::string ComPorts::describe(int number) const {
  std::string description = "COM" + std::to_string(number);
  if (const auto device = resolve(number)) {
    std::error_code ignored;
    const auto followed = std::filesystem::weakly_canonical(*device, ignored);
    description += " (" + (followed.empty() ? *device : followed).string() + ")";
  }
  return description;
}

std::optional<std::vector<int>> listedLines() { return std::nullopt; }

// The lock alone: the exclusive mode that a probe set would outlive it on some lines.
OpenedLine openLineToProbe(const std::filesystem::path& device) { return openLocked(device); }

OpenedLine openLineExclusive(const std::filesystem::path& device) {
  OpenedLine line = openLocked(device);
  if (!line.file.isOpen()) return line;
  if (const auto error = tty::makeExclusive(line.file.get())) return {{}, error};
  return line;
}

}  // namespace velmora
