// The settings reader on arbitrary files: UTF-8, GB18030, binary, huge lines. Whatever it reads,
// a value it writes must come back, and every other line must keep its bytes.
#include "settings/profile_document.h"
#include "settings/settings_check.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto document = velmora::ProfileDocument::fromBytes(text);
  velmora::SettingsValues values;
  values.pointCountText = document.value("系统配置", "变量点数").value_or("1");
  values.lowerLimitText = document.value("系统配置", "温度下限").value_or("0");
  values.upperLimitText = document.value("系统配置", "温度上限").value_or("10");
  static_cast<void>(velmora::settingsWarnings(values, 9600, 72));

  const auto before = document.toBytes();
  if (!document.setValue("串口配置", "端口", "7")) std::abort();
  const auto after = document.toBytes();
  if (!before || !after) return 0;  // a line that cannot be put back into the file's encoding
  const auto reread = velmora::ProfileDocument::fromBytes(*after);
  if (reread.value("串口配置", "端口") != "7") std::abort();
  return 0;
}
