// What goes to the broker, as bytes a subscriber reads, and the settings it is sent with.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cmath>
#include <thread>
#include <limits>

#include "publishing/messages.h"
#include "publishing/publisher.h"
#include "publishing/queue_record.h"
#include "publishing/queue_store.h"
#include "support/eventually.h"
#include "support/mqtt_broker.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace velmora {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(Payloads, AScanNamesEachPointWithItsValueOrNullAndItsStatus) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values = {23.4f, nan, 35.0f, nan};
  const std::vector<PointStatus> statuses = {PointStatus::Normal, PointStatus::Silent, PointStatus::High,
                                             PointStatus::Missing};
  const auto time = std::chrono::system_clock::from_time_t(1'800'000'000) + std::chrono::milliseconds(250);
  const ScanCopy scan = ScanCopy::of({time, 2, values, statuses});
  const std::string at = "\"time\":\"" + historyTime(1'800'000'000) + "\",\"epoch_ms\":1800000000250";
  EXPECT_EQ(scanPayload(scan), "{" + at +
                                   ",\"points\":[{\"label\":\"温度R1-1\",\"value\":23.4,\"status\":\"normal\"},"
                                   "{\"label\":\"温度R1-2\",\"value\":null,\"status\":\"silent\"},"
                                   "{\"label\":\"温度R2-1\",\"value\":35.0,\"status\":\"high\"},"
                                   "{\"label\":\"温度R2-2\",\"value\":null,\"status\":\"missing\"}]}");
  EXPECT_EQ(pointPayload(scan, 2), "{" + at + ",\"label\":\"温度R2-1\",\"value\":35.0,\"status\":\"high\"}");

  const AlarmEvent event{1'800'000'000, 2, "温度R2-1", 2, AlarmCondition::High, 35.0f, 30, AlarmChange::Activated};
  EXPECT_EQ(alarmPayload(event), "{\"time\":\"" + historyTime(1'800'000'000) +
                                     "\",\"epoch_ms\":1800000000000,\"label\":\"温度R2-1\",\"concentrator\":2,"
                                     "\"condition\":\"high\",\"value\":35.0,\"limit\":30,\"change\":\"activated\","
                                     "\"text\":\"高于上限 报警\"}");
}

// Scans of two points from 09:59:30 to 11:00:00, then one point: the hour the publisher came into is
// not complete, the next one is; silent and missing readings are counted apart from the numbers,
// and the point that the new layout places elsewhere keeps its own label.
TEST(Payloads, EachHourCountsEveryPointsReadingsAndComesAsTheNextBegins) {
  testing::TimeZone zone("UTC0");
  constexpr std::time_t nine = 1'800'003'600;  // 09:00 UTC
  const float nan = std::numeric_limits<float>::quiet_NaN();
  HourCounter counter;
  std::vector<HourCopy> hours;
  const auto scan = [&](std::time_t at, int pointCount, std::vector<float> values, std::vector<PointStatus> statuses) {
    if (auto closed = counter.add({std::chrono::system_clock::from_time_t(at), pointCount, values, statuses}))
      hours.push_back(*closed);
  };
  using enum PointStatus;
  scan(nine + 3570, 1, {20.0f, 21.0f}, {Normal, Normal});
  scan(nine + 3600, 1, {22.5f, nan}, {Normal, Silent});
  scan(nine + 3700, 1, {25.0f, nan}, {High, Missing});
  scan(nine + 3800, 1, {22.5f, 19.0f}, {Normal, Normal});
  scan(nine + 7100, 2, {30.0f, 31.0f}, {High, High});  // now one concentrator of two points
  scan(nine + 7200, 2, {20.0f, 21.0f}, {Normal, Normal});
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_FALSE(hours[0].complete);
  EXPECT_TRUE(hours[1].complete);
  EXPECT_EQ(hours[1].hour, nine + 3600);
  EXPECT_EQ(hourlyPayload(hours[1]),
            "{\"time\":\"" + historyTime(nine + 3600) + "\",\"epoch_ms\":" + std::to_string((nine + 3600) * 1000LL) +
                ",\"complete\":true,\"points\":["
                "{\"label\":\"温度R1-1\",\"readings\":4,\"min\":22.5,\"max\":30.0,\"max_time\":\"" +
                historyTime(nine + 7100) + "\",\"mean\":25.0,\"silent\":0,\"unheard\":0},"
                "{\"label\":\"温度R2-1\",\"readings\":1,\"min\":19.0,\"max\":19.0,\"max_time\":\"" +
                historyTime(nine + 3800) + "\",\"mean\":19.0,\"silent\":1,\"unheard\":1},"
                "{\"label\":\"温度R1-2\",\"readings\":1,\"min\":31.0,\"max\":31.0,\"max_time\":\"" +
                historyTime(nine + 7100) + "\",\"mean\":31.0,\"silent\":0,\"unheard\":0}]}");
  const auto begun = counter.release();
  ASSERT_TRUE(begun);
  EXPECT_FALSE(begun->complete) << "the hour the program stops in";
  EXPECT_FALSE(counter.release());
}

// A concentrator's alarm has neither a value nor a limit; a return because the layout no longer has
// the point says so in "detail", which a row without a detail does not carry at all.
TEST(Payloads, AConcentratorsAlarmAndTheReturnOfAPointNoLongerThere) {
  const std::string at = "{\"time\":\"" + historyTime(0) + "\",\"epoch_ms\":0,";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const AlarmEvent lost{0, kNoPoint, "集中器2", 2, AlarmCondition::ConcentratorLost, nan, {}, AlarmChange::Activated};
  EXPECT_EQ(alarmPayload(lost),
            at + "\"label\":\"集中器2\",\"concentrator\":2,\"condition\":\"concentrator_lost\","
                 "\"value\":null,\"limit\":null,\"change\":\"activated\",\"text\":\"集中器失联 报警\"}");
  AlarmEvent removed{0, kNoPoint, "温度R4-7", 4, AlarmCondition::High, 35.0f, 30, AlarmChange::Returned};
  removed.detail = AlarmDetail::PointRemoved;
  EXPECT_EQ(alarmPayload(removed),
            at + "\"label\":\"温度R4-7\",\"concentrator\":4,\"condition\":\"high\",\"value\":35.0,"
                 "\"limit\":30,\"change\":\"returned\",\"detail\":\"point_removed\","
                 "\"text\":\"高于上限 恢复（点已移除）\"}");
}

TEST(Payloads, TopicsRefuseWildcardsAndEmptyLevels) {
  std::string why;
  const auto topics = LineTopics::make("plant/temperature", "一号线", why);
  ASSERT_TRUE(topics);
  EXPECT_EQ(topics->point("温度R1-1"), "plant/temperature/一号线/point/温度R1-1");
  for (const auto& [prefix, line] : {std::pair{"plant/+", "L1"}, {"plant", "L#"}, {"plant//x", "L1"}, {"/plant", "L1"},
                                     {"plant", "a/b"}, {"plant", ""}}) {
    EXPECT_FALSE(LineTopics::make(prefix, line, why)) << prefix << " " << line;
    EXPECT_FALSE(why.empty());
  }
}

// The password is read from a file that only the user running the program may read; any other is
// refused with a clear reason and publishing stays off.
#ifndef _WIN32  // Windows keeps a file private by its access list: the platform room's tests show that
TEST(PublisherSettings, APasswordFileOthersCanReadIsRefused) {
  TempDir dir;
  writeFile("password", "s3cret\nsecond line\n");
  PublishingSettingsValues settings{"broker", "", "", "L1", "", "line1", "password", ""};
  struct Case {
    mode_t mode;
    bool accepted;
  };
  for (const Case c : {Case{0600, true}, {0400, true}, {0640, false}, {0604, false}}) {
    ::chmod("password", c.mode);
    std::string why;
    const auto options = publisherOptions(settings, why);
    ASSERT_EQ(options.has_value(), c.accepted) << std::oct << c.mode << " " << why;
    if (options) {
      EXPECT_EQ(options->password, "s3cret");
      EXPECT_EQ(options->port, 1883);
      EXPECT_EQ(options->clientId, "velmora-L1");
    } else {
      EXPECT_NE(why.find("chmod 600"), std::string::npos) << why;
      EXPECT_EQ(why.find("s3cret"), std::string::npos);
    }
  }
  std::string why;
  settings.passwordFile = "missing";
  EXPECT_FALSE(publisherOptions(settings, why));
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
  settings.passwordFile.clear();
  settings.caFile = "ca.pem";
  EXPECT_FALSE(publisherOptions(settings, why));  // a CA file that is not there
  writeFile("ca.pem", "");
  EXPECT_EQ(publisherOptions(settings, why)->port, 8883);
}
#endif

#ifdef _WIN32
// The Windows build's client library has no TLS: a CA file is refused at start-up, not at each
// connection.
TEST(PublisherSettings, ACaFileIsRefusedWhereTheBuildHasNoTls) {
  TempDir dir;
  writeFile("ca.pem", "");
  std::string why;
  EXPECT_FALSE(publisherOptions({"broker", "", "", "L1", "", "", "", "ca.pem"}, why));
  EXPECT_EQ(why, "CA证书文件 ca.pem：此版本不支持 TLS");
}
#endif

// What the broker or the library would refuse at every connection, in English or not at all, is
// refused at start-up in the program's words, with the limit it breaks; an over-long value is
// measured, never quoted.
TEST(PublisherSettings, WhatNoConnectionCouldUseIsRefusedAtStartUpWithTheLimit) {
  TempDir dir;
  writeFile("empty-password", "");
#ifndef _WIN32
  ::chmod("empty-password", 0600);
#endif
  const std::string tooLong(70'000, 'x');
  struct Case {
    PublishingSettingsValues settings;
    std::string reason;
  };
  //                 服务器地址 服务器端口 主题前缀 线路名称 客户端标识 用户名 密码文件 CA证书文件
  const Case cases[] = {
      {{"broker", "", "$SYS", "L1", "", "", "", ""}, "不能以 $ 开头"},
      {{"broker", "", "plant/$SYS", "$L1", "", "", "", ""}, ""},  // only a topic's start is the broker's
      {{"broker", "", tooLong, "L1", "", "", "", ""}, "最长 65535 字节"},
      {{"broker", "", "plant", tooLong, "", "", "", ""}, "最长 65535 字节"},
      {{"broker", "", "plant", "L1", tooLong, "", "", ""}, "客户端标识"},
      {{"broker", "", "plant", "L1", "velmora\tL1", "", "", ""}, "控制字符"},
      {{"broker", "", "plant", "L\x7f" "1", "", "", "", ""}, "控制字符"},
      {{"broker", "", "plant", "L1", "", tooLong, "", ""}, "用户名"},
      {{"broker", "abc", "", "L1", "", "", "", ""}, "服务器端口 \"abc\" 不是 1 到 65535 之间的整数"},
      {{"broker", "44495abc", "", "L1", "", "", "", ""}, "\"44495abc\""},
      {{"broker", "-1883", "", "L1", "", "", "", ""}, "\"-1883\""},
      {{"broker", "0", "", "L1", "", "", "", ""}, "\"0\""},
      {{"broker", "65536", "", "L1", "", "", "", ""}, "\"65536\""},
#ifndef _WIN32  // on Windows a new file is private or not by its folder's access list
      {{"broker", "", "", "L1", "", "line1", "empty-password", ""}, "没有密码"},
#endif
  };
  for (const Case& c : cases) {
    std::string why;
    const auto options = publisherOptions(c.settings, why);
    if (c.reason.empty()) {
      EXPECT_TRUE(options) << why;
      continue;
    }
    EXPECT_FALSE(options) << c.reason;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why.substr(0, 300);
    EXPECT_LT(why.size(), 300u) << why.substr(0, 300);
  }
  std::string why;
  EXPECT_EQ(publisherOptions({"broker", "08883", "", "L1", "", "", "", ""}, why)->port, 8883);
}

struct KeptMessage {
  std::uint64_t sequence;
  struct {
    std::string payload;
  } message;
};

// The scans the queue in `folder` keeps, each as the payload it is sent as; the hour begun as the
// publisher stopped is passed over.
std::vector<KeptMessage> keptMessages(const std::filesystem::path& folder) {
  QueueStore store(folder, {});
  EXPECT_FALSE(store.open());
  std::vector<KeptMessage> kept;
  for (const auto& entry : store.read(0, std::numeric_limits<std::int64_t>::max(), 1000)) {
    const auto item = itemOf(entry.record);
    if (item && std::holds_alternative<HourCopy>(*item)) continue;
    EXPECT_TRUE(item && std::holds_alternative<ScanCopy>(*item));
    if (item) kept.push_back({entry.sequence, {scanPayload(std::get<ScanCopy>(*item))}});
  }
  return kept;
}

// With no broker to take them, a day's scans outgrow a small queue: the oldest go, and the operator
// hears once that the broker is away and once that scans were dropped, not once per scan.
TEST(PublisherQueue, AFullQueueDropsTheOldestAndSaysSoOnce) {
  TempDir dir;
  testing::RecordingHost host;
  std::string why;
  auto options = publisherOptions({"127.0.0.1", std::to_string(testing::freeLoopbackPort()), "plant", "L1", "", "", "", ""}, why);
  ASSERT_TRUE(options) << why;
  options->queueLimits = {32 << 10};
  options->retryPeriod = std::chrono::milliseconds(50);
  {
    Publisher publisher(std::move(*options), host, [] { return std::pair{LineStats{}, 1}; });
    std::vector<float> values(63, 21.5f);
    const std::vector<PointStatus> statuses(63, PointStatus::Normal);
    for (int scan = 0; scan < 400; ++scan) {
      values[0] = static_cast<float>(scan);  // each scan its own bytes, as the line's are
      publisher.scanClosed({std::chrono::system_clock::now(), 63, values, statuses});
      if (scan % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const auto notices = host.notices();
  const auto told = [&](const std::string& text) {
    return std::count_if(notices.begin(), notices.end(), [&](const auto& n) { return n.text == text; });
  };
  EXPECT_EQ(told("数据发布服务器连接失败，数据暂存磁盘。"), 1);
  EXPECT_EQ(told("数据发布暂存已满，最早的数据已丢弃。"), 1);
  const auto kept = keptMessages("publish-queue");
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 400u);
  EXPECT_EQ(kept.front().message.payload.find(R"("value":0.0,)"), std::string::npos);  // the oldest went
  EXPECT_NE(kept.back().message.payload.find(R"("value":399.0,)"), std::string::npos);  // the newest stayed
}

// A queue file that is no database any more is moved aside at start-up and a new one taken, and the
// operator hears of it once; publishing goes on.
TEST(PublisherQueue, ADamagedQueueFileIsToldOnceAndANewOneTaken) {
  TempDir dir;
  std::filesystem::create_directory("publish-queue");
  writeFile("publish-queue/queue.db", std::string(5000, 'z'));
  testing::RecordingHost host;
  std::string why;
  auto options = publisherOptions({"127.0.0.1", std::to_string(testing::freeLoopbackPort()), "plant", "L1", "", "", "", ""}, why);
  ASSERT_TRUE(options) << why;
  const auto damagedNotices = [&] {
    const auto notices = host.notices();
    return std::count_if(notices.begin(), notices.end(),
                         [](const auto& n) { return n.text == "数据发布暂存文件已损坏，已另存并重新建立。"; });
  };
  {
    Publisher publisher(std::move(*options), host, [] { return std::pair{LineStats{}, 1}; });
    const std::vector<float> values(4, 21.5f);
    const std::vector<PointStatus> statuses(4, PointStatus::Normal);
    publisher.scanClosed({std::chrono::system_clock::now(), 4, values, statuses});
    ASSERT_TRUE(testing::eventually([&] { return damagedNotices() > 0; }));
  }
  EXPECT_EQ(damagedNotices(), 1);
  EXPECT_EQ(testing::readFile("publish-queue/queue-damaged.db"), std::string(5000, 'z'));
  EXPECT_EQ(keptMessages("publish-queue").size(), 1u);
}

}  // namespace
}  // namespace velmora
