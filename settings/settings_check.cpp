#include "settings/settings_check.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "settings/line_config.h"
#include "settings/number_text.h"

namespace velmora {
namespace {

constexpr int kBitsPerByte = 11;  // start, 8 data, parity, stop

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whether the text is a number and nothing else: blanks, a sign, digits, perhaps a fraction. Not
// "1e400", "12abc" or "abc".
bool isPlainNumber(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  const std::string_view whole = text.substr(0, std::min(text.find_first_not_of("0123456789"), text.size()));
  const std::string_view fraction = text.substr(whole.size());
  return !whole.empty() &&
         (fraction.empty() || (fraction.front() == '.' && fraction.find_first_not_of("0123456789", 1) == fraction.npos));
}

// Whether a plain number's whole part is the number in force, rather than one beyond its 32 bits.
bool withinRange(std::string_view text, std::int32_t taken) {
  text = trimmed(text);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  std::int64_t whole = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), whole);
  return result.ec == std::errc{} && (negative ? -whole : whole) == taken;
}

bool isWholeNumber(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string quoted(const char* name, const std::string& text) { return std::string(name) + "“" + text + "”"; }

void warnOfConcentratorCount(const SettingsValues& values, const LineConfig& inForce,
                             std::vector<std::string>& warnings) {
  if (inForce.rotation) return;
  warnings.push_back(quoted("集中器配置", values.concentratorCountText) + "不是 1 到 4 之一：表格按 " +
                     std::to_string(inForce.concentratorCount) + " 个集中器显示，但只会反复询问同一个集中器。");
}

void warnOfPointCount(const SettingsValues& values, const LineConfig& inForce, int baud,
                      std::vector<std::string>& warnings) {
  const int points = inForce.pointCount;
  const bool carried = points >= 1 && points <= kMaxPointCount;
  const bool asTyped = isWholeNumber(values.pointCountText) && parseNumber(values.pointCountText) == points;
  if (!carried || !asTyped) {
    std::string warning = quoted("变量点数", values.pointCountText) + "不是 1 到 " + std::to_string(kMaxPointCount) +
                          " 之间的整数";
    if (!asTyped) warning += "，按 " + std::to_string(points) + " 处理";
    warnings.push_back(warning + (carried ? "。" : "，集中器的回复将无法接收。"));
  } else if (baud > 0 && points > mostPointsPerTick(baud)) {
    warnings.push_back("在 " + std::to_string(baud) + " 波特下，" + std::to_string(points) + " 个点的回复无法在一个 " +
                       std::to_string(kPollPeriodMs) + " 毫秒的周期内收完（最多约 " +
                       std::to_string(mostPointsPerTick(baud)) + " 个点），数据将无法显示。");
  }
}

// A fraction goes without a word: the limits are whole degrees, and were always taken so.
void warnOfLimit(const char* name, const std::string& text, std::int32_t taken, std::vector<std::string>& warnings) {
  const char* why = !isPlainNumber(text) ? "不是数字" : !withinRange(text, taken) ? "超出范围" : nullptr;
  if (why) warnings.push_back(quoted(name, text) + why + "，按 " + std::to_string(taken) + " 处理。");
}

void warnOfLimitOrder(const LineConfig& inForce, std::vector<std::string>& warnings) {
  const std::string lower = std::to_string(inForce.lowerLimit);
  const std::string upper = std::to_string(inForce.upperLimit);
  if (inForce.lowerLimit > inForce.upperLimit)
    warnings.push_back("温度下限 " + lower + " 高于温度上限 " + upper + "，任何读数都越限，每个点都将报警。");
  else if (inForce.lowerLimit == inForce.upperLimit)
    warnings.push_back("温度下限与温度上限都是 " + lower + "，只有恰好 " + lower + " ℃ 的读数不越限，其余都将报警。");
}

}  // namespace

int mostPointsPerTick(int baud) {
  // The 8-byte request and the 5 + 4P-byte reply must both pass within the period.
  const long long bytes = static_cast<long long>(baud) * kPollPeriodMs / 1000 / kBitsPerByte;
  return static_cast<int>(std::max(0LL, (bytes - 13) / 4));
}

std::vector<std::string> settingsWarnings(const SettingsValues& values, int baud, int gridPoints) {
  // What the program will work by, so that no warning can disagree with what it does.
  const LineConfig inForce = lineConfigOf(values);
  std::vector<std::string> warnings;
  warnOfConcentratorCount(values, inForce, warnings);
  warnOfPointCount(values, inForce, baud, warnings);
  warnOfLimit("温度下限", values.lowerLimitText, inForce.lowerLimit, warnings);
  warnOfLimit("温度上限", values.upperLimitText, inForce.upperLimit, warnings);
  warnOfLimitOrder(inForce, warnings);
  const int concentrators = inForce.concentratorCount;
  const int total = concentrators * inForce.pointCount;
  if (concentrators >= 1 && concentrators <= kMaxConcentrators && total > gridPoints)
    warnings.push_back("共 " + std::to_string(total) + " 个点，表格只能显示前 " + std::to_string(gridPoints) +
                       " 个，其余 " + std::to_string(total - gridPoints) + " 个点不显示（仍然采集并写入历史数据）。");
  return warnings;
}

}  // namespace velmora
