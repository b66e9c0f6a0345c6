/*
 * Checks the GB18030 and UTF-16 converters in both directions: first on tables of edge cases, then
 * by a round trip of every code point except surrogates, and outside Windows against iconv.
 * Reading is lossy and puts U+FFFD where bytes do not decode, while writing is strict and gives
 * nullopt for the whole text. The exhaustive tests take their UTF-8 from utf8Of, so an error in
 * the converters cannot hide in the expected values.
 */
#include "platform/text_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if !defined(_WIN32)
#include <iconv.h>
#endif

namespace velmora::text {
namespace {

using namespace std::string_literals;

// UTF-8 made here, so that the expectations do not rest on the converter under test.
std::string utf8Of(char32_t c) {
  const auto byte = [](std::uint32_t value) { return static_cast<char>(value); };
  // The braces make a string of exactly one byte, for U+0000 too.
  if (c < 0x80) return {byte(c)};
  if (c < 0x800) return {byte(0xC0 | c >> 6), byte(0x80 | (c & 0x3F))};
  // Shifts bind tighter than &, and & tighter than |. U+4E2D gives E0|4 = E4, 80|38 = B8 and 80|2D
  // = AD.
  if (c < 0x10000) return {byte(0xE0 | c >> 12), byte(0x80 | (c >> 6 & 0x3F)), byte(0x80 | (c & 0x3F))};
  return {byte(0xF0 | c >> 18), byte(0x80 | (c >> 12 & 0x3F)), byte(0x80 | (c >> 6 & 0x3F)), byte(0x80 | (c & 0x3F))};
}

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The code point sequences glibc's iconv reads GB18030 with, byte by byte where it stops: the program read
// settings files through it before, so a file must read the same now.
TEST(TextEncoding, Gb18030ReadsAsBeforeAndEachByteThatStartsNothingBecomesOneReplacement) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string utf8;
  };
  // A failed sequence costs only its first byte, and reading resumes at the next one: 81 30 81 20
  // gives U+FFFD, "0", U+FFFD and a space. The s suffix keeps a NUL inside the literal, where a
  // plain C string would end.
  const Case cases[] = {
      {"ASCII and NUL", "a\0b"s, "a\0b"s},
      {"two-byte", "\xD6\xD0\xCE\xC4", "中文"},
      {"first and last BMP four-byte code", "\x81\x30\x81\x30\x84\x31\xA4\x39", "\u0080\uFFFF"},
      {"two-byte and four-byte code swapped in 2005", "\xA8\xBC\x81\x35\xF4\x37", "\u1E3F\uE7C7"},
      {"two-byte private use", "\xA3\xA0", "\uE5E5"},
      {"first and last supplementary code", "\x90\x30\x81\x30\xE3\x32\x9A\x35", "\U00010000\U0010FFFF"},
      {"a two-byte code beyond the BMP and its four-byte twin", "\xFE\x51\x95\x32\x90\x31", "\U00020087\U00020087"},
      {"0x80 and 0xFF", "\x80z\xFF", "\uFFFDz\uFFFD"},
      {"a lead byte at the end", "a\x81", "a\uFFFD"},
      {"three bytes of four at the end", "\x81\x30\x81", "\uFFFD0\uFFFD"},
      {"trail bytes out of range", "\x81\x7F\x81\xFF\x81 ", "\uFFFD\x7F\uFFFD\uFFFD\uFFFD "},
      {"a four-byte code with a bad last byte", "\x81\x30\x81\x20", "\uFFFD0\uFFFD "},
      {"a BMP four-byte code iconv has no code point for", "\x82\x35\x90\x37", "\uFFFD5\uFFFD7"},
      {"past the BMP four-byte codes", "\x84\x31\xA5\x30", "\uFFFD1\uFFFD0"},
      {"between the BMP and the supplementary codes", "\x8F\x39\xFE\x39", "\uFFFD9\uFFFD9"},
      {"past U+10FFFF", "\xE3\x32\x9A\x36", "\uFFFD2\uFFFD6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gb18030ToUtf8Lossy(c.bytes), c.utf8);
  }
}

TEST(TextEncoding, Utf8ToGb18030TakesTheCodeIconvGaveAndFailsOnWhatHasNone) {
  struct Case {
    const char* what;
    std::string utf8;
    std::optional<std::string> bytes;
  };
  // One character without a code fails the whole text: "a" before U+E816 is not returned on its
  // own.
  const Case cases[] = {
      {"ASCII, two-byte and BMP four-byte", "a中\u0080\uFFFF", "a\xD6\xD0\x81\x30\x81\x30\x84\x31\xA4\x39"},
      {"swapped in 2005", "\u1E3F\uE7C7", "\xA8\xBC\x81\x35\xF4\x37"},
      {"supplementary", "\U00010000\U0010FFFF", "\x90\x30\x81\x30\xE3\x32\x9A\x35"},
      {"beyond the BMP, where the two-byte code wins", "\U00020087", "\xFE\x51"},
      {"private use no code stands for", "a\uE816", std::nullopt},
      {"overlong UTF-8", "\xC0\xAF", std::nullopt},
      {"a surrogate in UTF-8", "\xED\xA0\x80", std::nullopt},
      {"UTF-8 cut short", "a\xE4\xB8", std::nullopt},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8ToGb18030(c.utf8), c.bytes);
  }
}

TEST(TextEncoding, Utf16ReplacesEachCodeUnitThatDoesNotDecodeAndRefusesWhatItCannotWrite) {
  // Big-endian bytes; the little-endian case swaps each pair, leaving an odd last byte where it is.
  const auto littleEndian = [](std::string bytes) {
    // Written as i + 1 < size because size - 1 would wrap round for an empty string.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string utf8;
  };
  // D83D DE00 is 10000 + (3D << 10) + 200 = 1F600 in hex. A high surrogate without its partner
  // uses up only its own two bytes, so the unit after it is read afresh and may itself begin a
  // pair.
  const Case cases[] = {
      {"a byte-order mark stays", "\xFE\xFF\x4E\x2D\0a"s, "\uFEFF中a"},
      {"a surrogate pair", "\xD8\x3D\xDE\x00"s, "\U0001F600"},
      {"a high surrogate before a character", "\xD8\x3D\0a"s, "\uFFFDa"},
      {"a high surrogate at the end", "\0a\xD8\x3D"s, "a\uFFFD"},
      {"two high surrogates, then a pair", "\xD8\x3D\xD8\x3D\xDE\x00"s, "\uFFFD\U0001F600"},
      {"a low surrogate alone", "\xDE\x00\0a"s, "\uFFFDa"},
      {"an odd byte at the end", "\0a\x00"s, "a\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf16ToUtf8Lossy(c.bytes, ByteOrder::BigEndian), c.utf8);
    EXPECT_EQ(utf16ToUtf8Lossy(littleEndian(c.bytes), ByteOrder::LittleEndian), c.utf8);
  }
  // The mark comes from U+FEFF in the input; the converter is expected to add none of its own.
  EXPECT_EQ(utf8ToUtf16("\uFEFF中\U0001F600", ByteOrder::BigEndian), "\xFE\xFF\x4E\x2D\xD8\x3D\xDE\x00"s);
  EXPECT_EQ(utf8ToUtf16("\uFEFF中\U0001F600", ByteOrder::LittleEndian), "\xFF\xFE\x2D\x4E\x3D\xD8\x00\xDE"s);
  for (const char* invalid : {"\xED\xA0\x80", "\xC0\xAF", "a\xF0\x9F\x98"}) {
    SCOPED_TRACE(invalid);
    EXPECT_EQ(utf8ToUtf16(invalid, ByteOrder::BigEndian), std::nullopt);
  }
}

// Runs without iconv too, so that a build for Windows finds a table whose two ways disagree.
TEST(TextEncoding, EveryCodePointThatEncodesReadsBackAsItself) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isSurrogate(c)) continue;
    const std::string utf8 = utf8Of(c);
    // GB18030 may lack a code, as for U+E816, and such a code point is passed over; UTF-16 has to
    // encode every one.
    if (const auto gb18030 = utf8ToGb18030(utf8)) {
      ASSERT_EQ(gb18030ToUtf8Lossy(*gb18030), utf8) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    const auto utf16 = utf8ToUtf16(utf8, ByteOrder::LittleEndian);
    ASSERT_TRUE(utf16) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(utf16ToUtf8Lossy(*utf16, ByteOrder::LittleEndian), utf8);
  }
}

#if !defined(_WIN32)
// Strict conversion through glibc's iconv, which the GB18030 table was made from.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() { ::iconv_close(cd_); }
  // A copy would close the same descriptor a second time.
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Meant for one character at a time: output beyond the 16 bytes gives nullopt, just as invalid
  // or incomplete input does. The call with null arguments resets the descriptor, so an earlier
  // failure leaves no state behind.
  std::optional<std::string> operator()(std::string_view in) {
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    char buffer[16];
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
    return std::string(buffer, outPtr);
  }

 private:
  iconv_t cd_;
};

// Splits a running index into digits of base 10, 126 and 10 from the right, with the rest in the
// first byte. Index 39419 gives 3, 1, 35 and 9, which is 84 31 A4 39.
std::string fourByteCode(std::uint32_t index) {
  const auto byte = [](std::uint32_t value) { return static_cast<char>(value); };
  return {byte(0x81 + index / 12600), byte(0x30 + index / 1260 % 10), byte(0x81 + index / 10 % 126),
          byte(0x30 + index % 10)};
}

std::string hex(std::string_view bytes) {
  std::string text;
  // The mask is needed where char is signed: D6 shifted right by 4 is negative, and & 0xF leaves
  // D.
  for (const char b : bytes) text += "0123456789ABCDEF"[(b >> 4) & 0xF], text += "0123456789ABCDEF"[b & 0xF];
  return text;
}

// Every two-byte and BMP four-byte code is read as iconv reads it, and every BMP code point written as
// iconv writes it; beyond the BMP, where the codes are reckoned, a sample of them.
TEST(TextEncoding, Gb18030MatchesIconvCodeByCode) {
  Iconv toUtf8("UTF-8", "GB18030");
  Iconv fromUtf8("GB18030", "UTF-8");
  ASSERT_TRUE(toUtf8.ok() && fromUtf8.ok());
  // Where iconv refuses a code, only the first three bytes are compared, the length of U+FFFD in
  // UTF-8; the bytes after it are read on their own. A failed ASSERT leaves just this lambda, so
  // the loops go on.
  const auto expectReadAsIconv = [&](const std::string& code) {
    const auto want = toUtf8(code);
    const std::string got = gb18030ToUtf8Lossy(code);
    if (want) {
      ASSERT_EQ(got, *want) << hex(code);
    } else {
      ASSERT_EQ(got.substr(0, 3), "\uFFFD") << hex(code);
    }
  };
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      // 7F is no trail byte, which leaves 126 * 190 = 23940 codes.
      if (trail != 0x7F) expectReadAsIconv({static_cast<char>(lead), static_cast<char>(trail)});
    }
  }
  const std::uint32_t bmpFourByteCodes = 39420;  // 0x81308130 .. 0x8431A439
  const std::uint32_t allFourByteCodes = 126 * 10 * 126 * 10;
  // Steps of 7 still reach each last digit, as 7 and 10 share no factor.
  for (std::uint32_t index = 0; index < allFourByteCodes; index += index < bmpFourByteCodes ? 1 : 7) {
    expectReadAsIconv(fourByteCode(index));
  }
  // The sampling misses 90 30 81 30, index 189000, so the edges of the supplementary range are
  // read by name.
  for (const char* edge : {"\x90\x30\x81\x30", "\xE3\x32\x9A\x35", "\xE3\x32\x9A\x36", "\xFE\x39\xFE\x39"}) {
    expectReadAsIconv(edge);
  }

  for (char32_t c = 0; c <= 0x10FFFF; c += c < 0x10000 ? 1 : 7) {
    if (isSurrogate(c)) continue;
    const std::string utf8 = utf8Of(c);
    // Both sides are optional, so they also agree when neither has a code.
    ASSERT_EQ(utf8ToGb18030(utf8), fromUtf8(utf8)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
  // Named because steps of 7 from U+10000 miss some of them, such as U+20087 and U+10FFFF.
  for (const char32_t c :
       {U'\U00020087', U'\U00020089', U'\U000200CC', U'\U000215D7', U'\U0002298F', U'\U000241FE', U'\U0010FFFF'}) {
    ASSERT_EQ(utf8ToGb18030(utf8Of(c)), fromUtf8(utf8Of(c))) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}
#endif

}  // namespace
}  // namespace velmora::text
