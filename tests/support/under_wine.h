#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::testing {

// Whether this Windows program runs under Wine, which differs from Windows in what a few tests check
// (docs/windows.md says where).
inline bool underWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace velmora::testing
