// The figures of a running line, each beside its reference measured in the same run, printed as
// one table: median, p99 and worst, and the ratio of the medians.
//   line_bench [seconds] [line|publishing|alarms|trend|window]   how long the whole program runs acquiring
//                          (default 60; 600 gives the growth from minute 1 to minute 10); the CPU,
//                          line, publishing and alarm window figures run up to 60 s each. "line": the
//                          line rows (3a) alone; "publishing": the publishing rows (9) alone;
//                          "alarms": the alarm window's rows (10) alone; "trend": the trend's year
//                          (11) alone; "window": the whole program's rows (3b, 4, 5) alone
#include <dirent.h>
#include <modbus/modbus.h>
#include <mosquitto.h>
#include <sqlite3.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "records/history_log.h"
#include "records/history_reader.h"
#include "records/hourly_records.h"
#include "line/modbus_frame.h"
#include "publishing/publisher.h"
#include "support/config_ini.h"
#include "support/headless_acquisition.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_subscriber.h"
#include "support/pty_pair.h"
#include "support/process_usage.h"
#include "support/simulated_line.h"
#include "support/temp_dir.h"
#include "ui/trend_window.h"
#include "ui/velmora_dlg.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::testing::ChildProcess;
using velmora::testing::cpuSeconds;
using velmora::testing::HeadlessAcquisition;
using velmora::testing::MqttBroker;
using velmora::testing::MqttSubscriber;
using velmora::testing::residentKiB;
using velmora::testing::SimulatedLine;
using velmora::testing::TempDir;
using velmora::testing::ThreadsCost;
using velmora::testing::threadsCost;
using velmora::testing::writeFile;

const std::string kConfig = velmora::testing::ConfigIni{.concentrators = "4", .pointCount = "18"}.text();

struct Figure {
  std::vector<double> samples;
  double at(double q) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  }
};

void row(const char* what, const char* unit, Figure ours, Figure reference, const char* referenceName) {
  std::sort(ours.samples.begin(), ours.samples.end());
  std::sort(reference.samples.begin(), reference.samples.end());
  const double ratio = reference.samples.empty() ? 0 : ours.at(0.5) / reference.at(0.5);
  std::printf("%-34s %-5s %10.1f %10.1f %10.1f | %-26s %10.1f %10.1f %10.1f | %6.2f\n", what, unit, ours.at(0.5),
              ours.at(0.99), ours.samples.empty() ? 0 : ours.samples.back(), referenceName, reference.at(0.5),
              reference.at(0.99), reference.samples.empty() ? 0 : reference.samples.back(), ratio);
}

void single(const char* what, const char* unit, double value, const char* note) {
  std::printf("%-34s %-5s %10.1f %-48s %s\n", what, unit, value, "", note);
}

// Lets the program run on its own for a while: QTest::qWait would wake every 10 ms itself.
void runFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Context switches of every thread of this process: each is a wake-up.
long wakeUps() { return threadsCost("self").switches(); }

std::vector<std::uint8_t> replyFor(std::uint8_t address, unsigned points) {
  std::vector<std::uint8_t> frame{address, 0x03, static_cast<std::uint8_t>(4 * points)};
  for (unsigned k = 0; k < points; ++k) {
    const auto word = std::bit_cast<std::uint32_t>(20.0f + static_cast<float>(k));
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  velmora::appendCrc(frame);
  return frame;
}

// 1. A reply's last byte on the line to its cells, the line held by the benchmark itself.
Figure replyToCells(int replies) {
  TempDir dir;
  writeFile("config.ini", kConfig);
  velmora::testing::PtyPair line(3);
  HeadlessAcquisition run;
  run.startAcquiring();
  Figure figure;
  for (int i = 0; i < replies; ++i) {
    const int before = run.host.refreshes();
    run.tick();
    const std::string request = line.receive(8);
    const auto reply = replyFor(static_cast<std::uint8_t>(request[0]), 18);
    if (::write(line.far(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    const auto lastByte = Clock::now();
    if (!run.host.waitForRefreshes(before + 1)) break;
    figure.samples.push_back(micros(run.host.lastRefresh() - lastByte));
  }
  return figure;
}

// The ticks of `polls` requests, each raised as the worker's clock raises it, not through the UI
// thread, and the time from each to its reply's cells.
Figure tickToCells(HeadlessAcquisition& run, int polls) {
  Figure figure;
  for (int i = 0; i < polls; ++i) {
    const int before = run.host.refreshes();
    const auto asked = Clock::now();
    run.control().tickNow();
    if (!run.host.waitForRefreshes(before + 1)) break;
    figure.samples.push_back(micros(run.host.lastRefresh() - asked));
  }
  return figure;
}

// 2. A request to its cells through velmora-sim, against libmodbus's master on the same simulator.
std::pair<Figure, Figure> requestToCells(int polls) {
  TempDir dir;
  writeFile("config.ini", kConfig);
  SimulatedLine line(3, {"--slaves", "4"});
  Figure ours, reference;
  {
    HeadlessAcquisition run;
    run.startAcquiring();
    ours = tickToCells(run, polls);
  }
  modbus_t* master = modbus_new_rtu("ports/COM3", 9600, 'E', 8, 1);
  if (master && modbus_connect(master) == 0) {
    std::uint16_t words[36];
    for (int i = 0; i < polls; ++i) {
      modbus_set_slave(master, i % 4 + 1);
      const auto asked = Clock::now();
      if (modbus_read_registers(master, 4, 36, words) == 36) reference.samples.push_back(micros(Clock::now() - asked));
    }
    modbus_close(master);
  }
  if (master) modbus_free(master);
  return {ours, reference};
}

// The headless core polling velmora-sim on the worker's own clock, as velmorad runs it, with a
// Publisher attached when config.ini names a broker.
class PollingCore {
 public:
  explicit PollingCore(std::chrono::milliseconds pace)
      : run_(velmora::AcquisitionOptions{velmora::ComPorts("ports", false)}, velmora::PollClock{pace}) {
    run_.startAcquiring();
  }
  // The core stops before the publisher it tells, and the publisher before the state it reads.
  ~PollingCore() {
    run_.host.call([this] { run_.control().tearDown(); });
    publisher_.reset();
  }
  PollingCore(const PollingCore&) = delete;
  PollingCore& operator=(const PollingCore&) = delete;

  int polls() const { return run_.host.refreshes(); }

 private:
  SimulatedLine line_{3, {"--slaves", "4"}};
  HeadlessAcquisition run_;
  std::unique_ptr<velmora::Publisher> publisher_ = [this] {
    auto publisher = velmora::publisherFor(run_.control().settingsFile().LoadPublishing(), run_.host,
                                           countersOf(run_.control().state()));
    run_.control().setObserver(publisher.get());
    return publisher;
  }();
};

// This process's CPU time per poll over `seconds` at the real pace: every thread, the publisher's too.
double corePerPoll(int seconds) {
  PollingCore core(900ms);
  const int pollsBefore = core.polls();
  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (cpuSeconds() - before) / std::max(1, core.polls() - pollsBefore);
}

// 3a. What a poll costs a program that polls a line of its own at 900 ms, the same way for every
// program: velmorad, a bare poller in C (line_floor) and mbpoll, each a process of its own on its own
// velmora-sim, on an instant line and on one that gives each byte at its wire time at 9600 8E1.
struct LineCost {
  double cpuPerPoll = 0;  // us
  double switchesPerPoll = 0;
};

// Every thread's processor time and context switches over `seconds`, once the programs have polled
// for a few seconds, per request each one's line logged meanwhile: neither start-up nor the first
// polls count. The programs run side by side, in one window, so that whatever else loads the machine
// loads them alike; each has a line of its own, linked as ports/COM3 onwards in the order given, and
// runs in one folder with config.ini, which names COM3.
std::vector<LineCost> lineCosts(const char* pace, int seconds, const std::vector<std::vector<std::string>>& commands) {
  constexpr auto kSteadyAfter = 3s;
  TempDir dir;
  writeFile("config.ini", kConfig);
  std::vector<std::unique_ptr<SimulatedLine>> lines;
  std::vector<std::unique_ptr<ChildProcess>> programs;
  const auto logOf = [](std::size_t k) { return "requests" + std::to_string(k) + ".log"; };
  for (std::size_t k = 0; k < commands.size(); ++k) {
    const int com = 3 + static_cast<int>(k);
    lines.push_back(std::make_unique<SimulatedLine>(
        com, std::vector<std::string>{"--slaves", "4", "--pace", pace, "--log", logOf(k)}));
    std::vector<std::string> quiet{"/bin/sh", "-c", "exec \"$@\" >/dev/null 2>&1", "sh"};
    for (const std::string& word : commands[k])
      quiet.push_back(word == "ports/COM3" ? "ports/COM" + std::to_string(com) : word);
    programs.push_back(std::make_unique<ChildProcess>(quiet));
  }
  std::this_thread::sleep_for(kSteadyAfter);
  std::vector<ThreadsCost> before;
  std::vector<int> requestsBefore;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    before.push_back(threadsCost(std::to_string(programs[k]->pid())));
    requestsBefore.push_back(velmora::testing::lines(logOf(k)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<LineCost> costs;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    const ThreadsCost after = threadsCost(std::to_string(programs[k]->pid()));
    const int polls = velmora::testing::lines(logOf(k)) - requestsBefore[k];
    if (programs[k]->exitStatus() || polls < seconds / 2)
      std::printf("%s polled %d times in %d s\n", commands[k][0].c_str(), polls, seconds);
    costs.push_back({(after.cpuSeconds - before[k].cpuSeconds) * 1e6 / std::max(1, polls),
                     static_cast<double>(after.switches() - before[k].switches()) / std::max(1, polls)});
  }
  return costs;
}

void lineRows(int seconds) {
  const std::vector<std::string> ours{VELMORAD_PATH};
  // Still polling when the window closes; ended with the others.
  const std::vector<std::string> floor{LINE_FLOOR_PATH, "ports/COM3", "1", "18", std::to_string(seconds + 60)};
  std::vector<std::string> wireSleepingFloor = floor;
  wireSleepingFloor.push_back("sleep-wire");
  const std::vector<std::string> mbpoll{"mbpoll", "-m", "rtu",  "-a", "1",    "-t", "4:float", "-r", "5",         "-c",
                                        "18",     "-b", "9600", "-P", "even", "-l", "900",     "-B", "ports/COM3"};
  const std::vector<LineCost> instant = lineCosts("instant", seconds, {ours, floor, mbpoll});
  const std::vector<LineCost> byte = lineCosts("byte", seconds, {ours, floor, wireSleepingFloor, mbpoll});

  const struct {
    std::string line;
    const LineCost& ours;
    const LineCost& reference;
    const char* referenceName;
  } comparisons[] = {
      {"instant", instant[0], instant[1], "line_floor"},
      {"byte 9600", byte[0], byte[1], "line_floor, reading bytes"},
      {"byte 9600", byte[0], byte[2], "line_floor, sleeping wire"},
      {"instant", instant[0], instant[2], "mbpoll -l 900"},
      {"byte 9600", byte[0], byte[3], "mbpoll -l 900"},
  };
  for (const auto& c : comparisons)
    row(("core CPU per poll, " + c.line).c_str(), "us", Figure{{c.ours.cpuPerPoll}}, Figure{{c.reference.cpuPerPoll}},
        c.referenceName);
  for (const auto& c : comparisons)
    row(("context switches/poll, " + c.line).c_str(), "", Figure{{c.ours.switchesPerPoll}},
        Figure{{c.reference.switchesPerPoll}}, c.referenceName);
}

// The headless core in this process, publishing off: the reference of the publisher's cost.
double plainCpuPerPoll(int seconds) {
  TempDir dir;
  writeFile("config.ini", kConfig);
  return corePerPoll(seconds);
}

// config.ini's 数据发布 for a broker on loopback: the line's topics are bench/L1/...
std::string publishingConfig(int port) {
  return kConfig + velmora::testing::PublishingIni{.brokerPort = port, .topicPrefix = "bench"}.text();
}

// 3c. The same core with a Publisher sending to a broker of its own, no subscriber; the broker is
// another process and does not count.
double publishingCpuPerPoll(int seconds) {
  TempDir dir;
  MqttBroker broker("broker");
  writeFile("config.ini", publishingConfig(broker.port()));
  return corePerPoll(seconds);
}

// A bare libmosquitto client on its own network thread: the floor under the Publisher's path.
class PlainPublisher {
 public:
  explicit PlainPublisher(int port) {
    velmora::testing::initMosquittoLibrary();
    client_ = mosquitto_new("bench-plain", true, nullptr);
    if (!client_ || mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
      std::puts("the plain publisher did not connect");
  }
  ~PlainPublisher() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  PlainPublisher(const PlainPublisher&) = delete;
  PlainPublisher& operator=(const PlainPublisher&) = delete;

  // A scan of 72 points closed now, its payload made as the Publisher makes it, at QoS 1.
  void publishScan(const std::string& topic) {
    const velmora::ScanCopy scan{std::chrono::system_clock::now(), 18, std::vector<float>(72, 21.5f),
                                 std::vector<velmora::PointStatus>(72, velmora::PointStatus::Normal)};
    const std::string payload = velmora::scanPayload(scan);
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }

 private:
  mosquitto* client_ = nullptr;
};

// Arrival at the subscriber less the payload's epoch_ms, in ms; epoch_ms is whole milliseconds.
Figure arrivals(const std::vector<velmora::testing::ReceivedMessage>& messages) {
  Figure figure;
  for (const auto& message : messages) {
    const double sent = nlohmann::json::parse(message.payload)["epoch_ms"].get<double>();
    figure.samples.push_back(std::chrono::duration<double, std::milli>(message.receivedAt.time_since_epoch()).count() -
                             sent);
  }
  return figure;
}

// 8. A scan's close to its arrival at a subscriber through a broker on loopback, against a plain
// client publishing a payload of the same size to the same broker meanwhile, once a second.
// 4 x 18 points polled every 225 ms: a scan each 0.9 s.
std::pair<Figure, Figure> scanToSubscriber(int seconds) {
  TempDir dir;
  MqttBroker broker("broker");
  writeFile("config.ini", publishingConfig(broker.port()));
  MqttSubscriber subscriber(broker.port(), {"bench-subscriber", "bench/+/scan", true});
  if (!subscriber.waitUntilSubscribed()) std::puts("the subscriber did not subscribe");
  {
    PollingCore core(225ms);
    PlainPublisher plain(broker.port());
    for (const auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      std::this_thread::sleep_for(1s);
      plain.publishScan("bench/plain/scan");
    }
  }
  std::this_thread::sleep_for(500ms);  // the last ones on their way
  return {arrivals(subscriber.messagesOn("bench/L1/scan")), arrivals(subscriber.messagesOn("bench/plain/scan"))};
}

// 9. The publisher on its own, in processes of their own (publish_pace) beside one another on one
// broker: velmora's Publisher against a bare libmosquitto client sending the same messages at the same
// pace, the first's CPU per scan against the second's, and the data syncs of a third under strace;
// then a day's backlog drained to the broker with one subscriber.
struct PublishingFigures {
  double cpuPerScan = 0;      // us
  double bareCpuPerScan = 0;  // us
  double syncsPerScan = -1;   // none where strace is missing
  double drainSeconds = 0;
};

// Runs publish_pace with `args` in a folder of its own; what it printed.
std::string publishPace(const std::string& folder, const std::string& args, const std::string& wrapper = "") {
  std::filesystem::create_directories(folder);
  const std::string command = "cd " + folder + " && exec " + wrapper + " " + PUBLISH_PACE_PATH + " " + args;
  return velmora::testing::commandOutput({"sh", "-c", command}).second;
}

// The calls of fsync and fdatasync in a summary of `strace -c`.
double syncCalls(const std::string& summaryFile) {
  std::ifstream summary(summaryFile);
  double calls = 0;
  for (std::string line; std::getline(summary, line);) {
    std::istringstream fields(line);
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    if (field.size() >= 5 && (field.back() == "fsync" || field.back() == "fdatasync")) calls += std::stod(field[3]);
  }
  return calls;
}

PublishingFigures publishingFigures(int seconds) {
  constexpr int kBacklog = 96'000;  // a day of 4 x 18 points at a scan every 0.9 s
  TempDir dir;
  MqttBroker broker("broker", std::nullopt, velmora::testing::BrokerLog::Notices);
  const std::string port = std::to_string(broker.port());
  const int scans = std::max(1, seconds * 10 / 9);
  const std::string paced = port + " " + std::to_string(scans) + " 900";
  auto bare = std::async(std::launch::async, [&] { return publishPace("bare", "bare " + paced); });
  auto ours = std::async(std::launch::async, [&] { return publishPace("ours", "velmora " + paced + " L1"); });
  const bool traced = std::system("command -v strace >/dev/null") == 0;
  auto syncs = std::async(std::launch::async, [&] {
    return traced ? publishPace("traced", "velmora " + paced + " L2",
                                "strace -f -c -e trace=fsync,fdatasync -o " + (dir.path() / "syncs").string())
                  : std::string();
  });
  PublishingFigures figures{.cpuPerScan = std::atof(ours.get().c_str()), .bareCpuPerScan = std::atof(bare.get().c_str())};
  syncs.get();
  if (traced) figures.syncsPerScan = syncCalls((dir.path() / "syncs").string()) / scans;
  publishPace("backlog", "fill " + std::to_string(kBacklog));
  figures.drainSeconds = std::atof(publishPace("backlog", "drain " + port + " " + std::to_string(kBacklog)).c_str());
  return figures;
}

void publishingRows(int seconds) {
  const PublishingFigures figures = publishingFigures(seconds);
  row("publisher CPU per scan (0.9 s pace)", "us", Figure{{figures.cpuPerScan}}, Figure{{figures.bareCpuPerScan}},
      "bare libmosquitto client");
  single("data syncs per scan, publishing", "", figures.syncsPerScan,
         "(fsync+fdatasync under strace -f, start and stop included; -1: no strace)");
  single("24 h backlog drained, 1 subscriber", "s", figures.drainSeconds, "(96,000 scans of 4 x 18 points; target 30 s)");
}

// 3b, 4, 5. The whole program with its window, offscreen: start-up, the first value, CPU, wake-ups
// and memory while acquiring, wake-ups while idle.
void wholeProgram(int seconds) {
  TempDir dir;
  writeFile("config.ini", kConfig);
  SimulatedLine line(3, {"--slaves", "4"});
  const auto exec = Clock::now();
  velmora::ui::CVelmoraDlg dialog(velmora::AcquisitionOptions{velmora::ComPorts("ports", false)});
  dialog.OnInitDialog();
  if (!QTest::qWaitForWindowExposed(&dialog)) std::puts("the window was not shown");
  const double shown = micros(Clock::now() - exec) / 1000;

  const long idleWakeUps = wakeUps();
  runFor(10000);
  const double idlePerSecond = static_cast<double>(wakeUps() - idleWakeUps) / 10;

  const auto started = Clock::now();
  QTest::mouseClick(&dialog.button(1001), Qt::LeftButton);
  auto& model = dialog.dataPage().model();
  if (!QTest::qWaitFor([&] { return !model.data(model.index(0, 2), Qt::DisplayRole).toString().isEmpty(); }, 5000))
    std::puts("no value arrived");
  const double firstValue = micros(Clock::now() - started) / 1000;

  const double cpuBefore = cpuSeconds();
  const long wakeUpsBefore = wakeUps();
  const int warmUp = seconds >= 600 ? 60 : std::min(seconds, 10);
  runFor(warmUp * 1000);
  const long residentEarly = residentKiB();
  runFor(std::max(0, seconds - warmUp) * 1000);
  const double cpuShare = (cpuSeconds() - cpuBefore) / std::max(seconds, 10) * 100;
  const double activePerSecond = static_cast<double>(wakeUps() - wakeUpsBefore) / std::max(seconds, 10);

  single("start-up: exec to window shown", "ms", shown, "");
  single("start-up: 启动 to first value", "ms", firstValue, "(bounded by the 900 ms tick)");
  single("window, acquiring: CPU", "%", cpuShare, "(target < 1 % of one core)");
  single("window, acquiring: wake-ups", "/s", activePerSecond, "");
  single("window, idle: wake-ups", "/s", idlePerSecond, "(target < 5 /s)");
  single("window: resident memory", "KiB", static_cast<double>(residentKiB()), "");
  single(seconds >= 600 ? "window: growth minute 1 -> end" : "window: growth after 10 s", "KiB",
         static_cast<double>(residentKiB() - residentEarly), "(target 0 beyond 256 KiB)");
}

// 10. The whole program, offscreen, with 72 alarms whose values change at each poll (velmora-sim's
// tagged values, all above the upper limit): its CPU share with the alarm window (F4) open, against
// the same with it closed, same run.
std::pair<double, double> alarmWindowCpu(int seconds) {
  TempDir dir;
  writeFile("config.ini", velmora::testing::ConfigIni{.concentrators = "4", .pointCount = "18"}.text());
  SimulatedLine line(3, {"--slaves", "4", "--tagged"});
  velmora::ui::CVelmoraDlg dialog(velmora::AcquisitionOptions{velmora::ComPorts("ports", false)});
  dialog.OnInitDialog();
  QTest::mouseClick(&dialog.button(1001), Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return dialog.control().alarms().activeCount() == 72; }, 30000))
    std::puts("the 72 alarms were not raised");
  const auto cpuShare = [seconds] {
    const double before = cpuSeconds();
    runFor(seconds * 1000);
    return (cpuSeconds() - before) / seconds * 100;
  };
  const double closed = cpuShare();
  QTest::keyClick(dialog.windowHandle(), Qt::Key_F4);
  if (!dialog.alarmWindow() || !QTest::qWaitForWindowExposed(dialog.alarmWindow())) std::puts("F4 showed no window");
  const double open = cpuShare();
  return {open, closed};
}

void alarmWindowRows(int seconds) {
  const auto [open, closed] = alarmWindowCpu(seconds);
  row("alarm window, 72 alarms: CPU", "%", Figure{{open}}, Figure{{closed}}, "F4 closed, same run");
  single("alarm window, 72 alarms: its cost", "%", open - closed, "(open less closed; target < 2 % of one core)");
}

// 6. One history row of 72 values on a file near 10 MB, against fopen/fprintf/fclose of the same row.
std::pair<Figure, Figure> historyRows(int rows) {
  TempDir dir;
  const std::vector<float> values(72, 21.5f);
  Figure ours, reference;
  for (int pass = 0; pass < 2; ++pass) {
    writeFile("History.csv", "Time\r\n");
    std::filesystem::resize_file("History.csv", 10'000'000);
    velmora::HistoryLog log(".", UINT64_MAX);
    for (int i = 0; i < rows; ++i) {
      const auto begin = Clock::now();
      if (pass == 0) {
        log.AppendScan(values.data(), {4, 18});
      } else {
        std::FILE* file = std::fopen("History.csv", "ab");
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%X", &local);
        std::fputs(stamp, file);
        for (const float v : values) std::fprintf(file, ",%f", static_cast<double>(v));
        std::fputs("\r\n", file);
        std::fclose(file);
      }
      (pass == 0 ? ours : reference).samples.push_back(micros(Clock::now() - begin));
    }
  }
  return {ours, reference};
}

// 7. The history of one point, the last of 72, from a full History-old.csv and History.csv, against
// a plain fgets loop that only splits the same files' lines at commas; in milliseconds.
std::pair<Figure, Figure> historyRead(int repetitions) {
  TempDir dir;
  const char* const files[] = {"History-old.csv", "History.csv"};
  std::vector<float> values(72);
  std::time_t when = 1700000000;
  for (const char* name : files) {
    std::string text = velmora::historyHeader(values.size());
    while (text.size() < velmora::HistoryLog::kRollOverBytes) {
      for (std::size_t k = 0; k < values.size(); ++k) {
        const std::time_t mix = when + static_cast<std::time_t>(k);  // a silent sensor now and then, either NaN text
        values[k] = mix % 37 == 0 ? (mix % 2 ? NAN : -NAN) : 15.0f + static_cast<float>(mix % 80) / 8;
      }
      text += velmora::historyRow(values, when++);
    }
    writeFile(name, text);
  }
  const velmora::LinePoint lastPoint{4, 17};  // the whole of each line is walked
  Figure ours, reference;
  std::size_t taken = 0;
  for (int i = 0; i < repetitions; ++i) {
    auto begin = Clock::now();
    taken += velmora::readPointHistory(".", std::span(&lastPoint, 1), {4, 18}).series[0].values.size();
    ours.samples.push_back(micros(Clock::now() - begin) / 1000);
    begin = Clock::now();
    for (const char* name : files) {
      std::FILE* file = std::fopen(name, "rb");
      char line[4096];
      while (std::fgets(line, sizeof line, file))
        for (const char* comma = line; (comma = std::strchr(comma, ',')); ++comma) ++taken;
      std::fclose(file);
    }
    reference.samples.push_back(micros(Clock::now() - begin) / 1000);
  }
  if (taken == 0) std::puts("no history was read");
  return {ours, reference};
}

// 11. The trend's 1年 for one point, with a year of hourly rows for 72 points in records.db (630,720
// rows): from the click to the bands painted, in the real window offscreen, against the same rows
// from a plain SELECT in the sqlite3 shell, the whole command as an operator would run it; in ms.
std::pair<Figure, Figure> trendYear(int repetitions) {
  TempDir dir;
  writeFile("config.ini", velmora::testing::ConfigIni{.concentrators = "4", .pointCount = "18", .history = "0"}.text());
  const std::int64_t firstHour = (std::time(nullptr) / 3600 - 8760) * 3600;
  {
    velmora::HourlyRecords records(".");
    if (records.open()) std::puts("records.db was not made");
  }
  sqlite3* db = nullptr;
  sqlite3_open("records.db", &db);
  const std::string fill =
      "WITH RECURSIVE h(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM h WHERE n < 8759),"
      " p(c, k) AS (SELECT 1, 1 UNION ALL SELECT c + (k = 18), CASE WHEN k = 18 THEN 1 ELSE k + 1 END FROM p"
      "  WHERE NOT (c = 4 AND k = 18)) "
      "INSERT INTO hourly(label, hour, local_hour, readings, minimum, maximum, total, maximum_at, silent, unheard) "
      "SELECT '温度R' || c || '-' || k, " + std::to_string(firstHour) + " + n * 3600, '', 1000, 20 + n % 24, "
      "30 + n % 24 + k, 1000 * (25.0 + n % 24), " + std::to_string(firstHour) + " + n * 3600, 0, 0 FROM h, p;"
      "INSERT OR REPLACE INTO built(one, at) VALUES(1, 0);";
  if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::puts(sqlite3_errmsg(db));
  sqlite3_close(db);

  SimulatedLine line(3, {"--slaves", "4"});
  velmora::ui::CVelmoraDlg dialog(velmora::AcquisitionOptions{velmora::ComPorts("ports", false)});
  dialog.OnInitDialog();
  const auto until = [](const auto& condition) {
    const auto deadline = Clock::now() + 20s;
    while (!condition() && Clock::now() < deadline) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(100us);
    }
  };
  Figure ours;
  for (int i = 0; i < repetitions; ++i) {
    dialog.OnTrend(0);
    velmora::ui::CTrendDlg& trend = *dialog.trend();
    until([&] { return trend.isVisible() && !trend.readingHistory(); });
    const auto clicked = Clock::now();
    QTest::mouseClick(&trend.rangeButton(velmora::ui::TrendRange::Year), Qt::LeftButton);
    until([&] { return trend.drawnBands(0) > 0 && !trend.readingHistory(); });
    trend.chartView().viewport()->repaint();
    ours.samples.push_back(micros(Clock::now() - clicked) / 1000);
    trend.close();
    until([&] { return dialog.trend() == nullptr; });
  }
  const std::string select = "sqlite3 records.db \"SELECT hour, minimum, maximum, total / readings FROM hourly "
                             "WHERE label = '温度R1-1' AND hour >= " + std::to_string(firstHour) +
                             " AND hour < " + std::to_string(firstHour + 8760 * 3600) + "\"";
  Figure shell;
  for (int i = 0; i < repetitions; ++i) {
    const auto started = Clock::now();
    FILE* output = popen(select.c_str(), "r");
    std::size_t lines = 0;
    for (char text[256]; output && std::fgets(text, sizeof text, output);) ++lines;
    if (!output || pclose(output) != 0 || lines != 8760) std::printf("the sqlite3 shell gave %zu rows\n", lines);
    shell.samples.push_back(micros(Clock::now() - started) / 1000);
  }
  return {ours, shell};
}

void trendRows() {
  auto [year, shell] = trendYear(15);
  row("trend 1年, 8,760 of 630,720 hours", "ms", year, shell, "sqlite3 shell, same SELECT");
  single("trend 1年: click to bands painted", "ms", year.at(0.5), "(target 150 ms, and 1.5 x the shell)");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const std::string only = argc > 2 ? argv[2] : "";
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);

  std::printf("%-34s %-5s %10s %10s %10s | %-26s %10s %10s %10s | %6s\n", "figure", "unit", "median", "p99", "worst",
              "reference", "median", "p99", "worst", "ratio");
  const int paced = std::min(seconds, 60);
  if (only == "publishing") {
    publishingRows(paced);
    return 0;
  }
  if (only == "alarms") {
    alarmWindowRows(paced);
    return 0;
  }
  if (only == "trend") {
    trendRows();
    return 0;
  }
  if (only == "line") {
    lineRows(paced);
    return 0;
  }
  if (only == "window") {
    wholeProgram(seconds);
    return 0;
  }
  row("reply last byte -> cells", "us", replyToCells(1000), {}, "(floor about 100 us)");
  auto [ours, libmodbus] = requestToCells(1000);
  row("request -> cells (velmora-sim)", "us", ours, libmodbus, "libmodbus round trip");
  auto [appendScan, fprintfRow] = historyRows(2000);
  row("history row, 72 values, 10 MB file", "us", appendScan, fprintfRow, "fopen/fprintf/fclose");
  auto [historyReader, fgetsLoop] = historyRead(7);
  row("history, 2 x 10 MB, one point", "ms", historyReader, fgetsLoop, "fgets, split at commas");
  lineRows(paced);
  const double core = plainCpuPerPoll(paced);
  row("core+publisher CPU per poll", "us", Figure{{publishingCpuPerPoll(paced) * 1e6}}, Figure{{core * 1e6}},
      "publishing off, same run");
  auto [scans, plain] = scanToSubscriber(paced);
  row("scan close -> subscriber, loopback", "ms", scans, plain, "mosquitto_publish, QoS 1");
  single("scans timed at the subscriber", "scans", static_cast<double>(scans.samples.size()),
         "(4 x 18 points, a scan per 0.9 s; epoch_ms is whole ms)");
  publishingRows(paced);
  alarmWindowRows(paced);
  trendRows();
  wholeProgram(seconds);
  return 0;
}
