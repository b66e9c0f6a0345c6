// Publishing as a plant meets it: velmorad against velmora-sim, a mosquitto broker of the test's own,
// and a historian subscribed with a persistent session. What arrives is judged against History.csv
// and Alarms.csv, which the same program wrote.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publishing/publisher.h"
#include "support/config_ini.h"
#include "support/eventually.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_subscriber.h"
#include "support/process_usage.h"
#include "support/recording_host.h"
#include "support/simulated_line.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"
#include "support/velmorad_process.h"

namespace velmora {
namespace {

using testing::ConfigIni;
using testing::eventually;
using testing::hasLine;
using testing::MqttBroker;
using testing::MqttSubscriber;
using testing::readFile;
using testing::rows;
using testing::SimulatedLine;
using testing::TempDir;
using testing::VelmoradProcess;
using testing::WorkingFolder;
using testing::writeFile;
using namespace std::chrono_literals;

// Two concentrators of eleven points, history on, published as plant/L1 to the broker at `port`.
std::string config(int port, const std::string& caFile = "") {
  return ConfigIni{.port = "1",
                   .upperLimit = "10",
                   .pointCount = "11",
                   .publishing = testing::PublishingIni{.brokerPort = port, .caFile = caFile},
                   .lineEnd = "\r\n"}
      .text();
}

struct Scan {
  std::string time;
  std::int64_t epochMs;
  nlohmann::json points;
};

std::vector<Scan> scansIn(const std::vector<testing::ReceivedMessage>& messages) {
  std::vector<Scan> scans;
  for (const auto& message : messages) {
    if (message.topic != "plant/L1/scan") continue;
    const auto json = nlohmann::json::parse(message.payload);
    scans.push_back({json["time"], json["epoch_ms"], json["points"]});
  }
  return scans;
}

// Each scan once, where it first arrived: QoS 1 may bring a message twice, and its instant tells.
std::vector<Scan> firstArrivals(std::vector<Scan> scans) {
  std::set<std::int64_t> seen;
  std::erase_if(scans, [&](const Scan& scan) { return !seen.insert(scan.epochMs).second; });
  return scans;
}

std::vector<std::string> times(const std::vector<Scan>& scans) {
  std::vector<std::string> result;
  for (const Scan& scan : scans) result.push_back(scan.time);
  return result;
}

// The time of each row of History.csv, in order.
std::vector<std::string> historyTimes() {
  std::istringstream lines(readFile("History.csv"));
  std::vector<std::string> result;
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) result.push_back(line.substr(0, line.find(',')));
  return result;
}

bool inOrder(const std::vector<Scan>& scans) {
  return std::is_sorted(scans.begin(), scans.end(), [](const Scan& a, const Scan& b) { return a.epochMs < b.epochMs; });
}

// The rows of History.csv whose scan never reached the historian.
std::vector<std::string> rowsNotHeard(const std::vector<Scan>& scans) {
  const std::vector<std::string> heard = times(scans);
  std::vector<std::string> missing;
  for (const std::string& time : historyTimes())
    if (std::find(heard.begin(), heard.end(), time) == heard.end()) missing.push_back(time);
  return missing;
}

std::size_t linesWith(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// Returns the moment a file in the working directory grows, as told by the system: false when it has
// not within `timeout`.
bool waitForGrowth(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, ".", IN_MODIFY);
  std::error_code absent;
  const auto before = std::filesystem::file_size(name, absent);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool grew = false;
  while (!grew && std::chrono::steady_clock::now() < deadline) {
    pollfd events{watch, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&events, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    alignas(inotify_event) char buffer[4096];
    static_cast<void>(::read(watch, buffer, sizeof buffer));
    std::error_code error;
    const auto size = std::filesystem::file_size(name, error);
    grew = !error && (absent || size > before);
  }
  ::close(watch);
  return grew;
}

const auto noCounters = [] { return std::pair{LineStats{}, 2}; };

// Scans of the line queued by a publisher that never reached the broker at `port`, as a long time
// without it leaves them.
void queueBacklog(int port, int scans) {
  testing::RecordingHost host;
  const PublishingSettingsValues settings{"127.0.0.1", std::to_string(port), "plant", "L1", "", "", "", ""};
  const std::vector<float> values(2, 21.5f);
  const std::vector<PointStatus> statuses(2, PointStatus::Normal);
  std::string why;
  Publisher publisher(*publisherOptions(settings, why), host, noCounters);
  for (int scan = 0; scan < scans; ++scan) publisher.scanClosed({std::chrono::system_clock::now(), 1, values, statuses});
}

bool isLive(const testing::ReceivedMessage& message, const std::string& payload) {
  return !message.retained && message.payload == payload;
}

class PublishingTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(PublishingTest, EachCompleteScanArrivesOnceInOrderWithTheLineAroundIt) {
  MqttBroker broker("broker");
  writeFile("config.ini", config(broker.port()));
  SimulatedLine line(1, {"--slaves", "2"});
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/#"});
  ASSERT_TRUE(historian.waitUntilSubscribed());
  VelmoradProcess service;
  ASSERT_TRUE(eventually([] { return rows("History.csv") >= 5 && rows("Alarms.csv") >= 2; })) << service.log();
  // A second copy on the same port is refused before it reaches the broker, where it would take the
  // first one's session.
  VelmoradProcess second("second.log");
  EXPECT_EQ(second.exitCode(), 1) << second.log();
  ASSERT_EQ(service.stop(), 0) << service.log();
  // "offline" is the last thing velmorad sends: once it is here, everything before it is too.
  ASSERT_TRUE(historian.waitFor([&](const auto& messages) {
    return scansIn(messages).size() >= historyTimes().size() &&
           std::any_of(messages.begin(), messages.end(),
                       [](const auto& m) { return m.topic == "plant/L1/status" && m.payload == "offline"; });
  })) << broker.logTail();

  const std::vector<Scan> scans = scansIn(historian.messages());
  EXPECT_EQ(times(scans), historyTimes());
  EXPECT_TRUE(inOrder(scans));
  // The simulator's every 7th point is out of limits and every 11th silent.
  const nlohmann::json& points = scans.front().points;
  ASSERT_EQ(points.size(), 22u);
  EXPECT_EQ(points[0]["label"], "温度R1-1");
  EXPECT_EQ(points[21]["label"], "温度R2-11");
  EXPECT_NE(points[6]["status"], "normal");
  EXPECT_EQ(points[10]["status"], "silent");
  EXPECT_TRUE(points[10]["value"].is_null());

  EXPECT_EQ(historian.messagesOn("plant/L1/alarm").size(), static_cast<std::size_t>(rows("Alarms.csv")));
  EXPECT_FALSE(historian.messagesOn("plant/L1/point/温度R2-11").empty());
  EXPECT_FALSE(historian.messagesOn("plant/L1/stats").empty());
  std::vector<std::string> statuses;
  for (const auto& message : historian.messagesOn("plant/L1/status")) statuses.push_back(message.payload);
  EXPECT_EQ(statuses, (std::vector<std::string>{"online", "offline"}));

  // A dashboard that comes later finds the line's state and each point's latest reading retained.
  MqttSubscriber dashboard(broker.port(), {"dashboard", "plant/L1/+", true});
  ASSERT_TRUE(dashboard.waitFor([](const auto& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.topic == "plant/L1/status"; });
  }));
  EXPECT_EQ(dashboard.messagesOn("plant/L1/status").back().payload, "offline");
  EXPECT_TRUE(dashboard.messagesOn("plant/L1/scan").empty());  // scans are not retained
}

// The broker goes away for 20 s while the line goes on; meanwhile velmorad itself is restarted.
// When the broker is back, every scan made in between reaches the historian, in order.
TEST_F(PublishingTest, ABrokerAwayForTwentySecondsAndARestartMeanwhileLoseNoScan) {
  MqttBroker broker("broker");
  writeFile("config.ini", config(broker.port()));
  SimulatedLine line(1, {"--slaves", "2"});
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/scan"});
  ASSERT_TRUE(historian.waitUntilSubscribed());
  auto service = std::make_unique<VelmoradProcess>("first.log");
  ASSERT_TRUE(eventually([] { return rows("History.csv") >= 3; })) << service->log();

  broker.stop();
  const int rowsBeforeAway = rows("History.csv");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_EQ(service->stop(), 0) << service->log();
  EXPECT_TRUE(hasLine(service->log(), {"数据发布服务器连接失败，数据暂存磁盘。"})) << service->log();
  service = std::make_unique<VelmoradProcess>("second.log");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int rowsWhileAway = rows("History.csv");
  broker.start();

  ASSERT_TRUE(eventually([&] { return firstArrivals(scansIn(historian.messages())).size() >= historyTimes().size(); },
                         std::chrono::seconds(60)))
      << service->log() << broker.logTail();
  EXPECT_TRUE(eventually([&] { return hasLine(service->log(), {"数据发布已恢复。"}); })) << service->log();
  ASSERT_EQ(service->stop(), 0) << service->log();
  ASSERT_TRUE(historian.waitFor([&](const auto& messages) {
    return firstArrivals(scansIn(messages)).size() >= historyTimes().size();
  })) << broker.logTail();

  const std::vector<Scan> scans = firstArrivals(scansIn(historian.messages()));
  EXPECT_GE(rowsWhileAway - rowsBeforeAway, 8);  // a scan each 1.8 s, less the restart
  EXPECT_EQ(times(scans), historyTimes());
  EXPECT_TRUE(inOrder(scans));
  EXPECT_TRUE(hasLine(service->log(), {"数据发布服务器连接失败，数据暂存磁盘。"})) << service->log();
}

// The working folder on a small disk that fills while the line runs and the broker is up: every scan
// still reaches the historian, the operator hears once what is true and once that the disk takes the
// queue again, and the scans after that are on disk again, so that a kill with the broker away loses
// none of them.
TEST_F(PublishingTest, ADiskThatFillsLosesNoScanAndIsToldWhatIsTrue) {
  std::string why;
  const auto disk = testing::SmallFileSystem::mount(dir.path() / "line", 4 << 20, why);
  if (!disk) GTEST_SKIP() << why;
  MqttBroker broker(dir.path() / "broker");  // the broker's own files elsewhere
  const WorkingFolder onTheSmallDisk(dir.path() / "line");
  writeFile("config.ini", config(broker.port()));
  SimulatedLine line(1, {"--slaves", "2"});
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/scan"});
  ASSERT_TRUE(historian.waitUntilSubscribed());
  const auto heard = [&] { return firstArrivals(scansIn(historian.messages())).size(); };
  auto service = std::make_unique<VelmoradProcess>((dir.path() / "full.log").string());
  ASSERT_TRUE(eventually([&] { return heard() >= 2; })) << service->log();

  disk->fill();
  const std::size_t heardBeforeFull = heard();
  const std::string refused = "数据发布暂存无法写入磁盘（磁盘已满），数据暂存内存。";
  ASSERT_TRUE(eventually([&] { return hasLine(service->log(), {refused}); })) << service->log();
  ASSERT_TRUE(eventually([&] { return heard() >= heardBeforeFull + 5; }, std::chrono::seconds(30)))
      << service->log() << broker.logTail();

  disk->free();
  ASSERT_TRUE(eventually([&] { return hasLine(service->log(), {"数据发布暂存已恢复写入磁盘。"}); })) << service->log();
  broker.stop();
  const int rowsWhileAway = rows("History.csv");
  ASSERT_TRUE(eventually([&] { return rows("History.csv") >= rowsWhileAway + 3; })) << service->log();
  const std::string fullLog = service->log();
  service->kill();
  broker.start();
  service = std::make_unique<VelmoradProcess>((dir.path() / "after.log").string());
  ASSERT_TRUE(eventually([&] { return heard() >= historyTimes().size(); }, std::chrono::seconds(30)))
      << service->log() << broker.logTail();
  ASSERT_EQ(service->stop(), 0) << service->log();
  ASSERT_TRUE(historian.waitFor([](const auto& messages) { return rowsNotHeard(scansIn(messages)).empty(); }))
      << ::testing::PrintToString(rowsNotHeard(scansIn(historian.messages())));

  EXPECT_TRUE(inOrder(firstArrivals(scansIn(historian.messages()))));
  EXPECT_EQ(linesWith(fullLog, refused), 1u) << fullLog;
  EXPECT_EQ(linesWith(fullLog, "数据发布暂存已恢复写入磁盘。"), 1u) << fullLog;
  EXPECT_EQ(linesWith(fullLog + service->log(), "已丢弃"), 0u) << fullLog;
}

// Started on a disk already full: scans go out from memory, and reach the queue once the disk takes
// them, so that a crash afterwards loses none of History.csv's rows.
TEST_F(PublishingTest, StartedOnAFullDiskItPublishesAndKeepsTheQueueOnceThereIsRoom) {
  std::string why;
  const auto disk = testing::SmallFileSystem::mount(dir.path() / "line", 4 << 20, why);
  if (!disk) GTEST_SKIP() << why;
  MqttBroker broker(dir.path() / "broker");
  const WorkingFolder onTheSmallDisk(dir.path() / "line");
  writeFile("config.ini", config(broker.port()));
  SimulatedLine line(1, {"--slaves", "2"});
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/scan"});
  ASSERT_TRUE(historian.waitUntilSubscribed());
  disk->fill();
  auto service = std::make_unique<VelmoradProcess>((dir.path() / "full.log").string());
  const std::string refused = "数据发布暂存无法写入磁盘（磁盘已满），数据暂存内存。";
  ASSERT_TRUE(eventually([&] { return hasLine(service->log(), {refused}); })) << service->log();
  ASSERT_TRUE(eventually([&] { return firstArrivals(scansIn(historian.messages())).size() >= 3; }))
      << service->log() << broker.logTail();
  EXPECT_FALSE(hasLine(service->log(), {"数据发布未启动"})) << service->log();

  disk->free();
  ASSERT_TRUE(eventually([&] { return hasLine(service->log(), {"数据发布暂存已恢复写入磁盘。"}); })) << service->log();
  broker.stop();
  ASSERT_TRUE(eventually([&] { return rows("History.csv") >= 3; })) << service->log();
  service->kill();
  broker.start();
  service = std::make_unique<VelmoradProcess>((dir.path() / "after.log").string());
  ASSERT_TRUE(eventually([&] { return rowsNotHeard(scansIn(historian.messages())).empty(); }, std::chrono::seconds(30)))
      << ::testing::PrintToString(rowsNotHeard(scansIn(historian.messages()))) << service->log();
  EXPECT_TRUE(inOrder(firstArrivals(scansIn(historian.messages()))));
}

// velmorad killed the moment History.csv grows, ten times, half of them with the broker away: each row
// written has its scan kept, and after a last start every one reaches the historian.
TEST_F(PublishingTest, AKillTheMomentARowIsWrittenLosesNoScanOfIt) {
  MqttBroker broker("broker");
  writeFile("config.ini", config(broker.port()));
  SimulatedLine line(1, {"--slaves", "2"});
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/scan"});
  ASSERT_TRUE(historian.waitUntilSubscribed());
  for (int kill = 0; kill < 10; ++kill) {
    if (kill == 5) broker.stop();
    VelmoradProcess service("killed-" + std::to_string(kill) + ".log");
    ASSERT_TRUE(waitForGrowth("History.csv")) << service.log();
    EXPECT_EQ(service.kill(), 128 + SIGKILL);
  }
  broker.start();
  VelmoradProcess service("last.log");
  ASSERT_TRUE(eventually([&] { return rowsNotHeard(scansIn(historian.messages())).empty(); }, std::chrono::seconds(30)))
      << service.log() << broker.logTail();
  ASSERT_EQ(service.stop(), 0) << service.log();
  EXPECT_TRUE(historian.waitFor([](const auto& messages) { return rowsNotHeard(scansIn(messages)).empty(); }))
      << ::testing::PrintToString(rowsNotHeard(scansIn(historian.messages())));
  EXPECT_GE(rows("History.csv"), 10);  // a row for each kill
}

// Two lines configured with one client id take the session from each other at the broker, over and
// over: each is told once, with the likely cause, not at every takeover.
TEST_F(PublishingTest, TwoLinesWithOneClientIdAreToldOnceAndWhy) {
  MqttBroker broker("broker");
  testing::RecordingHost host;
  std::string why;
  auto options = [&](const char* line, const char* queue) {
    auto made = publisherOptions({"127.0.0.1", std::to_string(broker.port()), "plant", line, "shared", "", "", ""}, why);
    made->queueDirectory = queue;
    made->retryPeriod = std::chrono::milliseconds(200);
    return std::move(*made);
  };
  {
    Publisher first(options("L1", "first-queue"), host, noCounters);
    Publisher second(options("L2", "second-queue"), host, noCounters);
    std::this_thread::sleep_for(std::chrono::seconds(4));
  }
  const auto notices = host.notices();
  const auto failures = std::count_if(notices.begin(), notices.end(), [](const auto& notice) {
    return notice.text == "数据发布服务器连接失败，数据暂存磁盘。";
  });
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 2);  // once for each line at most
  for (const auto& notice : notices) EXPECT_NE(notice.detail.find("同一客户端标识 shared"), std::string::npos);
  EXPECT_TRUE(std::none_of(notices.begin(), notices.end(), [](const auto& n) { return n.text == "数据发布已恢复。"; }));
}

// TLS with the broker's certificate checked: a CA that did not sign it gets no connection.
TEST_F(PublishingTest, TlsGoesThroughOnlyWithTheBrokersCa) {
  const testing::TestCertificates certificates("certificates");
  MqttBroker broker("broker", certificates.brokerTls());
  SimulatedLine line(1, {"--slaves", "2"});
  MqttSubscriber historian(broker.port(), {"historian", "plant/L1/scan", false, certificates.caCert});
  ASSERT_TRUE(historian.waitUntilSubscribed());

  writeFile("config.ini", config(broker.port(), certificates.otherCaCert.string()));
  auto service = std::make_unique<VelmoradProcess>("refused.log");
  ASSERT_TRUE(eventually([&] { return hasLine(service->log(), {"数据发布服务器连接失败", "TLS"}); })) << service->log();
  ASSERT_EQ(service->stop(), 0);

  std::filesystem::remove_all("publish-queue");  // only what is published from here on counts
  writeFile("config.ini", config(broker.port(), certificates.caCert.string()));
  const auto rowsBefore = static_cast<std::size_t>(rows("History.csv"));
  service = std::make_unique<VelmoradProcess>("trusted.log");
  ASSERT_TRUE(historian.waitFor([&](const auto& messages) { return scansIn(messages).size() >= 2; })) << service->log();
  ASSERT_EQ(service->stop(), 0);
  EXPECT_EQ(times(scansIn(historian.messages())).front(), historyTimes().at(rowsBefore));
}

// velmorad stopped while a backlog drains, with messages in flight: "offline" is what the broker
// keeps for the line's status, told by velmorad itself or by the broker's will, stop after stop.
TEST_F(PublishingTest, StoppedWhileABacklogDrainsTheLineIsLeftOffline) {
  MqttBroker broker("broker");
  broker.stop();
  queueBacklog(broker.port(), 40'000);
  broker.start();
  writeFile("config.ini", config(broker.port()));
  SimulatedLine line(1, {"--slaves", "2"});
  MqttSubscriber watcher(broker.port(), {"watcher", "plant/L1/+", true});
  ASSERT_TRUE(watcher.waitUntilSubscribed());
  for (int stop = 1; stop <= 3; ++stop) {
    const std::size_t scansBefore = watcher.messagesOn("plant/L1/scan").size();
    VelmoradProcess service("velmorad-" + std::to_string(stop) + ".log");
    // Stopped once the backlog is on its way: scans arrive and others are in flight.
    ASSERT_TRUE(watcher.waitFor([&](const auto& messages) {
      return std::count_if(messages.begin(), messages.end(), [](const auto& m) { return isLive(m, "online"); }) ==
                 stop &&
             std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.topic == "plant/L1/scan"; }) >
                 static_cast<std::ptrdiff_t>(scansBefore);
    })) << service.log();
    ASSERT_EQ(service.stop(), 0) << service.log();

    MqttSubscriber dashboard(broker.port(), {"dashboard-" + std::to_string(stop), "plant/L1/status", true});
    EXPECT_TRUE(dashboard.waitFor([](const auto& messages) {
      return std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.payload == "offline"; });
    })) << "stop " << stop << ": " << service.log() << broker.logTail();
    EXPECT_EQ(dashboard.messages().front().payload, "offline") << "stop " << stop;
  }
}

// With TLS and nothing listening on the broker's port, velmorad says the connection was refused,
// at once, and waits for its next try without spending the processor on it.
TEST_F(PublishingTest, ATlsBrokerThatIsNotThereIsToldAsRefusedAndWaitedForQuietly) {
  const testing::TestCertificates certificates("certificates");
  writeFile("config.ini", config(testing::freeLoopbackPort(), certificates.caCert.string()));
  SimulatedLine line(1, {"--slaves", "2"});
  VelmoradProcess service;
  ASSERT_TRUE(eventually([&] { return hasLine(service.log(), {"数据发布服务器连接失败"}); })) << service.log();
  EXPECT_TRUE(hasLine(service.log(), {"数据发布服务器连接失败", "连接被拒绝"})) << service.log();

  // Not a speed figure: a client that loops on a dead socket uses a good part of a core.
  const double before = testing::cpuSecondsOf(service.pid());
  std::this_thread::sleep_for(10s);  // five tries of the connection, the line polled meanwhile
  EXPECT_LT(testing::cpuSecondsOf(service.pid()) - before, 0.5);
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// Why a connection failed, in one sentence each: a certificate made out to another host name is not
// one from another CA, and the broker's own refusal is put in the program's words.
TEST_F(PublishingTest, AFailedConnectionSaysWhichCauseItWas) {
  const testing::TestCertificates certificates("certificates", "DNS:broker.example");
  MqttBroker tlsBroker("tls-broker", certificates.brokerTls());
  MqttBroker closedBroker("closed-broker", std::nullopt, testing::BrokerLog::EveryMessage,
                          testing::BrokerAccess::NoneAllowed);
  struct Case {
    int port;
    std::string caFile;
    std::string reason;
  };
  const Case cases[] = {
      {tlsBroker.port(), certificates.caCert.string(), "TLS：服务器证书与主机名 127.0.0.1 不符"},
      {tlsBroker.port(), certificates.otherCaCert.string(), "TLS：服务器证书未通过 CA证书文件 "},
      {closedBroker.port(), "", "服务器拒绝连接：未获授权"},
  };
  for (const Case& c : cases) {
    testing::RecordingHost host;
    std::string why;
    auto options = publisherOptions({"127.0.0.1", std::to_string(c.port), "plant", "L1", "", "", "", c.caFile}, why);
    ASSERT_TRUE(options) << why;
    {
      Publisher publisher(std::move(*options), host, noCounters);
      ASSERT_TRUE(eventually([&] { return !host.notices().empty(); })) << c.reason;
    }
    const std::string detail = host.notices().front().detail;
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
    for (const char* doubled : {".。", "。。"}) EXPECT_EQ(detail.find(doubled), std::string::npos) << detail;
  }
}

}  // namespace
}  // namespace velmora
