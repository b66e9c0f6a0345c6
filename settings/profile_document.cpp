#include "settings/profile_document.h"

#include <algorithm>

#include "platform/text_encoding.h"

namespace velmora {
namespace {

using namespace std::string_view_literals;
using Encoding = ProfileDocument::Encoding;

struct ByteOrderMark {
  std::string_view bytes;
  Encoding encoding;
};

constexpr ByteOrderMark kByteOrderMarks[] = {
    {"\xEF\xBB\xBF", Encoding::Utf8}, {"\xFF\xFE", Encoding::Utf16Le}, {"\xFE\xFF", Encoding::Utf16Be}};

bool isUtf16(Encoding encoding) { return encoding == Encoding::Utf16Le || encoding == Encoding::Utf16Be; }

struct LineBreak {
  std::string_view lineFeed;
  std::string_view carriageReturn;
};

LineBreak lineBreakOf(Encoding encoding) {
  if (encoding == Encoding::Utf16Le) return {"\n\0"sv, "\r\0"sv};
  if (encoding == Encoding::Utf16Be) return {"\0\n"sv, "\0\r"sv};
  return {"\n", "\r"};
}

// Where `unit` first stands as a whole code unit, so that the 0A byte of a UTF-16 character is no line feed.
std::size_t findUnit(std::string_view bytes, std::string_view unit) {
  for (std::size_t at = bytes.find(unit); at != std::string_view::npos; at = bytes.find(unit, at + 1))
    if (at % unit.size() == 0) return at;
  return std::string_view::npos;
}

std::string decode(Encoding encoding, std::string_view bytes) {
  switch (encoding) {
    case Encoding::Gb18030:
      return text::gb18030ToUtf8Lossy(bytes);
    case Encoding::Utf16Le:
      return text::utf16ToUtf8Lossy(bytes, text::ByteOrder::LittleEndian);
    case Encoding::Utf16Be:
      return text::utf16ToUtf8Lossy(bytes, text::ByteOrder::BigEndian);
    case Encoding::Utf8:
      break;
  }
  return std::string(bytes);
}

std::optional<std::string> encode(Encoding encoding, std::string_view utf8) {
  switch (encoding) {
    case Encoding::Gb18030:
      return text::utf8ToGb18030(utf8);
    case Encoding::Utf16Le:
      return text::utf8ToUtf16(utf8, text::ByteOrder::LittleEndian);
    case Encoding::Utf16Be:
      return text::utf8ToUtf16(utf8, text::ByteOrder::BigEndian);
    case Encoding::Utf8:
      break;
  }
  return std::string(utf8);
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  a = trim(a);
  b = trim(b);
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::string_view unquote(std::string_view value) {
  value = trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// The name of the section that `line` opens, if it opens one.
std::optional<std::string_view> sectionName(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  return line.substr(0, line.find(']'));
}

struct KeyLine {
  std::string_view key;    // as written, before the "="
  std::string_view value;  // as written, after the "="
};

std::optional<KeyLine> keyLine(std::string_view line) {
  const std::string_view content = trim(line);
  if (content.empty() || content.front() == ';' || content.front() == '[') return std::nullopt;
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return KeyLine{line.substr(0, equals), line.substr(equals + 1)};
}

}  // namespace

ProfileDocument ProfileDocument::fromBytes(std::string_view bytes) {
  ProfileDocument doc;
  bytes = doc.takeEncoding(bytes);
  const LineBreak lineBreak = lineBreakOf(doc.encoding_);
  while (!bytes.empty()) {
    const auto lineFeed = findUnit(bytes, lineBreak.lineFeed);
    std::string_view content = bytes.substr(0, lineFeed);
    Line line;
    if (lineFeed != std::string_view::npos) {
      if (content.ends_with(lineBreak.carriageReturn)) content.remove_suffix(lineBreak.carriageReturn.size());
      const std::size_t lineLength = lineFeed + lineBreak.lineFeed.size();
      line.ending = bytes.substr(content.size(), lineLength - content.size());
      bytes.remove_prefix(lineLength);
    } else {
      bytes = {};
    }
    line.text = decode(doc.encoding_, content);
    if (doc.encoding_ != Encoding::Utf8) line.original = std::string(content);
    doc.lines_.push_back(std::move(line));
  }
  return doc;
}

std::string_view ProfileDocument::takeEncoding(std::string_view bytes) {
  for (const ByteOrderMark& mark : kByteOrderMarks) {
    if (!bytes.starts_with(mark.bytes)) continue;
    byteOrderMark_ = mark.bytes;
    encoding_ = mark.encoding;
    bytes.remove_prefix(mark.bytes.size());
    break;
  }
  if (encoding_ == Encoding::Utf8 && !text::isValidUtf8(bytes)) encoding_ = Encoding::Gb18030;
  if (isUtf16(encoding_) && bytes.size() % 2 != 0) {
    halfUnit_ = bytes.substr(bytes.size() - 1);
    bytes.remove_suffix(1);
  }
  return bytes;
}

std::optional<std::string> ProfileDocument::value(std::string_view section, std::string_view key) const {
  bool inSection = false;
  for (const Line& line : lines_) {
    if (const auto name = sectionName(line.text)) {
      inSection = sameName(*name, section);
    } else if (inSection) {
      const auto entry = keyLine(line.text);
      if (entry && sameName(entry->key, key)) return std::string(unquote(entry->value));
    }
  }
  return std::nullopt;
}

bool ProfileDocument::hasSection(std::string_view section) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
    const auto name = sectionName(line.text);
    return name && sameName(*name, section);
  });
}

bool ProfileDocument::setValue(std::string_view section, std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) return false;

  std::optional<std::size_t> sectionEnd;  // where a new key of the first matching section goes
  bool inSection = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string& text = lines_[i].text;
    if (const auto name = sectionName(text)) {
      inSection = !sectionEnd && sameName(*name, section);
      if (inSection) sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (const auto entry = keyLine(text); entry && sameName(entry->key, key)) {
      setLine(i, std::string(entry->key) + "=" + std::string(value));
      return true;
    }
    if (!trim(text).empty()) sectionEnd = i + 1;
  }

  const std::string keyText = std::string(key) + "=" + std::string(value);
  if (sectionEnd) {
    insertLine(*sectionEnd, keyText);
  } else {
    insertLine(lines_.size(), "[" + std::string(section) + "]");
    insertLine(lines_.size(), keyText);
  }
  return true;
}

std::optional<std::string> ProfileDocument::toBytes() const {
  std::string out(byteOrderMark_);
  for (const Line& line : lines_) {
    if (line.original) {
      out += *line.original;
    } else if (const auto encoded = encode(encoding_, line.text)) {
      out += *encoded;
    } else {
      return std::nullopt;
    }
    out += line.ending;
  }
  out += halfUnit_;
  return out;
}

// The file's own line end; CR LF for a file that has none yet, as the program writes each of its files.
std::string ProfileDocument::lineEnding() const {
  for (const Line& line : lines_)
    if (!line.ending.empty()) return line.ending;
  const LineBreak lineBreak = lineBreakOf(encoding_);
  return std::string(lineBreak.carriageReturn) + std::string(lineBreak.lineFeed);
}

void ProfileDocument::setLine(std::size_t index, std::string text) {
  lines_[index].text = std::move(text);
  lines_[index].original.reset();
}

void ProfileDocument::insertLine(std::size_t index, std::string text) {
  const std::string ending = lineEnding();
  // The line before it may be the file's last and end without a line break.
  if (index > 0 && lines_[index - 1].ending.empty()) lines_[index - 1].ending = ending;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), Line{std::move(text), std::nullopt, ending});
}

}  // namespace velmora
