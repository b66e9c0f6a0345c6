#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// The one rule for every number kept as text (port, baud, limits, counts): leading white space,
// one optional sign, then decimal digits up to the first other character, as wcstol does in base 10.
// No digits give 0; a value outside the signed 32-bit range gives the nearest end of that range.
std::int32_t parseNumber(std::string_view text);

// Whether the rule finds any digits at all; a text without them counts as 0.
bool holdsNumber(std::string_view text);

// The parsed value modulo 256, where a setting is held in a byte (port number, point count, N).
std::uint8_t lowByte(std::string_view text);

}  // namespace velmora
