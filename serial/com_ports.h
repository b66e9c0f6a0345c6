#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_handle.h"

namespace velmora {

// Where COMn is on this machine. ports/COMn in the working directory wins when it exists (a link
// to a /dev/serial/by-id entry, to a pseudo-terminal, to anything); otherwise a fixed table:
// COM1-4 ttyS0-3, COM5-12 ttyUSB0-7, COM13-20 ttyACM0-7 in the device folder, /dev.
class ComPorts {
 public:
  static constexpr int kFirst = 1;
  static constexpr int kLast = 1024;

  explicit ComPorts(std::filesystem::path portsDirectory = "ports", bool useDeviceTable = true,
                    std::filesystem::path deviceDirectory = "/dev");

  // Nothing for a number outside 1 to 1024, or beyond the table with no link of its own.
  std::optional<std::filesystem::path> resolve(int number) const;

  // "COM1 (/dev/pts/3)": the number, and the device it stands for here, links followed; "COM1" where
  // the system knows its lines by their numbers.
  std::string describe(int number) const;

  struct Probe {
    std::vector<int> available;  // opened and closed again
    std::vector<int> denied;     // there, but this user may not open them
  };
  // Tries COM`first` to COM`last` without changing any line's settings; a line another program
  // holds is not available.
  Probe probe(int first = 1, int last = 20) const;

 private:
  std::optional<std::filesystem::path> tableDevice(int number) const;

  std::filesystem::path portsDirectory_;
  bool useDeviceTable_;
  std::filesystem::path deviceDirectory_;
};

// Opens a line for the link's exclusive use, or says why not.
struct OpenedLine {
  FileHandle file;  // owns nothing where the line did not open
  std::error_code error;
};
OpenedLine openLineExclusive(const std::filesystem::path& device);

// Why a port did not open, in the words the operator reads beneath "串口打开失败！".
std::string openFailureReason(std::error_code error);

}  // namespace velmora
