#pragma once

// Inside the platform room only: what the Win32 sources share.

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.h"

namespace velmora::win32 {

// A Win32 error code as the rest of the program sees errors: the ones it acts on as their std::errc,
// any other with the system's own text.
std::error_code errorOf(DWORD code);

std::string utf8Of(std::wstring_view wide);
std::wstring wideOf(std::string_view utf8);

// Stops the program as the console's Ctrl+C does: for the service control manager's stop.
inline constexpr DWORD kServiceStopRequest = 0x100;
void raiseStopRequest(DWORD type);

inline HANDLE handleOf(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.get()); }
inline NativeHandle nativeOf(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

}  // namespace velmora::win32
