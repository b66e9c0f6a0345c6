#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "settings/number_text.h"
#include "settings/profile_document.h"
#include "settings/settings_file.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

}  // namespace

void PrintTo(const SettingsValues& v, std::ostream* out) {
  *out << "{" << v.portText << ", " << v.baudText << ", " << v.parityText << ", " << v.concentratorCountText << ", "
       << v.lowerLimitText << ", " << v.upperLimitText << ", " << v.pointCountText << ", " << v.historyEnabled << "}";
}

namespace {

TEST(ParseNumber, FollowsTheBase10Rule) {
  struct Case {
    const char* text;
    std::int32_t value;
    std::uint8_t lowByte;
  };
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

TEST(ProfileDocument, ReadsLikeThePrivateProfileFunctions) {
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

class SettingsFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  SettingsFile file;
};

TEST_F(SettingsFileTest, FirstRunCreatesTheFourKeysAndDefaultsTheRest) {
  ASSERT_FALSE(file.CreateIfMissing());
  EXPECT_EQ(readFile("config.ini"),
            "[串口配置]\n端口=1\n波特率=9600\n校验方式=2\n"
            "[系统配置]\n集中器配置=2\n");
  EXPECT_EQ(file.Load(), (SettingsValues{"1", "9600", "2", "2", "0", "10", "1", 1}));
}

TEST_F(SettingsFileTest, AnEmptyFileIsKeptAndEveryKeyTakesItsDefault) {
  writeFile("config.ini", "");
  ASSERT_FALSE(file.CreateIfMissing());
  EXPECT_EQ(readFile("config.ini"), "");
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
            "[串口配置]\n端口=3\n波特率=19200\n校验方式=0\n"
            "[系统配置]\n集中器配置=3\n温度下限=1234567890123\n温度上限=40000\n变量点数=abc\n历史数据=0\n");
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

  v.portText = "6";
  ASSERT_FALSE(file.SaveSerial(v));
  const std::string after = readFile("config.ini");
  EXPECT_EQ(after.substr(0, section.size() + comment.size()), section + comment);
  EXPECT_NE(after.find("\xb6\xcb\xbf\xda=6\r\n"), std::string::npos);
  EXPECT_NE(after.find("\xb2\xa8\xcc\xd8\xc2\xca=NoSet\r\n"), std::string::npos);  // 波特率, added in GB18030
  EXPECT_EQ(file.Load().portText, "6");
}

TEST_F(SettingsFileTest, BytesThatAreNeitherEncodingSurviveASave) {
  const std::string garbage = "\x80\xff\xfe junk \x81\r\n";
  writeFile("config.ini", garbage + "[\xb4\xae\xbf\xda\xc5\xe4\xd6\xc3]\r\n\xb6\xcb\xbf\xda=2\r\n");
  SettingsValues v = file.Load();
  EXPECT_EQ(v.portText, "2");
  v.portText = "4";
  ASSERT_FALSE(file.SaveSerial(v));
  EXPECT_EQ(readFile("config.ini").substr(0, garbage.size()), garbage);
  EXPECT_EQ(file.Load().portText, "4");
}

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
  v.lowerLimitText = "5\n[串口配置]";
  EXPECT_EQ(file.SaveSystem(v), std::errc::invalid_argument);
  EXPECT_EQ(readFile("config.ini"), "[系统配置]\n温度下限=1\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);  // no temporary left over
}

}  // namespace
}  // namespace velmora
