#include "settings/profile_document.h"

#include <algorithm>

#include "settings/text_encoding.h"

namespace velmora {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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
  if (bytes.starts_with(kByteOrderMark)) {
    doc.byteOrderMark_ = true;
    bytes.remove_prefix(kByteOrderMark.size());
  }
  if (!text::isValidUtf8(bytes)) doc.encoding_ = Encoding::Gb18030;

  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    std::string_view content = bytes.substr(0, newline);
    Line line;
    if (newline != std::string_view::npos) {
      line.ending = content.ends_with('\r') ? "\r\n" : "\n";
      if (content.ends_with('\r')) content.remove_suffix(1);
      bytes.remove_prefix(newline + 1);
    } else {
      bytes = {};
    }
    if (doc.encoding_ == Encoding::Utf8) {
      line.text = content;
    } else {
      line.text = text::gb18030ToUtf8Lossy(content);
      line.original = std::string(content);
    }
    doc.lines_.push_back(std::move(line));
  }
  return doc;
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
  std::string out;
  if (byteOrderMark_) out += kByteOrderMark;
  for (const Line& line : lines_) {
    if (line.original) {
      out += *line.original;
    } else if (encoding_ == Encoding::Utf8) {
      out += line.text;
    } else {
      const auto encoded = text::utf8ToGb18030(line.text);
      if (!encoded) return std::nullopt;
      out += *encoded;
    }
    out += line.ending;
  }
  return out;
}

const std::string& ProfileDocument::lineEnding() const {
  static const std::string unixEnding = "\n";
  for (const Line& line : lines_)
    if (!line.ending.empty()) return line.ending;
  return unixEnding;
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
