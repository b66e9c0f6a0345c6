/*
 * Maps the sections and keys of an INI file onto plain value structs and back. Loading parses the
 * file afresh and fills gaps with defaults, so a read failure is not reported to the caller.
 * Saving goes through writeEntries, which reads the file again, changes the given keys in memory
 * and replaces the file, returning an error code on failure. No parsed content is kept between
 * calls; the object holds the path alone.
 */
#include "settings/settings_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/file_io.h"
#include "settings/number_text.h"
#include "settings/profile_document.h"

namespace velmora {
namespace {

constexpr std::string_view kSerialSection = "串口配置";
constexpr std::string_view kSystemSection = "系统配置";
constexpr std::string_view kAlarmSection = "报警配置";
constexpr std::string_view kPublishingSection = "数据发布";
constexpr std::string_view kArchiveSection = "历史归档";
// HoldsNoKnownSection tests against this list. A section that is read but not listed here would
// leave a file holding just that section counted as having none.
constexpr std::array kSections = {kSerialSection, kSystemSection, kAlarmSection, kPublishingSection,
                                  kArchiveSection};

constexpr std::string_view kPortKey = "端口";
constexpr std::string_view kBaudKey = "波特率";
constexpr std::string_view kParityKey = "校验方式";
constexpr std::string_view kCountKey = "集中器配置";
constexpr std::string_view kLowerKey = "温度下限";
constexpr std::string_view kUpperKey = "温度上限";
constexpr std::string_view kPointsKey = "变量点数";
constexpr std::string_view kHistoryKey = "历史数据";
constexpr std::string_view kOnDelayKey = "报警延时";
constexpr std::string_view kDeadbandKey = "报警死区";
constexpr std::string_view kBellKey = "报警声音";
constexpr std::string_view kBrokerHostKey = "服务器地址";
constexpr std::string_view kBrokerPortKey = "服务器端口";
constexpr std::string_view kTopicPrefixKey = "主题前缀";
constexpr std::string_view kLineNameKey = "线路名称";
constexpr std::string_view kClientIdKey = "客户端标识";
constexpr std::string_view kUserNameKey = "用户名";
constexpr std::string_view kPasswordFileKey = "密码文件";
constexpr std::string_view kCaFileKey = "CA证书文件";
constexpr std::string_view kKeepDaysKey = "保留天数";
constexpr std::string_view kDailyReportKey = "日报表";

// The leading decimal number, read as parseNumber reads a whole one: blanks, a sign, then digits with
// a fraction, up to the first other character. Nothing without digits or beyond a double's range.
std::optional<double> leadingDecimal(std::string_view text) {
  // For text of blanks alone the search gives npos; the minimum turns that into the full length,
  // so the view becomes empty instead of being cut past its end.
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  // from_chars takes a minus sign but not a plus, so the plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  // The fixed format reads no exponent: "1e3" gives 1, and "2.5x" gives 2.5.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // from_chars also accepts "inf" and "nan" without an error, hence the test for a finite value.
  if (result.ec != std::errc{} || !std::isfinite(value)) return std::nullopt;
  return value;
}

ProfileDocument readDocument(const std::filesystem::path& path) {
  std::string bytes;
  // Whatever a failed read left behind is dropped, so the caller gets an empty document and its
  // fallbacks apply.
  if (readWholeFile(path, bytes)) bytes.clear();
  return ProfileDocument::fromBytes(bytes);
}

// Holds views only: the strings behind them must live until writeEntries returns.
struct Entry {
  std::string_view section;
  std::string_view key;
  std::string_view value;
};

// One read of the file as it is now, every entry applied in order, one replacement of the file.
std::error_code writeEntries(const std::filesystem::path& path, std::initializer_list<Entry> entries) {
  std::string bytes;
  // A missing file starts as an empty document. Any other read error ends the save here, because
  // going on would replace a file that could not be read with these entries alone.
  if (const auto error = readWholeFile(path, bytes); error && error != std::errc::no_such_file_or_directory)
    return error;
  ProfileDocument document = ProfileDocument::fromBytes(bytes);
  // Only the document in memory changes here, so a refused entry leaves the file as it was.
  for (const Entry& entry : entries)
    if (!document.setValue(entry.section, entry.key, entry.value))
      return std::make_error_code(std::errc::invalid_argument);
  const auto encoded = document.toBytes();
  if (!encoded) return std::make_error_code(std::errc::illegal_byte_sequence);
  return replaceFile(path, *encoded);
}

}  // namespace

const char* parityName(int parity) {
  return parity >= 0 && parity < static_cast<int>(kParityNames.size()) ? kParityNames[static_cast<std::size_t>(parity)]
                                                                       : "";
}

SettingsFile::SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}

std::error_code SettingsFile::CreateIfMissing() const {
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::status(path_, error))) return {};
  // Only a definite absence goes on to write; if the state of the path cannot be determined,
  // nothing is touched.
  if (error != std::errc::no_such_file_or_directory) return error;
  // Keys not written here are left to the fallbacks in Load. The count differs between the two: a
  // first run stores 2, while a file without that key loads as 4.
  return writeEntries(path_, {{kSerialSection, kPortKey, "1"},
                              {kSerialSection, kBaudKey, "9600"},
                              {kSerialSection, kParityKey, "2"},
                              {kSystemSection, kCountKey, "2"}});
}

bool SettingsFile::HoldsNoKnownSection() const {
  std::string bytes;
  // An unreadable or empty file answers false, as it has no content whose sections could be
  // missing.
  if (readWholeFile(path_, bytes) || bytes.empty()) return false;
  const ProfileDocument document = ProfileDocument::fromBytes(bytes);
  return std::none_of(kSections.begin(), kSections.end(),
                      [&](std::string_view section) { return document.hasSection(section); });
}

SettingsValues SettingsFile::Load() const {
  const ProfileDocument document = readDocument(path_);
  // The fallback replaces an absent value only; text that is present is passed on unchecked.
  const auto read = [&](std::string_view section, std::string_view key, std::string_view fallback) {
    return document.value(section, key).value_or(std::string(fallback));
  };
  SettingsValues values;
  values.portText = read(kSerialSection, kPortKey, "NoSet");
  values.baudText = read(kSerialSection, kBaudKey, "NoSet");
  values.parityText = read(kSerialSection, kParityKey, "NoSet");
  values.concentratorCountText = read(kSystemSection, kCountKey, "4");
  values.lowerLimitText = read(kSystemSection, kLowerKey, "0");
  values.upperLimitText = read(kSystemSection, kUpperKey, "10");
  values.pointCountText = read(kSystemSection, kPointsKey, "1");
  values.historyEnabled = parseNumber(read(kSystemSection, kHistoryKey, "1"));
  return values;
}

AlarmSettingsValues SettingsFile::LoadAlarms() const {
  const ProfileDocument document = readDocument(path_);
  const auto read = [&](std::string_view key) { return document.value(kAlarmSection, key).value_or(""); };
  AlarmSettingsValues values;
  // Without the holdsNumber test a missing delay would go through parseNumber and the lower bound
  // instead of keeping the struct's default: missing stays 2, while "0" becomes 1.
  if (const std::string onDelay = read(kOnDelayKey); holdsNumber(onDelay))
    values.onDelay = std::max(parseNumber(onDelay), std::int32_t{1});
  // A negative deadband is raised to zero, so "-1" gives 0.0; text without a leading number keeps
  // 2.0.
  if (const auto deadband = leadingDecimal(read(kDeadbandKey))) values.deadband = std::max(*deadband, 0.0);
  // Any number other than 0 turns the bell on, unlike the daily report, which needs exactly 1.
  values.bell = parseNumber(read(kBellKey)) != 0;
  return values;
}

ArchiveSettingsValues SettingsFile::LoadArchive() const {
  const ProfileDocument document = readDocument(path_);
  const auto read = [&](std::string_view key) { return document.value(kArchiveSection, key).value_or(""); };
  ArchiveSettingsValues values;
  // Out-of-range numbers move to the nearer end: "-5" gives 0 and "40000" gives 36500.
  values.keepDays = std::clamp(parseNumber(read(kKeepDaysKey)), std::int32_t{0}, ArchiveSettingsValues::kMostDays);
  values.dailyReport = parseNumber(read(kDailyReportKey)) == 1;
  return values;
}

PublishingSettingsValues SettingsFile::LoadPublishing() const {
  const ProfileDocument document = readDocument(path_);
  // An absent key becomes empty text, and an empty host is what makes enabled() false.
  const auto read = [&](std::string_view key) { return document.value(kPublishingSection, key).value_or(""); };
  PublishingSettingsValues values;
  values.host = read(kBrokerHostKey);
  values.port = read(kBrokerPortKey);
  values.topicPrefix = read(kTopicPrefixKey);
  values.lineName = read(kLineNameKey);
  values.clientId = read(kClientIdKey);
  values.userName = read(kUserNameKey);
  values.passwordFile = read(kPasswordFileKey);
  values.caFile = read(kCaFileKey);
  return values;
}

std::error_code SettingsFile::SaveSerial(const SettingsValues& values) const {
  // All three keys go in one call, so a failure on one cannot leave the port stored with an old
  // baud rate.
  return writeEntries(path_, {{kSerialSection, kPortKey, values.portText},
                              {kSerialSection, kBaudKey, values.baudText},
                              {kSerialSection, kParityKey, values.parityText}});
}

std::error_code SettingsFile::SaveSystem(const SettingsValues& values) const {
  // Needs a name of its own, since the entry below only views the text. The flag is stored as the
  // parsed number, not as the text the file held before.
  const std::string history = std::to_string(values.historyEnabled);
  return writeEntries(path_, {{kSystemSection, kCountKey, values.concentratorCountText},
                              {kSystemSection, kLowerKey, values.lowerLimitText},
                              {kSystemSection, kUpperKey, values.upperLimitText},
                              {kSystemSection, kPointsKey, values.pointCountText},
                              {kSystemSection, kHistoryKey, history}});
}

}  // namespace velmora
