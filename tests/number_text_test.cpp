/*
 * Checks fixedText against std::to_chars, which serves as the reference for fixed notation with a
 * given number of decimals. A table pins the rounding cases as literal text, a sweep compares the
 * two over a wide spread of floats, and the last test covers a buffer that is too short.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "platform/number_text.h"

namespace velmora {
namespace {

// 64 characters hold the longest float at 6 decimals: a sign, 39 digits, the point and 6 more make
// 47.
std::string ours(float value, int decimals) {
  char text[64];
  const auto result = fixedText(text, text + sizeof text, value, decimals);
  return result.ec == std::errc{} ? std::string(text, result.ptr) : "error";
}

std::string library(float value, int decimals) {
  char text[64];
  const auto result =
      std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::fixed, decimals);
  return std::string(text, result.ptr);
}

TEST(FixedText, WritesWhatToCharsWritesInTheCasesThatDecideRounding) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.0078125f, 6, "0.007812"},  // exactly half way: to the even digit
      {0.0234375f, 6, "0.023438"},
      {0.25f, 1, "0.2"},
      {0.75f, 1, "0.8"},
      {-0.25f, 1, "-0.2"},
      {-0.0f, 6, "-0.000000"},
      {-1e-9f, 1, "-0.0"},  // rounds to zero, keeps its sign
      {23.45f, 1, "23.5"},  // the float is just above 23.45
      {99.95f, 1, "99.9"},  // and this one just below 99.95
      {99.96f, 1, "100.0"},
      {-3.5f, 1, "-3.5"},
      {7.812571f, 6, "7.812571"},
      {8e9f, 6, "8000000000.000000"},
      {3e10f, 6, "30000001024.000000"},  // past the exact range: the general path
      {std::numeric_limits<float>::denorm_min(), 6, "0.000000"},
      {kNaN, 6, "nan"},
      {-kNaN, 6, "-nan"},
      {std::numeric_limits<float>::infinity(), 1, "inf"},
      {12.5f, 0, "12"},
  };
  // The literals hold both functions to the same text. For 0.0078125 at 6 decimals, 7812.5 lies
  // between 7812 and 7813 and goes to the even 7812.
  for (const auto& c : cases) {
    EXPECT_EQ(ours(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
    EXPECT_EQ(ours(c.value, c.decimals), library(c.value, c.decimals)) << c.value << " with " << c.decimals;
  }
}

TEST(FixedText, AgreesWithToCharsAcrossTheFloatsAndEveryTemperature) {
  // Every 65,537th bit pattern reaches every exponent; the random ones crowd where readings lie.
  for (std::uint64_t bits = 0; bits <= UINT32_MAX; bits += 65'537) {
    // 65,535 steps of 65,537 end exactly on UINT32_MAX, and the 64-bit counter can then pass it; a
    // 32-bit one would wrap to a small value and loop forever. NaNs of both signs are among the
    // patterns.
    const auto value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    for (const int decimals : {1, 6}) ASSERT_EQ(ours(value, decimals), library(value, decimals)) << bits;
  }
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937 random(2026);
  std::uniform_real_distribution<float> temperature(-300.0f, 300.0f);
  for (int i = 0; i < 200'000; ++i) {
    const float value = temperature(random);
    for (const int decimals : {1, 6}) ASSERT_EQ(ours(value, decimals), library(value, decimals)) << value;
  }
}

TEST(FixedText, TellsOfARoomTooSmallAndWritesNothingPastIt) {
  char text[4] = {'x', 'x', 'x', 'x'};
  // "123.2" needs five characters and is offered three; the fourth `x` lies just past the end and
  // shows a write beyond it.
  const auto result = fixedText(text, text + 3, 123.25f, 1);
  EXPECT_EQ(result.ec, std::errc::value_too_large);
  EXPECT_EQ(result.ptr, text + 3);
  EXPECT_EQ(text[3], 'x');
}

}  // namespace
}  // namespace velmora
