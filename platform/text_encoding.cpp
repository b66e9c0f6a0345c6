#include "platform/text_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace velmora::text {
namespace {

// Bytes of a UTF-8 sequence that starts with `lead`, or 0 where `lead` cannot start one.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; on a sequence it cannot convert it calls `onInvalid`, which may append a
  // replacement to `out` and return how many input bytes to skip, or return 0 to give up.
  template <typename OnInvalid>
  bool run(std::string_view in, std::string& out, OnInvalid onInvalid) {
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    char buffer[1024];
    while (inLeft > 0) {
      char* outPtr = buffer;
      std::size_t outLeft = sizeof buffer;
      const std::size_t rc = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
      out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
      if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
      const std::size_t skip = onInvalid(out, inLeft);
      if (skip == 0) return false;
      inPtr += skip;
      inLeft -= skip;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return true;
  }

 private:
  iconv_t cd_;
};

std::optional<std::string> convertStrict(const char* to, const char* from, std::string_view in) {
  Converter converter(to, from);
  std::string out;
  if (!converter.ok() || !converter.run(in, out, [](std::string&, std::size_t) { return std::size_t{0}; }))
    return std::nullopt;
  return out;
}

// Puts U+FFFD in place of each code unit of `unitSize` bytes that does not convert, so the rest still reads.
std::string toUtf8Lossy(const char* from, std::string_view in, std::size_t unitSize) {
  Converter converter("UTF-8", from);
  std::string out;
  if (!converter.ok()) return std::string(in.size(), '?');
  converter.run(in, out, [unitSize](std::string& text, std::size_t left) {
    text += "\xEF\xBF\xBD";
    return std::min(unitSize, left);
  });
  return out;
}

const char* utf16Name(ByteOrder order) { return order == ByteOrder::BigEndian ? "UTF-16BE" : "UTF-16LE"; }

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int length = sequenceLength(lead);
    if (length == 0 || i + length > bytes.size()) return false;
    for (int k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    if (length >= 3) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (lead == 0xE0 && second < 0xA0) return false;  // overlong
      if (lead == 0xED && second > 0x9F) return false;  // UTF-16 surrogate
      if (lead == 0xF0 && second < 0x90) return false;  // overlong
      if (lead == 0xF4 && second > 0x8F) return false;  // beyond U+10FFFF
    }
    i += length;
  }
  return true;
}

std::string gb18030ToUtf8Lossy(std::string_view bytes) { return toUtf8Lossy("GB18030", bytes, 1); }

std::optional<std::string> utf8ToGb18030(std::string_view utf8) { return convertStrict("GB18030", "UTF-8", utf8); }

std::string utf16ToUtf8Lossy(std::string_view bytes, ByteOrder order) {
  return toUtf8Lossy(utf16Name(order), bytes, 2);
}

std::optional<std::string> utf8ToUtf16(std::string_view utf8, ByteOrder order) {
  return convertStrict(utf16Name(order), "UTF-8", utf8);
}

}  // namespace velmora::text
