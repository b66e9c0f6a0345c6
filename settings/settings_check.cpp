#include "settings/settings_check.h"

#include <algorithm>

#include "settings/number_text.h"

namespace velmora {
namespace {

constexpr int kBitsPerByte = 11;  // start, 8 data, parity, stop

bool isWholeNumber(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  text.remove_prefix(first);
  text.remove_suffix(text.size() - text.find_last_not_of(' ') - 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int mostPointsPerTick(int baud) {
  // The 8-byte request and the 5 + 4P-byte reply must both pass within the period.
  const long long bytes = static_cast<long long>(baud) * kPollPeriodMs / 1000 / kBitsPerByte;
  return static_cast<int>(std::max(0LL, (bytes - 13) / 4));
}

std::vector<std::string> settingsWarnings(const SettingsValues& values, int baud, int gridPoints) {
  std::vector<std::string> warnings;
  const int points = parseNumber(values.pointCountText);
  if (!isWholeNumber(values.pointCountText) || points < 1 || points > kMaxPointCount) {
    warnings.push_back("变量点数“" + values.pointCountText + "”不是 1 到 " + std::to_string(kMaxPointCount) +
                       " 之间的整数，集中器的回复将无法接收。");
  } else if (baud > 0 && points > mostPointsPerTick(baud)) {
    warnings.push_back("在 " + std::to_string(baud) + " 波特下，" + std::to_string(points) + " 个点的回复无法在一个 " +
                       std::to_string(kPollPeriodMs) + " 毫秒的周期内收完（最多约 " +
                       std::to_string(mostPointsPerTick(baud)) + " 个点），数据将无法显示。");
  }
  for (const auto& [name, text] : {std::pair{"温度下限", &values.lowerLimitText}, {"温度上限", &values.upperLimitText}})
    if (!holdsNumber(*text)) warnings.push_back(std::string(name) + "“" + *text + "”不是数字，按 0 处理。");
  // The concentrators and points as the worker counts them.
  const int concentrators = lowByte(values.concentratorCountText);
  const int total = concentrators * lowByte(values.pointCountText);
  if (concentrators >= 1 && concentrators <= kMaxConcentrators && total > gridPoints)
    warnings.push_back("共 " + std::to_string(total) + " 个点，表格只能显示前 " + std::to_string(gridPoints) +
                       " 个，其余 " + std::to_string(total - gridPoints) + " 个点不显示（仍然采集并写入历史数据）。");
  return warnings;
}

}  // namespace velmora
