#include "settings/number_text.h"

#include <limits>

namespace velmora {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Where the digits start, past the blanks and the sign.
std::size_t digitsStart(std::string_view text, bool& negative) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  return i;
}

}  // namespace

bool holdsNumber(std::string_view text) {
  bool negative = false;
  const std::size_t i = digitsStart(text, negative);
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

std::int32_t parseNumber(std::string_view text) {
  bool negative = false;
  std::size_t i = digitsStart(text, negative);

  constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Past the range every further digit changes nothing but the clamp, so stop growing.
    if (magnitude <= high + 1) magnitude = magnitude * 10 + (text[i] - '0');
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > high) return static_cast<std::int32_t>(high);
  if (value < low) return static_cast<std::int32_t>(low);
  return static_cast<std::int32_t>(value);
}

std::uint8_t lowByte(std::string_view text) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(parseNumber(text)) & 0xFFu);
}

}  // namespace velmora
