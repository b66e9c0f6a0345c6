/*
 * Turns a poll into request bytes and interprets the bytes that come back. Outgoing frames are
 * finished by sealCrc, and hasValidCrc makes the same calculation on incoming ones, so both sides
 * rest on modbusCrc16. The header checks look only at leading bytes and say nothing of the CRC.
 * Apart from a constant table there is no shared state, so the functions may run on any thread.
 */
#include "line/modbus_frame.h"

#include <array>
#include <bit>

#include "settings/line_layout.h"

namespace velmora {
namespace {

// The CRC of all but the last two bytes, into those two, low byte first.
void sealCrc(std::span<std::uint8_t> frame) {
  // The frame must already have room for the CRC: with fewer than two bytes the subtraction would
  // wrap. A CRC of 0x807E is stored as 7E 80.
  const std::uint16_t crc = modbusCrc16(frame.first(frame.size() - 2));
  frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFFu);
  frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace

const char* exceptionName(int code) {
  // The codes skipped here, such as 0x07 and 0x09, get the empty string too. The results are
  // literals, so nobody frees them.
  switch (code) {
    case 0x01:
      return "非法功能";
    case 0x02:
      return "非法数据地址";
    case 0x03:
      return "非法数据值";
    case 0x04:
      return "从站设备故障";
    case 0x05:
      return "确认";
    case 0x06:
      return "从站设备忙";
    case 0x08:
      return "存储奇偶性差错";
    case 0x0A:
      return "网关路径不可用";
    case 0x0B:
      return "网关目标设备无响应";
    default:
      return "";
  }
}

namespace {

// The CRC of each byte value on its own, shifted through all eight bits at once when a frame is
// checked: a reply is checked on the line's thread at every poll.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    auto crc = static_cast<std::uint16_t>(value);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
    table[value] = crc;
  }
  return table;
}();

}  // namespace

std::uint16_t modbusCrc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFFu]);
  return crc;
}

void appendCrc(std::vector<std::uint8_t>& frame) {
  frame.resize(frame.size() + 2);
  sealCrc(frame);
}

bool hasValidCrc(std::span<const std::uint8_t> frame) {
  if (frame.size() < 2) return false;
  const std::uint16_t crc = modbusCrc16(frame.first(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFFu) && frame[frame.size() - 1] == (crc >> 8);
}

bool isReplyHeader(std::span<const std::uint8_t> bytes, unsigned pointCount) {
  // Compared as size_t, so a count above 63 points never matches the single length byte.
  return bytes.size() >= 3 && bytes[0] <= kMaxConcentrators && bytes[1] == kReadHoldingRegisters &&
         bytes[2] == 4 * static_cast<std::size_t>(pointCount);
}

bool isExceptionHeader(std::span<const std::uint8_t> bytes) {
  // PollWorker indexes exceptionReported_ by this address, so the upper bound matters beyond
  // recognition.
  return bytes.size() >= 2 && bytes[0] >= 1 && bytes[0] <= kMaxConcentrators && bytes[1] == kExceptionReply;
}

bool isValidException(std::span<const std::uint8_t> bytes) {
  // The size test must come first, since first() needs that many bytes.
  return bytes.size() >= kExceptionLength && isExceptionHeader(bytes) && hasValidCrc(bytes.first(kExceptionLength));
}

ReadRequest buildReadRequest(std::uint8_t slaveAddress, std::uint8_t pointCount) {
  ReadRequest request{slaveAddress,
                      kReadHoldingRegisters,
                      0x00,
                      kFirstValueRegister,
                      0x00,
                      static_cast<std::uint8_t>(2u * pointCount),
                      0,
                      0};
  sealCrc(request);
  return request;
}

float decodePointValue(PointBytes bytes) {
  // Shifts make the result independent of the host's byte order: 41 BC 00 00 gives 23.5.
  const std::uint32_t word = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                             (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return std::bit_cast<float>(word);
}

bool isTimeoutPattern(PointBytes bytes) {
  return bytes[0] == 0xFF && bytes[1] == 0xFF && bytes[2] == 0xFF && bytes[3] == 0xFF;
}

}  // namespace velmora
