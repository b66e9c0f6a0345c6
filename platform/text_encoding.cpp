/*
 * Converts GB18030 and UTF-16 to and from UTF-8, one code point at a time. A decoder looks at the
 * front of the remaining bytes and gives a code point with its length, or nothing. toUtf8Lossy
 * turns nothing into U+FFFD and reads on, while fromUtf8Strict gives up the whole conversion.
 * GB18030 rests on the included tables: decoding looks them up directly, and encoding goes through
 * a reversed copy built once and then shared.
 */
#include "platform/text_encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

namespace velmora::text {
namespace {

// A two-byte code whose code point lies above U+FFFF, too large for the 16-bit entries of the main
// table.
struct Gb18030BeyondBmp {
  std::uint16_t code;
  char32_t codePoint;
};

// `length` consecutive four-byte indexes that stand for as many consecutive code points, so one
// row serves both directions.
struct Gb18030FourByteRun {
  std::uint16_t firstIndex;
  std::uint16_t firstCodePoint;
  std::uint16_t length;
};

#include "platform/gb18030_table.inc"

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// A code point read from the start of some bytes, and how many bytes it took.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

// The cast matters where char is signed: 0xE4 would otherwise come out negative and fail the range
// tests. The caller makes sure that `index` is within the bytes.
unsigned char byteAt(std::string_view bytes, std::size_t index) { return static_cast<unsigned char>(bytes[index]); }

// --- UTF-8

// Bytes of a UTF-8 sequence that starts with `lead`, or 0 where `lead` cannot start one.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only values past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Needs at least one byte, which the loops that call it ensure. A sequence cut off by the end of
// the input gives nothing.
std::optional<Decoded> decodeUtf8(std::string_view bytes) {
  const unsigned char lead = byteAt(bytes, 0);
  const std::size_t length = sequenceLength(lead);
  if (length == 0 || bytes.size() < length) return std::nullopt;
  // The shift leaves the lead's payload bits: for length 3 the mask is 0x0F. E4 B8 AD goes 0x4,
  // 0x138, 0x4E2D.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byteAt(bytes, k) & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (byteAt(bytes, k) & 0x3F);
  }
  constexpr char32_t kLeastForLength[] = {0, 0, 0x80, 0x800, 0x10000};  // below it, an overlong form
  // The lead alone does not rule these out: E0 80 80 comes to 0, below 0x800, and F4 90 80 80 to
  // 0x110000.
  if (c < kLeastForLength[length] || isSurrogate(c) || c > kLastCodePoint) return std::nullopt;
  return Decoded{c, length};
}

void appendUtf8(std::string& out, char32_t c) {
  const auto put = [&out](char32_t value) { out += static_cast<char>(value); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | c >> 6);
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | c >> 12);
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | c >> 18);
    put(0x80 | (c >> 12 & 0x3F));
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// Reads all of `bytes`, putting U+FFFD for each `unitSize` bytes where `decode` finds nothing, so the rest still reads.
template <typename Decode>
std::string toUtf8Lossy(std::string_view bytes, std::size_t unitSize, Decode decode) {
  std::string out;
  // Two bytes of GB18030 or UTF-16 often become three in UTF-8. This is only a first guess; the
  // string still grows when there are many replacements.
  out.reserve(bytes.size() * 3 / 2);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::optional<Decoded> decoded = decode(bytes.substr(i));
    appendUtf8(out, decoded ? decoded->codePoint : kReplacement);
    // Only one unit is skipped after a failure, so what follows is tried afresh: in GB18030, 81 20
    // gives U+FFFD and then a space. The minimum covers an odd last byte in UTF-16.
    i += decoded ? decoded->length : std::min(unitSize, bytes.size() - i);
  }
  return out;
}

// Writes each code point of `utf8` with `append`; nothing where `utf8` is not UTF-8 or `append` has no code for one.
template <typename Append>
std::optional<std::string> fromUtf8Strict(std::string_view utf8, Append append) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::optional<Decoded> decoded = decodeUtf8(utf8.substr(i));
    // What was already written to `out` is dropped, so a caller never gets a partial text.
    if (!decoded || !append(out, decoded->codePoint)) return std::nullopt;
    i += decoded->length;
  }
  return out;
}

// --- GB18030: one byte for ASCII, two from the table, four counted from 0x81308130 (the BMP, in runs)
// and from 0x90308130 (U+10000 on, one code for each code point).

constexpr std::size_t kTrailsPerLead = 190;
// Indexes from here up to kSupplementaryFirstIndex stand for no code point.
constexpr std::uint32_t kBmpFourByteCodes = 39420;
constexpr std::uint32_t kSupplementaryFirstIndex = 189000;  // 0x90308130 counted from 0x81308130

bool isGbLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool isGbDigit(unsigned char b) { return b >= 0x30 && b <= 0x39; }
bool isGbTrail(unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

// Four-byte codes counted with the last byte moving fastest: ten values of each digit byte, 126 of the third.
constexpr std::uint32_t kCodesPerFirstByte = 12600;
constexpr std::uint32_t kCodesPerSecondByte = 1260;
constexpr std::uint32_t kCodesPerThirdByte = 10;

// 81 30 81 30 gives 0, and 90 30 81 30 gives 15 * 12600 = 189000. All four bytes must have passed
// their range tests, since the unsigned subtractions would wrap below the bases.
std::uint32_t fourByteIndex(std::string_view code) {
  return (byteAt(code, 0) - 0x81u) * kCodesPerFirstByte + (byteAt(code, 1) - 0x30u) * kCodesPerSecondByte +
         (byteAt(code, 2) - 0x81u) * kCodesPerThirdByte + (byteAt(code, 3) - 0x30u);
}

// Undoes fourByteIndex: 39419 divides into 3, 1, 35 and 9, written 84 31 A4 39. The first byte
// needs no remainder, as the largest index, that of U+10FFFF, gives only 0xE3.
void appendFourByteCode(std::string& out, std::uint32_t index) {
  out += static_cast<char>(0x81 + index / kCodesPerFirstByte);
  out += static_cast<char>(0x30 + index / kCodesPerSecondByte % 10);
  out += static_cast<char>(0x81 + index / kCodesPerThirdByte % 126);
  out += static_cast<char>(0x30 + index % 10);
}

// The run whose `first` field is the last at or below `value`, where it reaches as far as `value`.
template <typename Runs>
const Gb18030FourByteRun* runHolding(const Runs& runs, std::uint32_t value, std::uint16_t Gb18030FourByteRun::*first) {
  // The search needs `runs` in ascending order of `first`. A run that starts at 100 with length 5
  // holds 100 to 104; 105 finds the same run but fails the length test below.
  const auto after = std::ranges::upper_bound(runs, value, {}, first);
  if (after == std::ranges::begin(runs)) return nullptr;
  const Gb18030FourByteRun& run = *std::prev(after);
  return value - run.*first < run.length ? &run : nullptr;
}

std::optional<char32_t> fourByteCodePoint(std::uint32_t index) {
  if (index >= kSupplementaryFirstIndex) {
    // From here the mapping is plain counting, with no table. Well-formed codes can still count
    // past U+10FFFF, hence the check.
    const char32_t c = kFirstSupplementary + (index - kSupplementaryFirstIndex);
    return c <= kLastCodePoint ? std::optional(c) : std::nullopt;
  }
  if (index >= kBmpFourByteCodes) return std::nullopt;
  const Gb18030FourByteRun* run = runHolding(kGb18030FourByteRuns, index, &Gb18030FourByteRun::firstIndex);
  if (!run) return std::nullopt;
  return run->firstCodePoint + (index - run->firstIndex);
}

std::optional<char32_t> twoByteCodePoint(unsigned char lead, unsigned char trail) {
  // Trails skip 0x7F, so those after it move down by one: 0x7E is place 62 and 0x80 is place 63.
  // B0 A1 lands at 47 * 190 + 96 = 9026.
  const std::size_t position = (lead - 0x81) * kTrailsPerLead + trail - (trail < 0x7F ? 0x40 : 0x41);
  // A zero entry means no BMP code point; the code may still be in the short list of those beyond
  // it.
  if (const std::uint16_t bmp = kGb18030TwoByte[position]) return bmp;
  const std::uint16_t code = static_cast<std::uint16_t>(lead << 8 | trail);
  const auto* beyond = std::ranges::find(kGb18030TwoByteBeyondBmp, code, &Gb18030BeyondBmp::code);
  if (beyond == std::end(kGb18030TwoByteBeyondBmp)) return std::nullopt;
  return beyond->codePoint;
}

std::optional<Decoded> decodeGb18030(std::string_view bytes) {
  const unsigned char lead = byteAt(bytes, 0);
  if (lead < 0x80) return Decoded{lead, 1};
  if (!isGbLead(lead) || bytes.size() < 2) return std::nullopt;
  const unsigned char second = byteAt(bytes, 1);
  std::optional<char32_t> c;
  std::size_t length = 2;
  // The second byte alone settles the form, as the digit and trail ranges do not overlap. If the
  // rest is bad, the lossy reader replaces just the lead: 81 30 41 reads as U+FFFD, "0", "A".
  if (isGbDigit(second)) {
    length = 4;
    if (bytes.size() < 4 || !isGbLead(byteAt(bytes, 2)) || !isGbDigit(byteAt(bytes, 3))) return std::nullopt;
    c = fourByteCodePoint(fourByteIndex(bytes));
  } else if (isGbTrail(second)) {
    c = twoByteCodePoint(lead, second);
  }
  if (!c) return std::nullopt;
  return Decoded{*c, length};
}

// The table read backwards, made the first time something is written in GB18030.
class Gb18030Writer {
 public:
  Gb18030Writer()
      : twoByteCodes_(0x10000), runsByCodePoint_(std::begin(kGb18030FourByteRuns), std::end(kGb18030FourByteRuns)) {
    for (std::size_t position = 0; position < std::size(kGb18030TwoByte); ++position) {
      // Zero entries are skipped so that they do not give U+0000 a code. Were a code point in the
      // table twice, the later position would win.
      if (const std::uint16_t c = kGb18030TwoByte[position]) twoByteCodes_[c] = twoByteCodeAt(position);
    }
    // The included table is searched by index; runHolding needs this copy in code point order.
    std::ranges::sort(runsByCodePoint_, {}, &Gb18030FourByteRun::firstCodePoint);
  }

  // Tries the shortest form first, and leaves `out` untouched when it returns false.
  bool append(std::string& out, char32_t c) const {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::uint16_t code = twoByteCode(c)) {
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else if (const std::optional<std::uint32_t> index = fourByteIndexOf(c)) {
      appendFourByteCode(out, *index);
    } else {
      return false;
    }
    return true;
  }

 private:
  // Undoes the position sum in twoByteCodePoint: 9026 is lead 47 and place 96, which is past the
  // gap at 0x7F, so B0 A1.
  static std::uint16_t twoByteCodeAt(std::size_t position) {
    const std::size_t trail = position % kTrailsPerLead;
    return static_cast<std::uint16_t>((0x81 + position / kTrailsPerLead) << 8 | (trail + (trail < 0x3F ? 0x40 : 0x41)));
  }

  std::uint16_t twoByteCode(char32_t c) const {
    // The vector has 0x10000 entries, so this test also keeps the index within it.
    if (c < kFirstSupplementary) return twoByteCodes_[c];
    const auto* beyond = std::ranges::find(kGb18030TwoByteBeyondBmp, c, &Gb18030BeyondBmp::codePoint);
    return beyond == std::end(kGb18030TwoByteBeyondBmp) ? 0 : beyond->code;
  }

  std::optional<std::uint32_t> fourByteIndexOf(char32_t c) const {
    // No upper limit is tested here: the code points come from decodeUtf8, which stops at
    // U+10FFFF.
    if (c >= kFirstSupplementary) return kSupplementaryFirstIndex + (c - kFirstSupplementary);
    const Gb18030FourByteRun* run = runHolding(runsByCodePoint_, c, &Gb18030FourByteRun::firstCodePoint);
    if (!run) return std::nullopt;
    return run->firstIndex + (c - run->firstCodePoint);
  }

  std::vector<std::uint16_t> twoByteCodes_;  // by BMP code point, 0 where it has none
  std::vector<Gb18030FourByteRun> runsByCodePoint_;
};

const Gb18030Writer& gb18030Writer() {
  // Built on the first call, once even if several threads arrive together, and only read
  // afterwards.
  static const Gb18030Writer writer;
  return writer;
}

// --- UTF-16

char32_t codeUnitAt(std::string_view bytes, std::size_t index, ByteOrder order) {
  const unsigned char first = byteAt(bytes, index);
  const unsigned char second = byteAt(bytes, index + 1);
  // The bytes 4E 2D are 0x4E2D in big-endian order and 0x2D4E in little-endian.
  return order == ByteOrder::BigEndian ? first << 8 | second : second << 8 | first;
}

std::optional<Decoded> decodeUtf16(std::string_view bytes, ByteOrder order) {
  if (bytes.size() < 2) return std::nullopt;
  const char32_t first = codeUnitAt(bytes, 0, order);
  if (!isSurrogate(first)) return Decoded{first, 2};
  // A low surrogate cannot come first, and a high one needs two more bytes. Either failure costs
  // the lossy reader one unit, so D800 0041 still gives the "A".
  if (first >= 0xDC00 || bytes.size() < 4) return std::nullopt;
  const char32_t second = codeUnitAt(bytes, 2, order);
  if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
  // Each half carries ten bits: D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, and so U+1F600.
  return Decoded{kFirstSupplementary + ((first - 0xD800) << 10 | (second - 0xDC00)), 4};
}

void appendCodeUnit(std::string& out, char32_t unit, ByteOrder order) {
  const char high = static_cast<char>(unit >> 8);
  const char low = static_cast<char>(unit & 0xFF);
  out += order == ByteOrder::BigEndian ? high : low;
  out += order == ByteOrder::BigEndian ? low : high;
}

void appendUtf16(std::string& out, char32_t c, ByteOrder order) {
  if (c < kFirstSupplementary) {
    appendCodeUnit(out, c, order);
  } else {
    // The way back: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and lower bits
    // 0x200 give DE00.
    appendCodeUnit(out, 0xD800 + ((c - kFirstSupplementary) >> 10), order);
    appendCodeUnit(out, 0xDC00 + ((c - kFirstSupplementary) & 0x3FF), order);
  }
}

}  // namespace

// Empty input is valid.
bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::optional<Decoded> decoded = decodeUtf8(bytes.substr(i));
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

std::string gb18030ToUtf8Lossy(std::string_view bytes) { return toUtf8Lossy(bytes, 1, decodeGb18030); }

std::optional<std::string> utf8ToGb18030(std::string_view utf8) {
  const Gb18030Writer& writer = gb18030Writer();
  return fromUtf8Strict(utf8, [&writer](std::string& out, char32_t c) { return writer.append(out, c); });
}

std::string utf16ToUtf8Lossy(std::string_view bytes, ByteOrder order) {
  // Skipping two bytes at a time keeps the reading aligned to code units after an error. A byte
  // order mark gets no special treatment and is converted like other characters.
  return toUtf8Lossy(bytes, 2, [order](std::string_view rest) { return decodeUtf16(rest, order); });
}

std::optional<std::string> utf8ToUtf16(std::string_view utf8, ByteOrder order) {
  return fromUtf8Strict(utf8, [order](std::string& out, char32_t c) {
    appendUtf16(out, c, order);
    // UTF-16 can hold every code point decodeUtf8 lets through, so only malformed UTF-8 makes the
    // conversion fail.
    return true;
  });
}

}  // namespace velmora::text
