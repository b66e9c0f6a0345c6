#include "platform/thread_name.h"

#include <string>

#include "platform/win32/win32_error.h"

namespace velmora {

// SetThreadDescription came with Windows 10 1607; looked up so that an older system merely goes without.
void nameThisThread(const char* name) noexcept {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto describe = reinterpret_cast<Describe>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!describe) return;
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  describe(GetCurrentThread(), wide.c_str());
}

}  // namespace velmora
