#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// An INI file in the private-profile form, held line by line so that a write changes only the line
// it must and every other line keeps its bytes and its place.
//  - Section and key names match without regard to ASCII letter case and surrounding blanks.
//  - A value comes back without surrounding blanks and without one pair of matching quotes.
//  - A file that starts with a UTF-16 byte-order mark is UTF-16 in that byte order; one that is
//    otherwise not valid UTF-8 is taken as GB18030. Either is written back as it was read.
//  - Lines that do not decode keep their bytes until a write replaces them.
class ProfileDocument {
 public:
  enum class Encoding { Utf8, Gb18030, Utf16Le, Utf16Be };

  static ProfileDocument fromBytes(std::string_view bytes);

  // The value of `key` in `section`, in UTF-8, or nothing when the section or the key is missing.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;

  // Whether a line opens `section`.
  bool hasSection(std::string_view section) const;

  // Replaces the value of the first such key in place, or adds the key to the end of its section,
  // or adds the section to the end of the file. A value with a line break would add lines of its
  // own to the file, so it is refused (false) and the document stays as it was.
  bool setValue(std::string_view section, std::string_view key, std::string_view value);

  // The file's bytes. Nothing when an edited line cannot be put into the file's encoding.
  std::optional<std::string> toBytes() const;

  Encoding encoding() const { return encoding_; }

 private:
  struct Line {
    std::string text;                     // UTF-8
    std::optional<std::string> original;  // the bytes as read, where they are not UTF-8
    std::string ending;                   // CR LF or LF in the file's encoding, or "" for a last line without one
  };

  // Takes the byte-order mark and a UTF-16 file's half code unit off `bytes` and settles the encoding of
  // what is left, which is the lines.
  std::string_view takeEncoding(std::string_view bytes);
  std::string lineEnding() const;
  void setLine(std::size_t index, std::string text);
  void insertLine(std::size_t index, std::string text);

  std::vector<Line> lines_;
  Encoding encoding_ = Encoding::Utf8;
  std::string_view byteOrderMark_;
  std::string halfUnit_;  // the last byte of a UTF-16 file of odd length, which stays its last byte
};

}  // namespace velmora
