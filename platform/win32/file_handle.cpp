/*
 * Turns Windows error numbers into std::error_code, converts text between UTF-8 and UTF-16, and
 * closes handles. lastError and systemError both pass through errorOf, which first looks for a
 * portable meaning and otherwise keeps the Windows number under a category of its own. That
 * category fetches the system's text for the number through utf8Of.
 */
#include <utility>

#include "platform/win32/win32_error.h"

namespace velmora {
namespace win32 {
namespace {

// Holds the codes that have no portable counterpart. std::error_code compares categories by
// address, so errorOf keeps a single static instance.
class SystemMessages final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    wchar_t* text = nullptr;
    // The system allocates the buffer here, so the address of `text` is passed in place of a
    // buffer. Inserts are ignored because there are no arguments to fill a %1 with. On failure the
    // length is 0 and `text` stays null, which leads to the numbered fallback below.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring_view found(text, length);
    // System texts end in a line break, which would split a log line: "Access is denied.\r\n"
    // becomes "Access is denied."
    while (!found.empty() && (found.back() == L'\r' || found.back() == L'\n' || found.back() == L' '))
      found.remove_suffix(1);
    std::string message = found.empty() ? "Windows error " + std::to_string(code) : utf8Of(found);
    // Freed only after the conversion, as `found` points into this buffer.
    LocalFree(text);
    return message;
  }
};

// `known` carries the answer because the empty errc returned by default is no named error.
std::errc portableMeaning(DWORD code, bool& known) {
  known = true;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return std::errc::no_such_file_or_directory;
    case ERROR_ACCESS_DENIED:
      return std::errc::permission_denied;
    // Another program holds the file without sharing it, or holds its lock: as busy as flock's EWOULDBLOCK.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::errc::resource_unavailable_try_again;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::errc::no_space_on_device;
    case ERROR_WRITE_PROTECT:
      return std::errc::read_only_file_system;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::errc::file_exists;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::errc::not_enough_memory;
    case ERROR_INVALID_HANDLE:
      return std::errc::bad_file_descriptor;
    case ERROR_DIRECTORY:
      return std::errc::not_a_directory;
    case ERROR_DIR_NOT_EMPTY:
      return std::errc::directory_not_empty;
    case ERROR_INVALID_NAME:
      return std::errc::invalid_argument;
    case WSAECONNREFUSED:
      return std::errc::connection_refused;
    case WSAECONNRESET:
      return std::errc::connection_reset;
    case WSAECONNABORTED:
      return std::errc::connection_aborted;
    case WSAETIMEDOUT:
      return std::errc::timed_out;
    case WSAEHOSTUNREACH:
      return std::errc::host_unreachable;
    case WSAENETUNREACH:
      return std::errc::network_unreachable;
    default:
      known = false;
      return {};
  }
}

}  // namespace

std::error_code errorOf(DWORD code) {
  static const SystemMessages messages;
  bool known = false;
  const std::errc meaning = portableMeaning(code, known);
  // A sharing violation thus equals std::errc::resource_unavailable_try_again, while an unlisted
  // code keeps its number. Codes that share a meaning, such as a missing file and a missing path,
  // cannot be told apart afterwards.
  return known ? std::make_error_code(meaning) : std::error_code(static_cast<int>(code), messages);
}

std::string utf8Of(std::wstring_view wide) {
  // The conversion call treats a length of 0 as an error, so empty text never reaches it.
  if (wide.empty()) return {};
  // The first call only measures, the second fills. With the length given, no terminator is
  // counted: one unit "é" gives a size of 2.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::wstring wideOf(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

}  // namespace win32

// Call it directly after the failed call, as another Windows call in between may overwrite the
// number.
std::error_code lastError() { return win32::errorOf(GetLastError()); }

std::error_code systemError(int number) {
  return number ? win32::errorOf(static_cast<DWORD>(number)) : std::error_code{};
}

std::error_code FileHandle::close() {
  if (!isOpen()) return {};
  // The member is emptied before the handle is closed, so a second close returns success and
  // cannot hit a handle value the system has since given out again.
  return CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle))) ? std::error_code{} : lastError();
}

}  // namespace velmora
