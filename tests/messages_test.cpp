// What goes to the broker, as bytes a subscriber reads, and the settings it is sent with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <limits>

#include "publishing/messages.h"
#include "publishing/publisher.h"
#include "support/mqtt_broker.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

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
TEST(PublisherSettings, APasswordFileOthersCanReadIsRefused) {
  TempDir dir;
  writeFile("password", "s3cret\nsecond line\n");
  PublishingSettingsValues settings{"broker", 0, "", "L1", "", "line1", "password", ""};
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

// With no broker to take them, a day's scans outgrow a small queue: the oldest go, and the operator
// hears once that the broker is away and once that scans were dropped, not once per scan.
TEST(PublisherQueue, AFullQueueDropsTheOldestAndSaysSoOnce) {
  TempDir dir;
  testing::RecordingHost host;
  std::string why;
  auto options = publisherOptions({"127.0.0.1", testing::freeLoopbackPort(), "plant", "L1", "", "", "", ""}, why);
  ASSERT_TRUE(options) << why;
  options->queueLimits = {32 << 10, 8 << 10};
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
  DiskQueue queue("publish-queue");
  ASSERT_FALSE(queue.open());
  const auto kept = queue.read(queue.firstUndelivered(), 400);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 400u);
  EXPECT_EQ(kept.front().message.payload.find(R"("value":0.0,)"), std::string::npos);  // the oldest went
  EXPECT_NE(kept.back().message.payload.find(R"("value":399.0,)"), std::string::npos);  // the newest stayed
}

}  // namespace
}  // namespace velmora
