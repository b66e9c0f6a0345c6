#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora {

// 校验方式 as the operator reads it: 0 none, 1 odd, 2 even.
inline constexpr std::array<const char*, 3> kParityNames = {"无校验", "奇校验", "偶校验"};
// Empty for a value outside 0 to 2.
const char* parityName(int parity);

// Every setting as the operator typed it or the file held it; numbers are derived where they are
// needed, with parseNumber and lowByte (settings/number_text.h).
struct SettingsValues {
  std::string portText;
  std::string baudText;
  std::string parityText;
  std::string concentratorCountText;
  std::string lowerLimitText;
  std::string upperLimitText;
  std::string pointCountText;
  std::int32_t historyEnabled = 0;

  bool operator==(const SettingsValues&) const = default;
};

// The alarm settings in 报警配置, as numbers: each takes its default where the file, the section or the
// key is missing or holds no number, and the nearest allowed value where it holds one out of range.
struct AlarmSettingsValues {
  std::int32_t onDelay = 2;  // readings, at least 1
  double deadband = 2.0;     // °C, not negative
  bool bell = false;

  bool operator==(const AlarmSettingsValues&) const = default;
};

// Publishing to an MQTT broker, from 数据发布: off while 服务器地址 is empty or the section is
// missing. The texts as the file holds them; the publisher checks and completes them.
struct PublishingSettingsValues {
  std::string host;          // 服务器地址
  std::string port;          // 服务器端口: empty for the usual port, 1883, or 8883 with TLS
  std::string topicPrefix;   // 主题前缀
  std::string lineName;      // 线路名称
  std::string clientId;      // 客户端标识
  std::string userName;      // 用户名
  std::string passwordFile;  // 密码文件: the password itself is never kept in config.ini
  std::string caFile;        // CA证书文件: TLS, with the broker's certificate checked against it

  bool enabled() const { return !host.empty(); }
  bool operator==(const PublishingSettingsValues&) const = default;
};
// What 历史归档 keeps beyond History-old.csv: nothing by default, where the file, the section or the
// key is missing or holds no number; the nearest allowed value where it holds one out of range. And
// whether velmorad writes each day's report: only for 1, any other value is 0.
struct ArchiveSettingsValues {
  static constexpr std::int32_t kMostDays = 36500;  // a hundred years stands for "for good"

  std::int32_t keepDays = 0;  // 保留天数: 0 replaces History-old.csv at each roll-over, as ever
  bool dailyReport = false;   // 日报表: the day before's report into reports/ after each midnight

  bool operator==(const ArchiveSettingsValues&) const = default;
};

// config.ini in the working directory: the serial line in 串口配置, acquisition in 系统配置, alarms
// in 报警配置, publishing in 数据发布, the archive of History.csv in 历史归档.
class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path path = "config.ini");

  // Writes the first-run values when no file of that name exists, also behind a link that points to no
  // file; an existing file, even an empty one, is left alone.
  std::error_code CreateIfMissing() const;

  // Whether the file holds something, yet none of the sections above: most likely it is in an encoding
  // other than those it is read in, and every setting takes its default.
  bool HoldsNoKnownSection() const;

  // Every key with its default where the file, the section or the key is missing or unreadable.
  SettingsValues Load() const;
  AlarmSettingsValues LoadAlarms() const;
  PublishingSettingsValues LoadPublishing() const;
  ArchiveSettingsValues LoadArchive() const;

  // Each save writes all of its keys in one step or none of them.
  std::error_code SaveSerial(const SettingsValues& values) const;
  std::error_code SaveSystem(const SettingsValues& values) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora
