#include "serial/com_ports.h"

#include <string>

#include "platform/win32/win32_error.h"
#include "serial/line_device.h"

namespace velmora {
namespace {

// What opening a COM port says, in the words the rest of the program acts on: Windows refuses a port
// that another program holds with "access denied".
std::error_code openError(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_device);
    default:
      return win32::errorOf(code);
  }
}

}  // namespace

// Windows names every line COMn itself, in the device namespace, which also reaches COM10 and above.
std::optional<std::filesystem::path> ComPorts::resolve(int number) const {
  if (number < kFirst || number > kLast) return std::nullopt;
  return std::filesystem::path(L"\\\\.\\COM" + std::to_wstring(number));
}

std::string ComPorts::describe(int number) const { return "COM" + std::to_string(number); }

// Not shared (share mode 0): Windows itself keeps every other program off the line while it is open.
OpenedLine openLineExclusive(const std::filesystem::path& device) {
  const HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {{}, openError(GetLastError())};
  FileHandle line(win32::nativeOf(handle));
  DCB state{};
  state.DCBlength = sizeof state;
  if (!GetCommState(handle, &state)) return {{}, std::make_error_code(std::errc::inappropriate_io_control_operation)};
  return {std::move(line), {}};
}

// Opening it is all there is to try.
OpenedLine openLineToProbe(const std::filesystem::path& device) { return openLineExclusive(device); }

}  // namespace velmora
