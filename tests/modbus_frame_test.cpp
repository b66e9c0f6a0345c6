/*
 * Holds the Modbus read request and the four-byte point value to fixed bytes. The checksum is
 * checked on its own against known results, which lets the request test use modbusCrc16 to judge
 * the requests it has no literal bytes for.
 */
#include "line/modbus_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// CRCs from frames on the wire and from the CRC catalogue, not from our own encoder.
TEST(ModbusCrc16, MatchesKnownFrames) {
  struct Case {
    Bytes covered;
    std::uint16_t crc;
  };
  const std::string check = "123456789";
  // With no bytes covered, the CRC stays at its starting value, 0xFFFF.
  const Case cases[] = {
      {{}, 0xFFFF},
      {Bytes(check.begin(), check.end()), 0x4B37},
      {{0x03, 0x03, 0x00, 0x04, 0x00, 0x14}, 0xE605},
      {{0x01, 0x03, 0x00, 0x04, 0x00, 0x24}, 0x1004},
      {{0x01, 0x03, 0x08, 0x41, 0xBC, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 0x742C},
      {{0x02, 0x03, 0x04, 0xC1, 0x48, 0x00, 0x00}, 0xD974},
  };
  for (const Case& c : cases) EXPECT_EQ(modbusCrc16(c.covered), c.crc) << ::testing::PrintToString(c.covered);
}

TEST(BuildReadRequest, AsksForTwoRegistersPerPointFromRegister4) {
  struct Case {
    std::uint8_t address;
    std::uint8_t points;
    ReadRequest bytes;
  };
  // 18 points take 36 registers, 0x24; their CRC 0x1004 is sent low byte first, as 04 10.
  const Case cases[] = {
      {3, 10, {0x03, 0x03, 0x00, 0x04, 0x00, 0x14, 0x05, 0xE6}},
      {1, 18, {0x01, 0x03, 0x00, 0x04, 0x00, 0x24, 0x04, 0x10}},
  };
  for (const Case& c : cases) EXPECT_EQ(buildReadRequest(c.address, c.points), c.bytes);

  // Only the low count byte carries the doubled number: 127 gives 254, 128 wraps to 0 and 200 to
  // 144.
  for (const int points : {0, 62, 127, 128, 200, 255}) {
    const ReadRequest request = buildReadRequest(2, static_cast<std::uint8_t>(points));
    EXPECT_EQ(request[4], 0x00) << points;
    EXPECT_EQ(request[5], (2 * points) % 256) << points;
    EXPECT_EQ(modbusCrc16(std::span(request).first<6>()), request[6] | (request[7] << 8)) << points;
  }
}

TEST(DecodePointValue, ReadsBigEndianSinglesAndTellsTheSilentPattern) {
  const std::uint8_t positive[] = {0x41, 0xBC, 0x00, 0x00};
  const std::uint8_t negative[] = {0xC1, 0x48, 0x00, 0x00};
  const std::uint8_t silent[] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Also a NaN, but one bit away from the silent pattern, so decoding alone cannot tell the two
  // apart.
  const std::uint8_t otherNan[] = {0xFF, 0xFF, 0xFF, 0xFE};

  EXPECT_EQ(decodePointValue(positive), 23.5f);
  EXPECT_EQ(decodePointValue(negative), -12.5f);
  // NaN equals nothing, itself included, so EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(decodePointValue(silent)));
  EXPECT_TRUE(std::isnan(decodePointValue(otherNan)));

  EXPECT_TRUE(isTimeoutPattern(silent));
  EXPECT_FALSE(isTimeoutPattern(otherNan));
  EXPECT_FALSE(isTimeoutPattern(positive));
}

}  // namespace
}  // namespace velmora
