// The publisher's own connection to a real broker, in this process: the socket waits, the errors and
// the queue's files are each system's own, so this runs on Linux and on Windows alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "publishing/publisher.h"
#include "support/eventually.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_subscriber.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::eventually;
using testing::MqttBroker;
using testing::MqttSubscriber;
using testing::ReceivedMessage;
using testing::TempDir;

constexpr int kPoints = 4;

PublisherOptions optionsFor(int port) {
  std::string why;
  auto options = publisherOptions({"127.0.0.1", std::to_string(port), "plant", "L1", "", "", "", ""}, why);
  if (!options) throw std::runtime_error(why);
  options->retryPeriod = std::chrono::milliseconds(200);
  return std::move(*options);
}

// Scans that the line closes, each told apart by its first point's value, its number.
class Line {
 public:
  explicit Line(Publisher& publisher, int first = 0) : publisher_(publisher), closed_(first) {}
  void closeScans(int count) {
    for (int i = 0; i < count; ++i, ++closed_) {
      values_[0] = static_cast<float>(closed_);
      publisher_.scanClosed({std::chrono::system_clock::now(), kPoints, values_, statuses_});
    }
  }
  int closed() const { return closed_; }

 private:
  Publisher& publisher_;
  int closed_;
  std::vector<float> values_ = std::vector<float>(kPoints, 21.5f);
  std::vector<PointStatus> statuses_ = std::vector<PointStatus>(kPoints, PointStatus::Normal);
};

// The scans' numbers in the order they came, each once: at QoS 1 a scan may come twice.
std::vector<int> scanNumbers(const std::vector<ReceivedMessage>& messages) {
  std::vector<int> numbers;
  for (const ReceivedMessage& message : messages) {
    if (message.topic != "plant/L1/scan") continue;
    const auto at = message.payload.find(R"("value":)");
    if (at == std::string::npos) continue;
    const int number = std::stoi(message.payload.substr(at + 8));
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
  }
  return numbers;
}

std::vector<int> upTo(int count) {
  std::vector<int> numbers;
  for (int i = 0; i < count; ++i) numbers.push_back(i);
  return numbers;
}

bool toldOnce(const testing::RecordingHost& host, const std::string& text, const std::string& detail = "") {
  const auto notices = host.notices();
  return std::count_if(notices.begin(), notices.end(), [&](const auto& notice) {
           return notice.text == text && notice.detail.find(detail) != std::string::npos;
         }) == 1;
}

class BrokerLinkTest : public ::testing::Test {
 protected:
  TempDir dir;
  testing::RecordingHost host;
  const Publisher::Statistics statistics = [] { return std::pair{LineStats{}, 1}; };
};

TEST_F(BrokerLinkTest, ScansArriveInOrderBetweenOnlineAndOffline) {
  MqttBroker broker(dir.path() / "broker");
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/#"});
  ASSERT_TRUE(historian.waitUntilSubscribed()) << broker.logTail();
  {
    Publisher publisher(optionsFor(broker.port()), host, statistics);
    // Points go out as the latest readings once the line is online; scans go out whenever.
    ASSERT_TRUE(historian.waitFor([](const auto& messages) { return !messages.empty(); })) << broker.logTail();
    Line line(publisher);
    line.closeScans(5);
    ASSERT_TRUE(historian.waitFor([](const auto& messages) { return scanNumbers(messages).size() == 5; }))
        << broker.logTail();
  }
  ASSERT_TRUE(historian.waitFor([](const auto& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const auto& m) { return m.topic == "plant/L1/status" && m.payload == "offline"; });
  })) << broker.logTail();
  EXPECT_EQ(scanNumbers(historian.messages()), upTo(5));
  std::vector<std::string> statuses;
  for (const auto& message : historian.messagesOn("plant/L1/status")) statuses.push_back(message.payload);
  EXPECT_EQ(statuses, (std::vector<std::string>{"online", "offline"}));
  EXPECT_FALSE(historian.messagesOn("plant/L1/point/温度R1-1").empty());
  // The hour the line stopped in, before "offline": its part so far, not complete; two parts if the
  // scans fell on both sides of an hour's end.
  int readings = 0;
  for (const ReceivedMessage& hour : historian.messagesOn("plant/L1/hourly")) {
    const std::regex counted(R"("complete":false,"points":\[\{"label":"温度R1-1","readings":(\d+),)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(hour.payload, found, counted)) << hour.payload;
    readings += std::stoi(found[1]);
  }
  EXPECT_EQ(readings, 5);
  EXPECT_TRUE(host.notices().empty());
}

TEST_F(BrokerLinkTest, ABrokerThatGoesAwayAndComesBackLosesNoScan) {
  MqttBroker broker(dir.path() / "broker");
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/scan"});
  ASSERT_TRUE(historian.waitUntilSubscribed()) << broker.logTail();
  Publisher publisher(optionsFor(broker.port()), host, statistics);
  Line line(publisher);
  line.closeScans(2);
  ASSERT_TRUE(historian.waitFor([](const auto& messages) { return scanNumbers(messages).size() == 2; }));

  broker.stop();
  line.closeScans(3);
  ASSERT_TRUE(eventually([&] { return toldOnce(host, "数据发布服务器连接失败，数据暂存磁盘。"); }));
  broker.start();

  EXPECT_TRUE(historian.waitFor([](const auto& messages) { return scanNumbers(messages).size() == 5; },
                                std::chrono::seconds(30)))
      << broker.logTail();
  EXPECT_EQ(scanNumbers(historian.messages()), upTo(line.closed()));
  ASSERT_TRUE(eventually([&] { return toldOnce(host, "数据发布已恢复。"); }));
  // Told once the connection has lasted, by which time the broker has acknowledged the backlog.
  for (const auto& notice : host.notices()) {
    if (notice.text == "数据发布已恢复。") {
      EXPECT_EQ(notice.detail, "0 条数据等待发送。暂存的数据按顺序补发。");
    }
  }
}

// What the operator reads when the address names no broker, in the program's words; what the line
// made meanwhile is kept and sent by the next start that finds the broker.
TEST_F(BrokerLinkTest, AnAddressWithNoBrokerIsToldWhyAndItsScansKept) {
  const testing::ForeignListener webServer(testing::AfterAnswer::WaitForClient);
  const testing::ForeignListener slammingServer(testing::AfterAnswer::Close);
  struct Case {
    int port;
    std::string reason;
  };
  const Case cases[] = {
      {testing::freeLoopbackPort(), "连接被拒绝（服务器未运行或端口不对）"},
      {webServer.port(), "对方的应答不是 MQTT（该地址和端口是否为 MQTT 服务器？）"},
      {slammingServer.port(), "连接中断。"},
  };
  for (int i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    testing::RecordingHost told;
    Publisher publisher(optionsFor(c.port), told, statistics);
    Line(publisher, i).closeScans(1);
    EXPECT_TRUE(eventually([&] { return toldOnce(told, "数据发布服务器连接失败，数据暂存磁盘。", c.reason); }))
        << (told.notices().empty() ? "nothing told" : told.notices().front().detail);
  }
  MqttBroker broker(dir.path() / "broker");
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/scan"});
  ASSERT_TRUE(historian.waitUntilSubscribed()) << broker.logTail();
  Publisher publisher(optionsFor(broker.port()), host, statistics);
  EXPECT_TRUE(historian.waitFor([](const auto& messages) { return scanNumbers(messages).size() == 3; }))
      << broker.logTail();
  EXPECT_EQ(scanNumbers(historian.messages()), upTo(3));
}

}  // namespace
}  // namespace velmora
