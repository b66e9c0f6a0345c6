#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

bool isValidUtf8(std::string_view bytes);

// GB18030 is what a settings file written on a Simplified Chinese Windows holds.
// The strict form fails on any byte sequence that is not GB18030; the lossy form puts U+FFFD there.
std::optional<std::string> gb18030ToUtf8(std::string_view bytes);
std::string gb18030ToUtf8Lossy(std::string_view bytes);
std::optional<std::string> utf8ToGb18030(std::string_view utf8);

}  // namespace velmora::text
