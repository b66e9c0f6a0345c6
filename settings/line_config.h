#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "settings/settings_file.h"

namespace velmora {

// The settings the line works by, as numbers, built from config.ini's texts in one place
// (lineConfigOf) and put in force whole, so that no reader mixes old values with new ones. Each
// number follows number_text.h. The count of concentrators is read three ways, each where the
// program has always read it so.
struct LineConfig {
  std::uint8_t concentratorCount = 0;    // 集中器配置, its low byte: concentrators in the grid, a scan, the strip
  std::int32_t lastAddress = 0;          // 集中器配置 as a number: its reply closes a scan, a higher one is wrong
  std::optional<std::uint8_t> rotation;  // 集中器配置 that rotates the address asked; none for most texts
  std::uint8_t pointCount = 0;           // 变量点数, its low byte: points per concentrator
  std::int32_t lowerLimit = 0;           // 温度下限
  std::int32_t upperLimit = 0;           // 温度上限
  std::int32_t historyEnabled = 0;       // 历史数据, 0 to 2: History.csv is written while it is not 0
  std::uint8_t port = 0;                 // 端口, its low byte: the COM number
  std::int32_t baud = 0;                 // 波特率
  std::int32_t parity = 0;               // 校验方式: 0 none, 1 odd, 2 even; any other number has no name
  std::uint8_t parityByte = 0;           // 校验方式's low byte, as the port is asked for it: "258" is even

  bool operator==(const LineConfig&) const = default;
};

LineConfig lineConfigOf(const SettingsValues& settings);

// The count that rotates the address asked, for exactly the texts "1" to "4"; any other text, " 2" and
// "02" too, leaves the address where it is.
std::optional<std::uint8_t> rotationOf(std::string_view concentratorCountText);

// The check box shows a stored flag only as off or on: one outside 0 to 2 has always been shown, and
// kept, as off, and the worker must not log behind an empty box.
std::int32_t historyFlagOf(std::int32_t stored);

}  // namespace velmora
