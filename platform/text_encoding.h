#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

bool isValidUtf8(std::string_view bytes);

// GB18030 is what a settings file written on a Simplified Chinese Windows holds. Reading puts U+FFFD
// in place of any byte sequence that is not GB18030; the way back fails on anything that does not convert.
std::string gb18030ToUtf8Lossy(std::string_view bytes);
std::optional<std::string> utf8ToGb18030(std::string_view utf8);

// UTF-16 without a byte-order mark, as a Windows editor saves "Unicode" text after its mark.
// The lossy form puts U+FFFD in place of each code unit that does not decode, such as half a surrogate pair.
enum class ByteOrder { LittleEndian, BigEndian };
std::string utf16ToUtf8Lossy(std::string_view bytes, ByteOrder order);
std::optional<std::string> utf8ToUtf16(std::string_view utf8, ByteOrder order);

}  // namespace velmora::text
