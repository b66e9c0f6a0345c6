#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// Paths and the UTF-8 text that config.ini, the command line and the notices carry. A narrow string
// into or out of std::filesystem::path is the code page on Windows, which cannot hold every name.
inline std::filesystem::path pathOfUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8OfPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace velmora
