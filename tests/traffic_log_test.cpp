/*
 * Checks the bounded in-memory records of the line: the log of raw frames, the per-concentrator
 * statistics and the feed of readings. The log and the feed are read the same way: since() takes a
 * position, returns what was recorded from there on and sets next to the position to ask from
 * later. Both drop their oldest entries once kCapacity is reached. The statistics are read through
 * snapshots, from which hearingOf() judges a concentrator.
 */
#include "line/traffic_log.h"

#include "records/reading_feed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmora {
namespace {

using Direction = TrafficFrame::Direction;
using Meaning = TrafficFrame::Meaning;

// A flood of garbage pushes older frames out and never grows the log.
TEST(TrafficLog, KeepsTheNewestFramesInItsBoundWhateverComes) {
  TrafficLog log;
  const std::vector<std::uint8_t> flood(300, 0x5A);  // longer than any frame: cut to 256
  const std::size_t total = TrafficLog::kCapacity * 3 + 7;
  for (std::size_t i = 0; i < total; ++i) log.record(Direction::In, Meaning::Unrecognised, 0, 0, flood);
  log.record(Direction::Out, Meaning::Request, 2, 0, std::vector<std::uint8_t>{0x02, 0x03});

  std::uint64_t next = 0;
  const auto frames = log.since(0, next);
  EXPECT_EQ(frames.size(), TrafficLog::kCapacity);
  // Positions count every frame recorded, not those still held: kCapacity * 3 + 7 garbage frames
  // and the one request.
  EXPECT_EQ(next, total + 1);
  EXPECT_EQ(frames.front().size, 256u);
  EXPECT_EQ(meaningText(frames.back()), "请求 2");
  EXPECT_TRUE(log.since(next, next).empty());

  log.clear();
  EXPECT_TRUE(log.since(0, next).empty());
}

TEST(TrafficLog, SaysWhatEachFrameWas) {
  struct Case {
    Meaning meaning;
    int address, detail;
    const char* text;
  };
  // What detail means depends on the meaning: the exception code for Exception, printed with two
  // digits (6 gives 06), and a Damage value for Damaged.
  const Case cases[] = {
      {Meaning::Reply, 1, 0, "回复 1"},
      {Meaning::Exception, 3, 6, "异常 3/06 从站设备忙"},
      {Meaning::NoReply, 2, 0, "无回复 2"},
      {Meaning::Damaged, 4, static_cast<int>(Damage::BadCrc), "损坏 4：CRC 错误"},
      {Meaning::Unrecognised, 0, 0, "无法识别的字节"},
  };
  for (const Case& c : cases) {
    TrafficFrame frame;
    frame.meaning = c.meaning;
    frame.address = static_cast<std::uint8_t>(c.address);
    frame.detail = static_cast<std::uint8_t>(c.detail);
    EXPECT_EQ(meaningText(frame), c.text);
  }
  EXPECT_EQ(hexText(std::vector<std::uint8_t>{0x01, 0x03, 0xA0, 0x0F}), "01 03 A0 0F");
}

// Heard means values: a concentrator that answers only with exceptions is lost after three turns,
// and a reset of the counts does not make a lost one look new.
TEST(LineStatistics, HearsAConcentratorByItsGoodRepliesThroughAReset) {
  LineStatistics statistics;
  // Takes a new snapshot at each call, so it follows the counts. Concentrators are numbered from
  // 1, so index 1 is address 2.
  const auto hearing = [&] { return hearingOf(statistics.snapshot().concentrators[1]); };
  EXPECT_EQ(hearing(), Hearing::NotAsked);
  statistics.requestSent(2, 8);
  statistics.goodReply(2);
  EXPECT_EQ(hearing(), Hearing::Heard);
  const std::array<Hearing, 3> afterEachException = {Hearing::Missed, Hearing::Missed, Hearing::Lost};
  for (const Hearing expected : afterEachException) {
    statistics.exceptionReply(2, 6);
    EXPECT_EQ(hearing(), expected);
  }
  // The reset zeroes the exception count but keeps the time of the last good reply and the
  // verdict.
  statistics.reset();
  EXPECT_EQ(hearing(), Hearing::Lost);
  EXPECT_TRUE(statistics.snapshot().concentrators[1].lastGoodReply);
  EXPECT_EQ(statistics.snapshot().concentrators[1].exceptionTotal(), 0u);
}

TEST(ReadingFeed, HandsEachReadingOnceByPointAndKeepsItsBound) {
  ReadingFeed feed;
  const float reply[] = {21.5f, std::numeric_limits<float>::quiet_NaN()};
  feed.record(18, reply);  // concentrator 2 of 18 points each
  std::uint64_t next = 0;
  auto readings = feed.since(0, next);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].point, 18);
  EXPECT_EQ(readings[0].value, 21.5f);
  EXPECT_EQ(readings[1].point, 19);
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(readings[1].value));
  EXPECT_TRUE(feed.since(next, next).empty());

  // Just over half the capacity, so the second batch already overflows the feed and old readings
  // must go from within a batch.
  const std::vector<float> many(ReadingFeed::kCapacity / 2 + 1, 1.0f);
  for (int i = 0; i < 3; ++i) feed.record(0, many);
  EXPECT_EQ(feed.since(0, next).size(), ReadingFeed::kCapacity);
}

}  // namespace
}  // namespace velmora
