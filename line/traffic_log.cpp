/*
 * Keeps the latest line frames under a mutex and turns a frame into display text. record copies a
 * frame into the ring, and since hands copies back by number, so meaningText and hexText can work
 * on them without the lock. How detail is read depends on the frame's meaning: as an exception
 * code, as a Damage, or not at all.
 */
#include "line/traffic_log.h"

#include <algorithm>
#include <cstdio>

#include "line/modbus_frame.h"

namespace velmora {

std::string meaningText(const TrafficFrame& frame) {
  using Meaning = TrafficFrame::Meaning;
  const std::string address = std::to_string(frame.address);
  switch (frame.meaning) {
    case Meaning::Request:
      return "请求 " + address;
    case Meaning::Reply:
      return "回复 " + address;
    case Meaning::Exception: {
      char code[8];
      std::snprintf(code, sizeof code, "%02X", frame.detail);
      return "异常 " + address + "/" + code + " " + exceptionName(frame.detail);
    }
    case Meaning::Damaged:
      return "损坏 " + address + "：" + damageText(static_cast<Damage>(frame.detail));
    case Meaning::Unrecognised:
      return "无法识别的字节";
    case Meaning::NoReply:
      return "无回复 " + address;
  }
  // Reached only when meaning holds none of the listed values.
  return {};
}

std::string hexText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  // Each byte gives two digits, high half first, so 0x3F becomes "3F"; only the first has no space
  // before it.
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}


void TrafficLog::record(TrafficFrame::Direction direction, TrafficFrame::Meaning meaning, int address, int detail,
                        std::span<const std::uint8_t> bytes, std::chrono::system_clock::time_point time) {
  std::lock_guard lock(mutex_);
  TrafficFrame& frame = frames_.add();
  frame.time = time;
  frame.direction = direction;
  frame.meaning = meaning;
  frame.address = static_cast<std::uint8_t>(address);
  frame.detail = static_cast<std::uint8_t>(detail);
  // Longer input is cut at 256 bytes; data() stops at size, so what lies beyond it in the array
  // does not matter.
  frame.size = static_cast<std::uint16_t>(std::min(bytes.size(), frame.bytes.size()));
  std::copy_n(bytes.begin(), frame.size, frame.bytes.begin());
}

std::vector<TrafficFrame> TrafficLog::since(std::uint64_t from, std::uint64_t& next) const {
  std::lock_guard lock(mutex_);
  return frames_.since(from, next);
}

void TrafficLog::clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

}  // namespace velmora
