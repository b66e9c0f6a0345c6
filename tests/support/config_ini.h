#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::testing {

// 数据发布 for a broker of the test's own on loopback.
struct PublishingIni {
  int brokerPort = 1883;
  std::string topicPrefix = "plant";
  std::string lineName = "L1";
  std::string caFile = {};  // left out when empty

  std::string text(std::string_view lineEnd = "\n") const {
    std::string text = "[数据发布]" + std::string(lineEnd);
    const auto key = [&](std::string_view name, const std::string& value) {
      text.append(name).append("=").append(value).append(lineEnd);
    };
    key("服务器地址", "127.0.0.1");
    key("服务器端口", std::to_string(brokerPort));
    key("主题前缀", topicPrefix);
    key("线路名称", lineName);
    if (!caFile.empty()) key("CA证书文件", caFile);
    return text;
  }
};

// config.ini as a test writes it: the texts as typed, a key left out where its value is none.
struct ConfigIni {
  // 串口配置
  std::optional<std::string> port = "3";
  std::optional<std::string> baud = "9600";
  std::optional<std::string> parity = "2";
  // 系统配置
  std::optional<std::string> concentrators = "2";
  std::optional<std::string> lowerLimit = "0";
  std::optional<std::string> upperLimit = "30";
  std::optional<std::string> pointCount = "4";
  std::optional<std::string> history = "1";
  std::optional<PublishingIni> publishing = std::nullopt;
  std::string lineEnd = "\n";  // "\r\n" as a Windows editor writes it

  std::string text() const {
    std::string text;
    const auto section = [&](std::string_view name) { text.append("[").append(name).append("]").append(lineEnd); };
    const auto key = [&](std::string_view name, const std::optional<std::string>& value) {
      if (value) text.append(name).append("=").append(*value).append(lineEnd);
    };
    section("串口配置");
    key("端口", port);
    key("波特率", baud);
    key("校验方式", parity);
    section("系统配置");
    key("集中器配置", concentrators);
    key("温度下限", lowerLimit);
    key("温度上限", upperLimit);
    key("变量点数", pointCount);
    key("历史数据", history);
    if (publishing) text += publishing->text(lineEnd);
    return text;
  }
};

// What velmorad and the window alike write where they find no config.ini.
inline constexpr std::string_view kFirstRunConfigIni =
    "[串口配置]\r\n端口=1\r\n波特率=9600\r\n校验方式=2\r\n[系统配置]\r\n集中器配置=2\r\n";

}  // namespace velmora::testing
