#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "line/line_statistics.h"
#include "records/numbered_ring.h"

namespace velmora {

// One frame on the line as the worker saw it.
struct TrafficFrame {
  enum class Direction : std::uint8_t { Out, In };
  enum class Meaning : std::uint8_t { Request, Reply, Exception, Damaged, Unrecognised, NoReply };

  std::chrono::system_clock::time_point time;
  Direction direction = Direction::Out;
  Meaning meaning = Meaning::Request;
  std::uint8_t address = 0;  // asked, or answering
  std::uint8_t detail = 0;   // the exception code, or the Damage
  std::uint16_t size = 0;
  std::array<std::uint8_t, 256> bytes{};

  std::span<const std::uint8_t> data() const { return std::span(bytes).first(size); }
};

// "请求 1", "回复 2", "异常 3/06 从站设备忙", "损坏 4：CRC 错误", "无法识别的字节", "无回复 2".
std::string meaningText(const TrafficFrame& frame);
// "01 03 00 04 00 24 05 D8".
std::string hexText(std::span<const std::uint8_t> bytes);

// The last kCapacity frames, in fixed memory whatever the line does: a flood of garbage only
// pushes older frames out.
class TrafficLog {
 public:
  static constexpr std::size_t kCapacity = 2000;

  void record(TrafficFrame::Direction direction, TrafficFrame::Meaning meaning, int address, int detail,
              std::span<const std::uint8_t> bytes,
              std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

  // The frames recorded from number `from` on (counting every frame ever recorded), oldest first,
  // as far as they are still kept; `next` is the number to ask from next time.
  std::vector<TrafficFrame> since(std::uint64_t from, std::uint64_t& next) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  NumberedRing<TrafficFrame, kCapacity> frames_;
};

}  // namespace velmora
