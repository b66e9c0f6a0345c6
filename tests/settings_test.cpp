/*
 * Checks how config.ini becomes the numbers the program runs on, and how a save changes it while
 * keeping the rest. The early tests feed text straight to the number parser, lineConfigOf() and
 * settingsWarnings(), and bytes to ProfileDocument; the later ones go through SettingsFile and
 * look at real files. Those share the fixture's temporary folder, where SettingsFile's default
 * path finds config.ini, and mostly write, load, change, save and load again. Error codes convert
 * to true on failure, hence the ASSERT_FALSE around saves that must succeed. Some POSIX tests,
 * when run as root, save from a child process that has become another user.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <climits>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "settings/line_config.h"
#include "settings/number_text.h"
#include "settings/profile_document.h"
#include "settings/settings_check.h"
#include "settings/settings_file.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

enum class ByteOrder { Little, Big };

// UTF-16 bytes made here, so that the fixtures do not rest on the converter under test.
std::string utf16(std::u16string_view text, ByteOrder order) {
  std::string bytes;
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += order == ByteOrder::Big ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// Undoes utf16(). An odd length is reported as a failure and its last byte is left out, so the
// loop does not read past the end.
std::u16string fromUtf16(std::string_view bytes, ByteOrder order) {
  EXPECT_EQ(bytes.size() % 2, 0u) << "half a UTF-16 code unit";
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Through unsigned char, because a plain char of 0x80 or more may be negative and would spread
    // its sign over the other byte in the OR.
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    text += static_cast<char16_t>(order == ByteOrder::Big ? first << 8 | second : second << 8 | first);
  }
  return text;
}

// Links, owners and permission bits: what a save keeps of them is a POSIX matter. Windows keeps a
// replaced file's access list through ReplaceFileW, and its read-only flag is tested on its own.
#ifndef _WIN32
struct stat statOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

std::pair<uid_t, gid_t> ownerOf(const std::filesystem::path& path) {
  const struct stat info = statOf(path);
  return {info.st_uid, info.st_gid};
}

mode_t permissionsOf(const std::filesystem::path& path) { return statOf(path).st_mode & 07777; }

// The iterator leaves out "." and "..", so a folder holding one file gives 1; a temporary file
// left by a save would make it 2.
std::ptrdiff_t entriesIn(const std::filesystem::path& folder) {
  return std::distance(std::filesystem::directory_iterator(folder), {});
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kStaff = 50;  // a group that nobody belongs to in errorOfSaveAsNobody

// The error number of `save` made by a user who is not root, since root writes wherever it likes. As root
// it runs in a child process that has become nobody, with kStaff as its one other group.
int errorOfSaveAsNobody(const std::function<std::error_code()>& save) {
  if (::geteuid() != 0) return save().value();
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t groups[] = {kStaff};
    // The order matters: groups and group id can be changed only while still root, so setuid()
    // comes last. _exit() ends the child without running the parent's exit handlers or flushing
    // its copied buffers, and 255 says that it could not become nobody.
    if (::setgroups(1, groups) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
    ::_exit(save().value());
  }
  int status = 0;
  // -1 stands for a failed fork, a failed wait or a child ended by a signal, and cannot be
  // mistaken for an errno. An exit status carries eight bits, which is enough for the values
  // compared here, 0 and EACCES.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#endif

}  // namespace

// GoogleTest finds PrintTo through the argument's namespace, so it must stand in velmora itself,
// next to the type. That is why the unnamed namespace is closed above and opened again below.
void PrintTo(const SettingsValues& v, std::ostream* out) {
  *out << "{" << v.portText << ", " << v.baudText << ", " << v.parityText << ", " << v.concentratorCountText << ", "
       << v.lowerLimitText << ", " << v.upperLimitText << ", " << v.pointCountText << ", " << v.historyEnabled << "}";
}

void PrintTo(const AlarmSettingsValues& v, std::ostream* out) {
  *out << "{" << v.onDelay << ", " << v.deadband << ", " << v.bell << "}";
}

namespace {

TEST(ParseNumber, FollowsTheBase10Rule) {
  struct Case {
    const char* text;
    std::int32_t value;
    std::uint8_t lowByte;
  };
  // Blanks and one sign may lead, digits are taken up to the first other character, and no digits
  // means 0. Values beyond 32 bits stop at the end of the range. The low byte is taken after that:
  // 300 - 256 = 44, -5 gives 256 - 5 = 251, and the capped 2147483647 gives 255.
  const Case cases[] = {
      {"12.5", 12, 12},
      {"-5", -5, 251},
      {"NoSet", 0, 0},
      {"", 0, 0},
      {" \t+42x", 42, 42},
      {"- 5", 0, 0},
      {"257", 257, 1},
      {"258", 258, 2},
      {"300", 300, 44},
      {"40000", 40000, 64},
      {"0009", 9, 9},
      {" 2", 2, 2},
      {"99999999999", INT32_MAX, 255},
      {"-99999999999", INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseNumber(c.text), c.value) << c.text;
    EXPECT_EQ(lowByte(c.text), c.lowByte) << c.text;
  }
}

// Every field from the same text: the bytes (port, point count, concentrators in the grid, parity as
// the port is set) take its low byte, the other numbers the whole of it, and only "1" to "4" rotate.
TEST(LineConfigOf, ReadsEachTextByItsOwnRule) {
  struct Case {
    const char* text;
    std::uint8_t byte;
    std::int32_t number;
    std::optional<std::uint8_t> rotation;
  };
  // Rotation compares the text itself: " 2", "02" and "2 " read as the number 2 but give no
  // rotation. "258" shows the two widths, 2 as a byte and 258 as a number.
  const Case cases[] = {
      {"1", 1, 1, 1},
      {"4", 4, 4, 4},
      {" 2", 2, 2, std::nullopt},
      {"02", 2, 2, std::nullopt},
      {"2 ", 2, 2, std::nullopt},
      {"5", 5, 5, std::nullopt},
      {"256", 0, 256, std::nullopt},
      {"258", 2, 258, std::nullopt},
      {"-1", 255, -1, std::nullopt},
      {"abc", 0, 0, std::nullopt},
      {"", 0, 0, std::nullopt},
      {"9999999999", 255, INT32_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    // The same text fills all seven text fields, and the final 1 is the history flag, so expected
    // shows which rule each field follows.
    SettingsValues settings{c.text, c.text, c.text, c.text, c.text, c.text, c.text, 1};
    const LineConfig config = lineConfigOf(settings);
    const LineConfig expected{.concentratorCount = c.byte,
                              .lastAddress = c.number,
                              .rotation = c.rotation,
                              .pointCount = c.byte,
                              .lowerLimit = c.number,
                              .upperLimit = c.number,
                              .historyEnabled = 1,
                              .port = c.byte,
                              .baud = c.number,
                              .parity = c.number,
                              .parityByte = c.byte};
    EXPECT_EQ(config, expected) << '"' << c.text << '"';
  }
}

TEST(LineConfigOf, TakesAStoredHistoryFlagOutside0To2AsOff) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}, {INT32_MIN, 0}};
  for (const auto& [stored, inForce] : cases) {
    SettingsValues settings;
    settings.historyEnabled = stored;
    EXPECT_EQ(lineConfigOf(settings).historyEnabled, inForce) << stored;
  }
}

// Each setting that cannot work as typed is told, with the number the program takes it as; settings
// that work are told nothing.
TEST(SettingsWarnings, TellWhatCannotWorkAndWhatIsTakenInstead) {
  struct Case {
    const char* concentrators;
    const char* lower;
    const char* upper;
    const char* points;
    std::vector<std::string> warnings;
  };
  // The numbers follow from the low byte: "-5" becomes 251, and 251 - 72 = 179 points do not fit
  // the grid. "258" becomes 2, a count that works, so its text does not say that replies are lost;
  // "63" is its own low byte, so no replacement is named. A count outside 1 to 62 is not also told
  // that its reply takes too long. "-0" and "0.5" both come to 0, which makes the limits equal.
  const Case cases[] = {
      {"2", "0", "10", "18", {}},
      {"2", "12.5", "40000", " +18 ", {}},
      {"2", "-0", "0.5", "18", {"温度下限与温度上限都是 0，只有恰好 0 ℃ 的读数不越限，其余都将报警。"}},
      {"2", "20", "10", "18", {"温度下限 20 高于温度上限 10，任何读数都越限，每个点都将报警。"}},
      {"2", "abc", "-5", "18",
       {"温度下限“abc”不是数字，按 0 处理。", "温度下限 0 高于温度上限 -5，任何读数都越限，每个点都将报警。"}},
      {"2", "0", "1e400", "18", {"温度上限“1e400”不是数字，按 1 处理。"}},
      {"2", "-9999999999", "9999999999", "18",
       {"温度下限“-9999999999”超出范围，按 -2147483648 处理。", "温度上限“9999999999”超出范围，按 2147483647 处理。"}},
      {"2", "0", "99999999999999999999999", "18", {"温度上限“99999999999999999999999”超出范围，按 2147483647 处理。"}},
      {"1", "0", "10", "-5",
       {"变量点数“-5”不是 1 到 62 之间的整数，按 251 处理，集中器的回复将无法接收。",
        "共 251 个点，表格只能显示前 72 个，其余 179 个点不显示（仍然采集并写入历史数据）。"}},
      {"1", "0", "10", "9999999999",
       {"变量点数“9999999999”不是 1 到 62 之间的整数，按 255 处理，集中器的回复将无法接收。",
        "共 255 个点，表格只能显示前 72 个，其余 183 个点不显示（仍然采集并写入历史数据）。"}},
      {"1", "0", "10", "63", {"变量点数“63”不是 1 到 62 之间的整数，集中器的回复将无法接收。"}},
      {"1", "0", "10", "258", {"变量点数“258”不是 1 到 62 之间的整数，按 2 处理。"}},
      {"1", "0", "10", "abc", {"变量点数“abc”不是 1 到 62 之间的整数，按 0 处理，集中器的回复将无法接收。"}},
      {"1", "0", "10", "60", {"在 2400 波特下，60 个点的回复无法在一个 900 毫秒的周期内收完（最多约 45 个点），数据将无法显示。"}},
      {"4", "0", "10", "20", {"共 80 个点，表格只能显示前 72 个，其余 8 个点不显示（仍然采集并写入历史数据）。"}},
      {"5", "0", "10", "18", {"集中器配置“5”不是 1 到 4 之一：表格按 5 个集中器显示，但只会反复询问同一个集中器。"}},
  };
  for (const Case& c : cases) {
    // The rate that counts is the argument 2400, not the stored "9600": the 60-point case is
    // judged at 2400 baud.
    SettingsValues values{"3", "9600", "2", c.concentrators, c.lower, c.upper, c.points, 1};
    EXPECT_EQ(settingsWarnings(values, 2400, 72), c.warnings)
        << c.concentrators << " / " << c.lower << " / " << c.upper << " / " << c.points;
  }
}

TEST(ProfileDocument, ReadsLikeThePrivateProfileFunctions) {
  // Baud stands twice in [Line] and the first one wins. Blanks around key and value go before the
  // quotes are looked at, so those inside the quotes survive.
  const auto doc = ProfileDocument::fromBytes(
      "; a comment=1\r\n"
      "[Line]\r\n"
      "  Baud  =  \" 9600 \"  \r\n"
      "Parity='2'\r\n"
      "Quote=\"half\r\n"
      "Empty=\r\n"
      "Baud=second\r\n"
      "[other]\r\n"
      "Port=7\r\n");
  EXPECT_EQ(doc.value("line", "BAUD"), " 9600 ");  // one pair of quotes goes, the blanks inside stay
  EXPECT_EQ(doc.value(" LINE ", "parity"), "2");
  EXPECT_EQ(doc.value("Line", "Quote"), "\"half");
  EXPECT_EQ(doc.value("Line", "Empty"), "");
  // Port exists, but under [other]: a lookup ends with its section, and it tells a missing key,
  // nullopt, from an empty one, "".
  EXPECT_EQ(doc.value("Line", "Port"), std::nullopt);
  EXPECT_EQ(doc.value("Other", "Port"), "7");
  EXPECT_EQ(doc.value("Missing", "Port"), std::nullopt);
}

TEST(ProfileDocument, WritesInPlaceAndKeepsEveryOtherLine) {
  const std::string original =
      "; kept\r\n"
      "[A]\r\n"
      "x = 1\r\n"
      "\r\n"
      "[B]\r\n"
      "y=2\r\n"
      "\r\n"
      "[A]\r\n"
      "z=3";  // no line end on the last line
  // The text up to the equals sign is kept and all after it replaced, so "x = 1" turns into "x
  // =10". The new key goes above the blank line that closes [B], and the first of the two [A]
  // sections is the one changed. z=3 gets the line end it lacked before [C] is added below it.
  auto doc = ProfileDocument::fromBytes(original);
  ASSERT_TRUE(doc.setValue("a", "X", "10"));   // replaced where it stands, its spelling kept
  ASSERT_TRUE(doc.setValue("B", "new", "4"));  // appended to its section
  ASSERT_TRUE(doc.setValue("C", "w", "5"));    // a new section at the end
  EXPECT_EQ(doc.toBytes(),
            "; kept\r\n"
            "[A]\r\n"
            "x =10\r\n"
            "\r\n"
            "[B]\r\n"
            "y=2\r\n"
            "new=4\r\n"
            "\r\n"
            "[A]\r\n"
            "z=3\r\n"
            "[C]\r\n"
            "w=5\r\n");
  EXPECT_FALSE(doc.setValue("A", "x", "1\n[B]"));  // a line break would smuggle in lines
  EXPECT_EQ(doc.value("A", "x"), "10");
}

TEST(ProfileDocument, KeepsTheByteOrderMarkByteOrderAndLineBreaks) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // once x is 2 in [A]
  };
  // New lines take the line break the file already uses, LF in the first case; a file with no line
  // at all gets CR LF. A last line without a break, "y=1", is completed before x is added.
  const Case cases[] = {
      {"UTF-8 with its mark", "\xEF\xBB\xBF[A]\nx=1\n", "\xEF\xBB\xBF[A]\nx=2\n"},
      {"UTF-16LE that is only its mark: CR LF, as in every file the program starts",
       utf16(u"\uFEFF", ByteOrder::Little), utf16(u"\uFEFF[A]\r\nx=2\r\n", ByteOrder::Little)},
      {"nothing yet", "", "[A]\r\nx=2\r\n"},
      {"UTF-16BE, CR LF, the last line without one", utf16(u"\uFEFF[A]\r\ny=1", ByteOrder::Big),
       utf16(u"\uFEFF[A]\r\ny=1\r\nx=2\r\n", ByteOrder::Big)},
  };
  for (const Case& c : cases) {
    auto doc = ProfileDocument::fromBytes(c.before);
    ASSERT_TRUE(doc.setValue("A", "x", "2")) << c.what;
    EXPECT_EQ(doc.toBytes(), c.after) << c.what;
  }
}

class SettingsFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  SettingsFile file;
};

TEST_F(SettingsFileTest, FirstRunCreatesTheFourKeysAndDefaultsTheRest) {
  ASSERT_FALSE(file.CreateIfMissing());
  EXPECT_EQ(readFile("config.ini"),
            "[串口配置]\r\n端口=1\r\n波特率=9600\r\n校验方式=2\r\n"
            "[系统配置]\r\n集中器配置=2\r\n");
  // Lower limit 0, upper limit 10, one point and history on are not in the file; Load() fills them
  // in without writing them.
  EXPECT_EQ(file.Load(), (SettingsValues{"1", "9600", "2", "2", "0", "10", "1", 1}));
}

TEST_F(SettingsFileTest, AnEmptyFileIsKeptAndEveryKeyTakesItsDefault) {
  writeFile("config.ini", "");
  ASSERT_FALSE(file.CreateIfMissing());
  EXPECT_EQ(readFile("config.ini"), "");
  // These defaults differ from what a first run writes: missing line settings read "NoSet" and the
  // count "4", against 1, 9600, 2 and 2 in a new file.
  EXPECT_EQ(file.Load(), (SettingsValues{"NoSet", "NoSet", "NoSet", "4", "0", "10", "1", 1}));
}

TEST_F(SettingsFileTest, WhatSaveWroteComesBackWhole) {
  SettingsValues saved = file.Load();
  saved.portText = "3";
  saved.baudText = "19200";
  saved.parityText = "0";
  saved.concentratorCountText = "3";
  saved.lowerLimitText = "1234567890123";  // longer than the old 9-character read
  saved.upperLimitText = "40000";          // beyond 16 bits
  saved.pointCountText = "abc";
  saved.historyEnabled = 0;
  ASSERT_FALSE(file.SaveSerial(saved));
  ASSERT_FALSE(file.SaveSystem(saved));

  const SettingsValues loaded = file.Load();
  EXPECT_EQ(loaded, saved);
  EXPECT_EQ(parseNumber(loaded.upperLimitText), 40000);
  EXPECT_EQ(readFile("config.ini"),
            "[串口配置]\r\n端口=3\r\n波特率=19200\r\n校验方式=0\r\n"
            "[系统配置]\r\n集中器配置=3\r\n温度下限=1234567890123\r\n温度上限=40000\r\n变量点数=abc\r\n历史数据=0\r\n");
}

TEST_F(SettingsFileTest, AGb18030FileIsReadAndStaysGb18030) {
  // "[串口配置]", "端口=5", "; 温度" and "[系统配置]", "集中器配置=3" as a Chinese Windows writes them.
  const std::string section = "[\xb4\xae\xbf\xda\xc5\xe4\xd6\xc3]\r\n";
  const std::string comment = "; \xce\xc2\xb6\xc8\r\n";
  const std::string system = "[\xcf\xb5\xcd\xb3\xc5\xe4\xd6\xc3]\r\n";
  writeFile("config.ini",
            section + comment + "\xb6\xcb\xbf\xda=5\r\n" + system + "\xbc\xaf\xd6\xd0\xc6\xf7\xc5\xe4\xd6\xc3=3\r\n");
  SettingsValues v = file.Load();
  EXPECT_EQ(v.portText, "5");
  EXPECT_EQ(v.concentratorCountText, "3");

  // Changing the port saves the whole section, so keys the file lacked are written with what
  // Load() returned, here "NoSet".
  v.portText = "6";
  ASSERT_FALSE(file.SaveSerial(v));
  const std::string after = readFile("config.ini");
  EXPECT_EQ(after.substr(0, section.size() + comment.size()), section + comment);
  EXPECT_NE(after.find("\xb6\xcb\xbf\xda=6\r\n"), std::string::npos);
  EXPECT_NE(after.find("\xb2\xa8\xcc\xd8\xc2\xca=NoSet\r\n"), std::string::npos);  // 波特率, added in GB18030
  EXPECT_EQ(file.Load().portText, "6");
}

TEST_F(SettingsFileTest, BytesThatAreNeitherEncodingSurviveASave) {
  // 0xFF occurs in neither UTF-8 nor GB18030, so the text as a whole decodes as neither; the
  // GB18030 section after it must still be found.
  const std::string garbage = "\x80\xff\xfe junk \x81\r\n";
  writeFile("config.ini", garbage + "[\xb4\xae\xbf\xda\xc5\xe4\xd6\xc3]\r\n\xb6\xcb\xbf\xda=2\r\n");
  SettingsValues v = file.Load();
  EXPECT_EQ(v.portText, "2");
  v.portText = "4";
  ASSERT_FALSE(file.SaveSerial(v));
  EXPECT_EQ(readFile("config.ini").substr(0, garbage.size()), garbage);
  EXPECT_EQ(file.Load().portText, "4");
}

TEST_F(SettingsFileTest, AUtf16FileIsReadAndStaysUtf16InItsByteOrder) {
  // ਕ一ਕ puts the bytes of a line feed across two characters in either byte order.
  const std::u16string head = u"\uFEFF[串口配置]\r\n; 温度\r\n端口=5\r\n\r\n[系统配置]\r\n集中器配置=3 ਕ一ਕ\r\n";
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    SCOPED_TRACE(order == ByteOrder::Big ? "big-endian" : "little-endian");
    writeFile("config.ini", utf16(head, order));
    SettingsValues v = file.Load();
    EXPECT_EQ(v.portText, "5");
    EXPECT_EQ(v.concentratorCountText, "3 ਕ一ਕ");

    v.concentratorCountText = "4";
    ASSERT_FALSE(file.SaveSystem(v));
    EXPECT_EQ(fromUtf16(readFile("config.ini"), order),
              u"\uFEFF[串口配置]\r\n; 温度\r\n端口=5\r\n\r\n[系统配置]\r\n集中器配置=4\r\n"
              u"温度下限=0\r\n温度上限=10\r\n变量点数=1\r\n历史数据=1\r\n");
    EXPECT_EQ(file.Load(), v);
  }
}

TEST_F(SettingsFileTest, Utf16ThatDoesNotDecodeKeepsItsBytes) {
  struct Case {
    const char* what;
    ByteOrder order;
    std::string inValue;  // raw bytes before the 3 of 集中器配置
    std::string end;      // raw bytes after the last line
    const char* countRead;
  };
  // std::string takes a length where the bytes include a zero, which would otherwise end the text.
  // D800 in little-endian is 00 D8, DC00 in big-endian DC 00, and each reads as U+FFFD ahead of
  // the 3. The other two cases leave an odd byte at the end of the file.
  const Case cases[] = {
      {"a high surrogate without its pair", ByteOrder::Little, std::string("\x00\xD8", 2), "", "\uFFFD3"},
      {"a low surrogate alone", ByteOrder::Big, std::string("\xDC\x00", 2), "", "\uFFFD3"},
      {"half of a line feed", ByteOrder::Little, "", "\x0A", "3"},
      {"half of a character", ByteOrder::Big, "", std::string(1, '\0'), "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file16 = [&](std::u16string_view text) { return utf16(text, c.order); };
    const std::string head = file16(u"\uFEFF[系统配置]\r\n集中器配置=") + c.inValue + file16(u"3\r\n[串口配置]\r\n");
    writeFile("config.ini", head + file16(u"端口=2\r\n") + c.end);
    SettingsValues v = file.Load();
    EXPECT_EQ(v.portText, "2");
    EXPECT_EQ(v.concentratorCountText, c.countRead);

    v.portText = "4";
    ASSERT_FALSE(file.SaveSerial(v));
    // The two added keys go before the stray byte, which stays last; put after it, they would be
    // shifted by one byte and unreadable.
    EXPECT_EQ(readFile("config.ini"), head + file16(u"端口=4\r\n波特率=NoSet\r\n校验方式=NoSet\r\n") + c.end);
    EXPECT_EQ(file.Load().portText, "4");
  }
}

#ifndef _WIN32
TEST_F(SettingsFileTest, ASaveThroughLinksWritesTheFileTheyPointToAndKeepsThem) {
  std::filesystem::create_directory("conf");
  std::filesystem::create_directory("real");
  writeFile("real/settings.ini", "[串口配置]\n端口=1\n");
  ASSERT_EQ(::chmod("real/settings.ini", 0640), 0);
  std::filesystem::create_symlink("../real/settings.ini", "conf/current.ini");  // from the link's own folder
  // A chain of two links: a save that renamed a new file over config.ini would replace the first
  // link and leave the real file as it was.
  std::filesystem::create_symlink("conf/current.ini", "config.ini");

  SettingsValues v = file.Load();
  EXPECT_EQ(v.portText, "1");
  v.portText = "2";
  ASSERT_FALSE(file.SaveSerial(v));
  EXPECT_EQ(std::filesystem::read_symlink("config.ini"), "conf/current.ini");
  EXPECT_EQ(std::filesystem::read_symlink("conf/current.ini"), "../real/settings.ini");
  EXPECT_EQ(readFile("real/settings.ini"), "[串口配置]\n端口=2\n波特率=NoSet\n校验方式=NoSet\n");
  EXPECT_EQ(permissionsOf("real/settings.ini"), 0640u);
  EXPECT_EQ(entriesIn("real"), 1);
}

TEST_F(SettingsFileTest, ALinkToNoFileMakesTheFileWhereItsFolderExists) {
  std::filesystem::create_directory("real");
  std::filesystem::create_symlink("real/settings.ini", "config.ini");
  ASSERT_FALSE(file.CreateIfMissing());
  EXPECT_EQ(std::filesystem::read_symlink("config.ini"), "real/settings.ini");
  EXPECT_EQ(file.Load().portText, "1");

  // Without the folder the target cannot be made, and no folder is created for it.
  std::filesystem::remove_all("real");
  EXPECT_EQ(file.CreateIfMissing(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(file.SaveSerial(file.Load()), std::errc::no_such_file_or_directory);

  std::filesystem::remove("config.ini");
  std::filesystem::create_symlink("config.ini", "config.ini");
  EXPECT_EQ(file.SaveSerial(file.Load()), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(std::filesystem::read_symlink("config.ini"), "config.ini");
  EXPECT_EQ(entriesIn("."), 1);
}

TEST_F(SettingsFileTest, ASaveKeepsTheOwnerAndGroupWhereTheSystemLetsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  writeFile("config.ini", "");
  ASSERT_EQ(::chown("config.ini", kNobody, kNobody), 0);
  ASSERT_FALSE(file.SaveSerial(file.Load()));
  EXPECT_EQ(ownerOf("config.ini"), std::pair(kNobody, kNobody));

  // nobody may not give the file to root, but keeps its group, which is what lets the staff write it.
  ASSERT_EQ(::chown("config.ini", 0, kStaff), 0);
  ASSERT_EQ(::chmod("config.ini", 0664), 0);
  ASSERT_EQ(::chmod(".", 0777), 0);
  EXPECT_EQ(errorOfSaveAsNobody([&] { return file.SaveSystem(file.Load()); }), 0);
  EXPECT_EQ(ownerOf("config.ini"), std::pair(kNobody, kStaff));
  EXPECT_EQ(permissionsOf("config.ini"), 0664u);
}

TEST_F(SettingsFileTest, AFolderThatTakesNoNewFileHasTheFileWrittenInPlace) {
  // Lets nobody pass through the temporary folder to "locked" once the child has dropped root.
  ASSERT_EQ(::chmod(".", 0755), 0);
  std::filesystem::create_directory("locked");
  const SettingsFile locked("locked/config.ini");
  const std::string before =
      "[系统配置]\r\n集中器配置=4\r\n温度下限=-12345\r\n温度上限=12345\r\n变量点数=10\r\n历史数据=1\r\n";
  writeFile(locked.path(), before);
  SettingsValues v = locked.Load();
  v.lowerLimitText = "0";
  v.upperLimitText = "1";
  v.pointCountText = "2";
  const auto save = [&] { return locked.SaveSystem(v); };

  ASSERT_EQ(::chmod("locked/config.ini", 0444), 0);
  // No write bit on the folder means no new file beside the old one, so a save can only write into
  // the file itself. While that is read-only it fails with EACCES; at 0666 it works.
  ASSERT_EQ(::chmod("locked", 0555), 0);
  EXPECT_EQ(errorOfSaveAsNobody(save), EACCES);  // the file is read-only too
  EXPECT_EQ(readFile(locked.path()), before);

  ASSERT_EQ(::chmod("locked/config.ini", 0666), 0);
  EXPECT_EQ(errorOfSaveAsNobody(save), 0);
  // Opens the folder again so that it can be cleared away; a user who is not root could not remove
  // the file from it otherwise.
  ASSERT_EQ(::chmod("locked", 0755), 0);
  EXPECT_EQ(readFile(locked.path()),  // shorter than it was, so nothing of the old end may stay
            "[系统配置]\r\n集中器配置=4\r\n温度下限=0\r\n温度上限=1\r\n变量点数=2\r\n历史数据=1\r\n");
  EXPECT_EQ(entriesIn("locked"), 1);
}

#else
TEST_F(SettingsFileTest, AReadOnlyFileIsRefusedAndKept) {
  const std::string before = "[系统配置]\r\n温度下限=1\r\n";
  writeFile("config.ini", before);
  std::filesystem::permissions("config.ini", std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
  SettingsValues v = file.Load();
  v.lowerLimitText = "5";
  EXPECT_EQ(file.SaveSystem(v), std::errc::permission_denied);
  EXPECT_EQ(readFile("config.ini"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
  // Gives the write bit back so that the temporary folder can be removed: Windows does not by
  // default delete a read-only file.
  std::filesystem::permissions("config.ini", std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}
#endif

TEST_F(SettingsFileTest, AHugeFileAndAHugeValueComeBackWhole) {
  const std::string longValue(100000, '7');
  std::string text;
  while (text.size() < 10 * 1024 * 1024) text += "; a comment line that someone left in the file, again and again\n";
  text += "[系统配置]\n温度上限=" + longValue + "\n";
  writeFile("config.ini", text);
  SettingsValues v = file.Load();
  EXPECT_EQ(v.upperLimitText, longValue);
  EXPECT_EQ(parseNumber(v.upperLimitText), INT32_MAX);
  v.portText = "2";
  ASSERT_FALSE(file.SaveSerial(v));
  // The serial section is new and goes to the end, so the ten megabytes ahead of it must be the
  // same bytes.
  EXPECT_EQ(readFile("config.ini").substr(0, text.size()), text);
  EXPECT_EQ(file.Load().upperLimitText, longValue);
}

TEST_F(SettingsFileTest, AFailedWriteIsReportedAndLeavesNothingBehind) {
  std::filesystem::create_directory("config.ini");
  EXPECT_FALSE(file.CreateIfMissing());  // a file of that name exists, so nothing is written
  EXPECT_EQ(file.Load().portText, "NoSet");
  SettingsValues v = file.Load();
  EXPECT_TRUE(file.SaveSerial(v));
  EXPECT_TRUE(file.SaveSystem(v));
  std::filesystem::remove("config.ini");

  writeFile("config.ini", "[系统配置]\n温度下限=1\n");
  // The break would put a section header into the file, so the save is refused and the file keeps
  // its old text.
  v.lowerLimitText = "5\n[串口配置]";
  EXPECT_EQ(file.SaveSystem(v), std::errc::invalid_argument);
  EXPECT_EQ(readFile("config.ini"), "[系统配置]\n温度下限=1\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);  // no temporary left over
}

TEST_F(SettingsFileTest, AlarmSettingsTakeTheirDefaultsAndStayInRange) {
  struct Case {
    const char* file;
    AlarmSettingsValues values;
  };
  // The delay is at least 1 and the deadband at least 0: -4 gives 1, -0.5 gives 0. A text that is
  // no finite number falls back to the defaults 2 and 2.0, unlike parseNumber(), which makes 0 of
  // a word. The exponent in "1e999" is not read, 4.7 is cut to 4, a blank and a plus sign may
  // lead, and a unit may follow. For the sound, 2 turns it on just as 1 does.
  const Case cases[] = {
      {"", {2, 2.0, false}},
      {"[系统配置]\n报警延时=5\n", {2, 2.0, false}},  // only in its own section
      {"[报警配置]\n报警延时=3\n报警死区=1.5\n报警声音=1\n", {3, 1.5, true}},
      {"[报警配置]\n报警死区=0\n", {2, 0.0, false}},
      {"[报警配置]\n报警延时=0\n报警死区=-1\n报警声音=0\n", {1, 0.0, false}},
      {"[报警配置]\n报警延时=-4\n报警死区=-0.5\n", {1, 0.0, false}},
      {"[报警配置]\n报警延时=abc\n报警死区=abc\n报警声音=abc\n", {2, 2.0, false}},
      {"[报警配置]\n报警延时=\n报警死区=\n报警声音=\n", {2, 2.0, false}},
      {"[报警配置]\n报警死区=nan\n", {2, 2.0, false}},
      {"[报警配置]\n报警死区=inf\n", {2, 2.0, false}},
      {"[报警配置]\n报警死区=1e999\n", {2, 1.0, false}},  // the digits before the exponent
      {"[报警配置]\n报警延时=4.7\n报警死区=\" +.5°C\"\n", {4, 0.5, false}},
      {"[报警配置]\n报警延时=99999999999\n报警声音=2\n", {INT32_MAX, 2.0, true}},
  };
  for (const Case& c : cases) {
    writeFile("config.ini", c.file);
    EXPECT_EQ(file.LoadAlarms(), c.values) << c.file;
  }
}

TEST_F(SettingsFileTest, TheArchiveKeepsAndReportsNothingUnlessItIsTold) {
  struct Case {
    const char* file;
    ArchiveSettingsValues values;
  };
  // Negative days and words come to 0, 7.9 is cut to 7, and 99999 stops at kMostDays. The daily
  // report is on at 1 but not at 2, whereas the alarm sound takes 2 as on.
  const Case cases[] = {
      {"", {0}},
      {"[系统配置]\n保留天数=30\n", {0}},  // only in its own section
      {"[历史归档]\n保留天数=365\n", {365}},
      {"[历史归档]\n保留天数=-5\n", {0}},
      {"[历史归档]\n保留天数=abc\n", {0}},
      {"[历史归档]\n保留天数=7.9\n", {7}},
      {"[历史归档]\n保留天数=99999\n", {ArchiveSettingsValues::kMostDays}},
      {"[历史归档]\n日报表=1\n", {0, true}},
      {"[历史归档]\n保留天数=7\n日报表=0\n", {7, false}},
      {"[历史归档]\n日报表=2\n", {0, false}},
      {"[历史归档]\n日报表=是\n", {0, false}},
      {"[系统配置]\n日报表=1\n", {0, false}},
  };
  for (const Case& c : cases) {
    writeFile("config.ini", c.file);
    EXPECT_EQ(file.LoadArchive(), c.values) << c.file;
  }
}

TEST_F(SettingsFileTest, PublishingIsOffUntilABrokerIsNamed) {
  struct Case {
    const char* file;
    PublishingSettingsValues values;
  };
  // The port stays text, so "abc" comes through as typed and can be quoted when it is refused.
  // Blanks around a value go, as in " broker.plant ", and the keys left out beside "abc" read as
  // empty texts.
  const Case cases[] = {
      {"", {}},
      {"[系统配置]\n服务器地址=broker\n", {}},  // only in its own section
      {"[数据发布]\n服务器地址= broker.plant \n服务器端口=8883\n主题前缀=plant/temp\n线路名称=一号线\n"
       "客户端标识=line-1\n用户名=line1\n密码文件=/etc/velmora/password\nCA证书文件=ca.pem\n",
       {"broker.plant", "8883", "plant/temp", "一号线", "line-1", "line1", "/etc/velmora/password", "ca.pem"}},
      {"[数据发布]\n服务器地址=broker\n服务器端口=abc\n", {"broker", "abc", "", "", "", "", "", ""}},  // refused later, quoted
  };
  for (const Case& c : cases) {
    writeFile("config.ini", c.file);
    EXPECT_EQ(file.LoadPublishing(), c.values) << c.file;
  }
  // A GB18030 file, as an editor on the plant's PC saves it, gives the line's name in UTF-8.
  writeFile("config.ini", "[\xCA\xFD\xBE\xDD\xB7\xA2\xB2\xBC]\n\xCF\xDF\xC2\xB7\xC3\xFB\xB3\xC6=\xD2\xBB\xBA\xC5\xCF\xDF\n");
  EXPECT_EQ(file.LoadPublishing().lineName, "一号线");
}

TEST_F(SettingsFileTest, TheAlarmSectionLeavesTheOtherSettingsAsTheyWere) {
  const std::string text = "[串口配置]\n端口=3\n[报警配置]\n报警延时=4\n[系统配置]\n集中器配置=2\n";
  writeFile("config.ini", text);
  EXPECT_EQ(file.Load(), (SettingsValues{"3", "NoSet", "NoSet", "2", "0", "10", "1", 1}));
  EXPECT_EQ(file.LoadAlarms().onDelay, 4);
  SettingsValues v = file.Load();
  v.lowerLimitText = "5";
  ASSERT_FALSE(file.SaveSystem(v));
  EXPECT_EQ(file.LoadAlarms().onDelay, 4);
  EXPECT_NE(readFile("config.ini").find("[报警配置]\n报警延时=4\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora
