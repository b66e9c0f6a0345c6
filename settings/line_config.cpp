#include "settings/line_config.h"

#include "settings/number_text.h"

namespace velmora {

std::optional<std::uint8_t> rotationOf(std::string_view concentratorCountText) {
  if (concentratorCountText.size() != 1 || concentratorCountText[0] < '1' || concentratorCountText[0] > '4')
    return std::nullopt;
  return static_cast<std::uint8_t>(concentratorCountText[0] - '0');
}

std::int32_t historyFlagOf(std::int32_t stored) { return stored < 0 || stored > 2 ? 0 : stored; }

LineConfig lineConfigOf(const SettingsValues& settings) {
  return {
      .concentratorCount = lowByte(settings.concentratorCountText),
      .lastAddress = parseNumber(settings.concentratorCountText),
      .rotation = rotationOf(settings.concentratorCountText),
      .pointCount = lowByte(settings.pointCountText),
      .lowerLimit = parseNumber(settings.lowerLimitText),
      .upperLimit = parseNumber(settings.upperLimitText),
      .historyEnabled = historyFlagOf(settings.historyEnabled),
      .port = lowByte(settings.portText),
      .baud = parseNumber(settings.baudText),
      .parity = parseNumber(settings.parityText),
      .parityByte = lowByte(settings.parityText),
  };
}

}  // namespace velmora
