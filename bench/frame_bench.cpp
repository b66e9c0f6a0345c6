// The per-reply byte work: CRC of the largest reply, the tail test, and decoding one point.
#include <benchmark/benchmark.h>

#include <vector>

#include "line/modbus_frame.h"
#include "line/receive_ring.h"

namespace {

// Builds address, function, byte count, data and CRC: 18 points make 3 + 72 + 2 = 77 bytes. The
// byte count is a single byte, so `points` must stay below 64.
std::vector<std::uint8_t> reply(unsigned points) {
  std::vector<std::uint8_t> frame{1, 0x03, static_cast<std::uint8_t>(4 * points)};
  frame.insert(frame.end(), 4 * points, 0x41);
  velmora::appendCrc(frame);
  return frame;
}

void BM_Crc(benchmark::State& state) {
  const auto frame = reply(static_cast<unsigned>(state.range(0)));
  // The last two bytes are the CRC itself and stay out of both the sum and the byte rate.
  for (auto _ : state) benchmark::DoNotOptimize(velmora::modbusCrc16(std::span(frame).first(frame.size() - 2)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (frame.size() - 2)));
}

void BM_TestFrameAtTail(benchmark::State& state) {
  const unsigned points = static_cast<unsigned>(state.range(0));
  const auto frame = reply(points);
  velmora::RingBytes data{};
  std::copy(frame.begin(), frame.end(), data.begin());
  // The frame starts at index 0, so the head stands just past its end: 77 for 18 points, 253 for
  // 62.
  const auto head = static_cast<std::uint16_t>(frame.size() % 256);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::testFrameAtTail(data, head, 0, points));
}

void BM_DecodePoint(benchmark::State& state) {
  // High byte first, 0x41BC0000 is the float 23.5, not the silent pattern.
  const std::uint8_t bytes[] = {0x41, 0xBC, 0x00, 0x00};
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::decodePointValue(bytes));
    benchmark::DoNotOptimize(velmora::isTimeoutPattern(bytes));
  }
}

BENCHMARK(BM_Crc)->Arg(18)->Arg(62);
BENCHMARK(BM_TestFrameAtTail)->Arg(18)->Arg(62);
BENCHMARK(BM_DecodePoint);

}  // namespace
