#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kExceptionReply = 0x83;  // function 0x03 with the error bit
inline constexpr std::size_t kExceptionLength = 5;     // address, 0x83, exception code, CRC
inline constexpr std::uint8_t kFirstValueRegister = 0x04;

using ReadRequest = std::array<std::uint8_t, 8>;
using PointBytes = std::span<const std::uint8_t, 4>;

// CRC-16/MODBUS, bit by bit: appended to a frame low byte first.
std::uint16_t modbusCrc16(std::span<const std::uint8_t> bytes);

// Seals a frame: the CRC of every byte in it, appended.
void appendCrc(std::vector<std::uint8_t>& frame);

// Whether a frame's last two bytes are the CRC of those before them.
bool hasValidCrc(std::span<const std::uint8_t> frame);

// Function 0x03 from register 4, two registers per point.
ReadRequest buildReadRequest(std::uint8_t slaveAddress, std::uint8_t pointCount);

// One point's IEEE-754 single, most significant byte first.
float decodePointValue(PointBytes bytes);

// FF FF FF FF: the concentrator has lost touch with that sensor. Tested on the bytes, since as a
// float it is one NaN among many.
bool isTimeoutPattern(PointBytes bytes);

// What an exception code says, in the operator's words; empty for a code Modbus does not define.
const char* exceptionName(int code);

// The length of a normal reply carrying `pointCount` values.
constexpr std::size_t replyLength(unsigned pointCount) { return 5 + 4 * static_cast<std::size_t>(pointCount); }

// How long `bytes` take on a line of `baud` with or without a parity bit: each byte a start bit, 8
// data bits, the parity bit where there is one and a stop bit.
constexpr std::chrono::nanoseconds wireTime(std::size_t bytes, int baud, bool parity) {
  const std::int64_t bitsPerByte = parity ? 11 : 10;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * bitsPerByte * 1'000'000'000 / std::max(baud, 1));
}

// The first three bytes of a normal reply of `pointCount` values. Address 0 passes: whose reply it
// is, is for the worker to judge.
bool isReplyHeader(std::span<const std::uint8_t> bytes, unsigned pointCount);

// The first two bytes of an exception reply: a concentrator's address (1 to 4) and 0x83.
bool isExceptionHeader(std::span<const std::uint8_t> bytes);

// A whole exception reply with a valid CRC at the start of `bytes`; more may follow.
bool isValidException(std::span<const std::uint8_t> bytes);

}  // namespace velmora
