#include "serial/com_ports.h"

#include <cwchar>
#include <iterator>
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

// Each line's driver enters it under SERIALCOMM while the line is there: "COM3" for \Device\Serial2.
std::optional<std::vector<int>> listedLines() {
  std::vector<int> numbers;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return numbers;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    wchar_t data[64];
    DWORD nameLength = std::size(name);
    DWORD dataSize = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status = RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                         reinterpret_cast<BYTE*>(data), &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataSize / sizeof(wchar_t)] = L'\0';
    if (std::wcsncmp(data, L"COM", 3) == 0) numbers.push_back(static_cast<int>(std::wcstol(data + 3, nullptr, 10)));
  }
  RegCloseKey(key);
  return numbers;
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
