#include "platform/number_text.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmora {

namespace {

constexpr std::array<std::uint64_t, 7> kPowersOfTen{1, 10, 100, 1'000, 10'000, 100'000, 1'000'000};

// Below this the scaled value and its rounding are exact in a double (see fixedText).
constexpr double kExactBelow = 9'007'199'254'740'992.0;  // 2^53

char* digitsOf(char* out, std::uint64_t number, int width) {
  char reversed[20];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0 || count < width);
  while (count > 0) *out++ = reversed[--count];
  return out;
}

}  // namespace

std::to_chars_result fixedText(char* first, char* last, float value, int decimals) {
  // A float is at most 24 significant bits and 10^6 = 2^6 x 15625 adds 14: the product is exact in a
  // double, and so is rint's rounding of it (to even, the mode no code here changes). What is left
  // (huge, NaN, infinite) takes the general path.
  const std::uint64_t scale = kPowersOfTen.at(static_cast<std::size_t>(decimals));
  const double scaled = std::fabs(static_cast<double>(value)) * static_cast<double>(scale);
  if (!(scaled < kExactBelow))
    return std::to_chars(first, last, static_cast<double>(value), std::chars_format::fixed, decimals);
  const auto units = static_cast<std::uint64_t>(std::rint(scaled));
  char text[48];
  char* out = text;
  if (std::signbit(value)) *out++ = '-';
  out = digitsOf(out, units / scale, 1);
  if (decimals > 0) {
    *out++ = '.';
    out = digitsOf(out, units % scale, decimals);
  }
  const auto length = static_cast<std::size_t>(out - text);
  if (static_cast<std::size_t>(last - first) < length) return {last, std::errc::value_too_large};
  std::memcpy(first, text, length);
  return {first + length, std::errc{}};
}

}  // namespace velmora
