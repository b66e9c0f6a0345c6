#include "publishing/publisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/file_io.h"
#include "platform/path_text.h"
#include "platform/private_file.h"
#include "platform/socket_wait.h"
#include "publishing/queue_record.h"
#include "settings/line_layout.h"

namespace velmora {
namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr auto kLongestWait = std::chrono::seconds(1);  // the client's keep-alive is looked after this often
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// The delivered mark is a transaction of its own: kept at most this often, so that a crash sends the
// last few seconds again rather than every scan costing a second transaction. Leaving keeps it at once.
constexpr auto kMarkEvery = std::chrono::seconds(5);
constexpr auto kStoreRetry = std::chrono::seconds(2);  // a store not opened at the start
constexpr auto kLeaveTimeout = std::chrono::seconds(1);
// A connection is back for good once it has lasted this long: one that drops sooner was not.
constexpr auto kSteady = std::chrono::seconds(5);
constexpr std::size_t kLongestMqttString = 65535;  // bytes: a client id, a topic, a user name

std::string errorText(std::error_code error) {
  if (error == std::errc::connection_refused) return "连接被拒绝（服务器未运行或端口不对）";
  if (error == std::errc::timed_out) return "连接超时";
  if (error == std::errc::host_unreachable || error == std::errc::network_unreachable) return "网络不可达";
  if (error == std::errc::broken_pipe || error == std::errc::connection_reset || error == std::errc::connection_aborted)
    return "连接被对方断开";
  return error.message();
}

// Whether a connection attempt ended on `error`, rather than still being under way.
bool endsAConnection(std::error_code error) {
  return error == std::errc::connection_refused || error == std::errc::connection_reset ||
         error == std::errc::timed_out || error == std::errc::host_unreachable ||
         error == std::errc::network_unreachable;
}

// The library's reasons that an operator meets, in the program's words.
std::string libraryError(int code) {
  switch (code) {
    case MOSQ_ERR_CONN_LOST:
      return "连接中断";
    case MOSQ_ERR_NO_CONN:
      return "未连接";
    case MOSQ_ERR_KEEPALIVE:
      return "服务器无响应";
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
      return "找不到服务器地址";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
      return "对方的应答不是 MQTT（该地址和端口是否为 MQTT 服务器？）";
    default:
      return mosquitto_strerror(code);
  }
}

// Why the broker answered a CONNECT with a refusal.
std::string refusalReason(int code) {
  switch (code) {
    case CONNACK_REFUSED_PROTOCOL_VERSION:
      return "服务器不支持 MQTT 3.1.1";
    case CONNACK_REFUSED_IDENTIFIER_REJECTED:
      return "客户端标识不被接受";
    case CONNACK_REFUSED_SERVER_UNAVAILABLE:
      return "服务暂不可用";
    case CONNACK_REFUSED_BAD_USERNAME_PASSWORD:
      return "用户名或密码错误";
    case CONNACK_REFUSED_NOT_AUTHORIZED:
      return "未获授权";
    default:
      return mosquitto_connack_string(code);
  }
}

// `text` as one sentence, ended by "。" whatever full stop the library's or the system's words brought.
std::string sentence(std::string text) {
  constexpr std::string_view kFullStop = "。";
  for (;;) {
    if (text.ends_with(kFullStop)) {
      text.resize(text.size() - kFullStop.size());
    } else if (text.ends_with('.') || text.ends_with(' ')) {
      text.pop_back();
    } else {
      return text.append(kFullStop);
    }
  }
}

// Whether `text`, the connection's `name`, can be an MQTT string at all; the library would refuse it
// at every connection. Why not in `why`, with the limit it breaks.
bool isMqttString(std::string_view name, const std::string& text, std::string& why) {
  if (text.size() > kLongestMqttString) {
    why = std::string(name) + "过长：最长 " + std::to_string(kLongestMqttString) + " 字节，现为 " +
          std::to_string(text.size()) + " 字节";
    return false;
  }
  if (mosquitto_validate_utf8(text.c_str(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) {
    why = std::string(name) + "含 MQTT 不允许的字符（制表符等控制字符）";
    return false;
  }
  return true;
}

// 服务器端口 as written: empty for the usual port, otherwise a whole number from 1 to 65535.
std::optional<int> brokerPort(const std::string& text, int usualPort, std::string& why) {
  if (text.empty()) return usualPort;
  int port = 0;
  const char* end = text.data() + text.size();
  const auto read = std::from_chars(text.data(), end, port);
  if (text.front() >= '0' && text.front() <= '9' && read.ec == std::errc{} && read.ptr == end && port >= 1 &&
      port <= 65535)
    return port;
  why = "服务器端口 \"" + text + "\" 不是 1 到 65535 之间的整数";
  return std::nullopt;
}

// A secret in a file that only its owner, the user running the program, may read or write; its first line.
std::optional<std::string> readSecret(const std::string& path, std::string& why) {
  const PrivateFileRead read = readPrivateFile(pathOfUtf8(path), 4096);
  if (read.error) why = "密码文件 " + path + " 无法读取：" + errorText(read.error);
  if (!read.exposure.empty()) why = "密码文件 " + path + " " + read.exposure;
  if (!read.bytes) return std::nullopt;
  std::string secret = read.bytes->substr(0, read.bytes->find_first_of("\r\n"));
  if (secret.empty()) {
    why = "密码文件 " + path + " 没有密码：密码是文件的第一行，而它是空的";
    return std::nullopt;
  }
  return secret;
}

void initialiseLibrary() {
  static const int initialised = mosquitto_lib_init();
  static_cast<void>(initialised);
}

// Whether the library was built with TLS; one built without refuses every TLS option as unsupported.
bool libraryHasTls() {
  initialiseLibrary();
  const std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)> probe(mosquitto_new(nullptr, true, nullptr),
                                                                       &mosquitto_destroy);
  return probe && mosquitto_tls_opts_set(probe.get(), 1, nullptr, nullptr) != MOSQ_ERR_NOT_SUPPORTED;
}

struct Message {
  std::string topic;
  std::string payload;
};

// Nothing for a record that is neither a scan nor an alarm row: it cannot be sent.
std::optional<Message> messageOf(const std::string& record, const LineTopics& topics) {
  const auto item = itemOf(record);
  if (!item) return std::nullopt;
  if (const auto* scan = std::get_if<ScanCopy>(&*item)) return Message{topics.scan(), scanPayload(*scan)};
  if (const auto* hour = std::get_if<HourCopy>(&*item)) return Message{topics.hourly(), hourlyPayload(*hour)};
  return Message{topics.alarm(), alarmPayload(std::get<AlarmEvent>(*item))};
}

// Every MQTT string that the connection carries.
bool fitsMqtt(const LineTopics& topics, const std::string& clientId, const std::string& userName, std::string& why) {
  // The longest topic: the last point of a full line has the longest label.
  const std::string longestTopic = topics.point(pointLabel(kMaxConcentrators * kMaxPointCount - 1, kMaxPointCount));
  return isMqttString("主题前缀与线路名称组成的主题", longestTopic, why) &&
         isMqttString("客户端标识", clientId, why) && isMqttString("用户名", userName, why);
}

}  // namespace

std::optional<PublisherOptions> publisherOptions(const PublishingSettingsValues& settings, std::string& why) {
  const std::string host = hostName();
  const std::string line = !settings.lineName.empty() ? settings.lineName : host.empty() ? "line" : host;
  auto topics = LineTopics::make(settings.topicPrefix.empty() ? "velmora" : settings.topicPrefix, line, why);
  if (!topics) return std::nullopt;
  const std::string clientId = settings.clientId.empty() ? "velmora-" + line : settings.clientId;
  if (!fitsMqtt(*topics, clientId, settings.userName, why)) return std::nullopt;
  const auto port = brokerPort(settings.port, settings.caFile.empty() ? 1883 : 8883, why);
  if (!port) return std::nullopt;
  std::string password;
  if (!settings.passwordFile.empty()) {
    if (settings.userName.empty()) {
      why = "给了密码文件却没有用户名。";
      return std::nullopt;
    }
    auto secret = readSecret(settings.passwordFile, why);
    if (!secret) return std::nullopt;
    password = std::move(*secret);
  }
  if (!settings.caFile.empty()) {
    if (!libraryHasTls()) {
      why = "CA证书文件 " + settings.caFile + "：此版本不支持 TLS";
      return std::nullopt;
    }
    std::error_code unreadable;
    static_cast<void>(openToRead(pathOfUtf8(settings.caFile), unreadable));
    if (unreadable) {
      why = "CA证书文件 " + settings.caFile + " 无法读取：" + errorText(unreadable);
      return std::nullopt;
    }
  }
  return PublisherOptions{.host = settings.host,
                          .port = *port,
                          .topics = std::move(*topics),
                          .clientId = clientId,
                          .userName = settings.userName,
                          .password = std::move(password),
                          .caFile = settings.caFile};
}

Publisher::Publisher(PublisherOptions options, AcquisitionHost& host, Statistics statistics)
    : options_(std::move(options)),
      host_(host),
      statistics_(std::move(statistics)),
      outbox_(options_.queueDirectory, options_.queueLimits),
      newestSeen_((static_cast<void>(outbox_.open()), outbox_.lastBeforeRun())) {
  initialiseLibrary();
  thread_ = std::thread([this] { run(); });
}

Publisher::~Publisher() {
  // Sent with what waits: by the next run, if not by this one.
  if (const std::optional<HourCopy> begun = hours_.release()) keep(recordOf(*begun));
  stopping_ = true;
  wake_.signal();
  thread_.join();
}

void Publisher::scanClosed(const ClosedScan& scan) {
  ScanCopy copy = ScanCopy::of(scan);
  const std::optional<HourCopy> closedHour = hours_.add(copy);
  keep(recordOf(copy));
  if (closedHour) keep(recordOf(*closedHour));
}

void Publisher::alarmJournaled(const AlarmEvent& event) { keep(recordOf(event)); }

void Publisher::keep(std::string record) {
  outbox_.append(std::move(record));
  wake_.signal();
}

void Publisher::run() {
  if (outbox_.storeMovedAside())
    host_.showNotice(NoticeSubject::PublishQueue, "", "数据发布暂存文件已损坏，已另存并重新建立。",
                     utf8OfPath(outbox_.storePath()) + " 已另存为 " + QueueStore::kDamagedName + "，其中未发送的数据不再发送。");
  nextToSend_ = outbox_.firstUndelivered();
  lastSent_ = markedDelivered_ = nextToSend_ - 1;
  while (!stopping_) {
    const auto now = Clock::now();
    if (!outbox_.storeOpen() && now >= nextStoreAttempt_) openStoreLate();
    if (!client_ && now >= nextAttempt_) connect();
    if (link_ == Link::Connecting && now - connectStarted_ > kConnectTimeout) lose("连接超时");
    if (link_ == Link::Up && now >= nextStats_) publishStats();
    if (link_ == Link::Up && recoveryPending_ && now - upSince_ >= kSteady) tellRecovered();
    sendQueued();
    markDelivered();
    auto until = now + kLongestWait;
    if (!client_) until = std::min(until, nextAttempt_);
    if (link_ == Link::Up) until = std::min(until, nextStats_);
    if (!outbox_.storeOpen()) until = std::min(until, nextStoreAttempt_);
    waitForWork(until);
    takeNewScans();
    tellQueue();
    outbox_.checkpointIfDue();
    if (lostBecause_) lose(*std::exchange(lostBecause_, std::nullopt));
    if (connected_) linkUp();
  }
  leave();
}

void Publisher::waitForWork(Clock::time_point until) {
  const int socket = client_ ? mosquitto_socket(client_) : -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration{}));
  const SocketEvents events = socketWaiter_.wait(wake_, socket, socket >= 0 && mosquitto_want_write(client_), wait);
  if (events.woken) wake_.drain();
  if (events.readable || events.writable) serveClient(events);
  if (client_ && !lostBecause_) mosquitto_loop_misc(client_);
}

void Publisher::serveClient(const SocketEvents& events) {
  const bool attemptEnded = link_ == Link::Connecting && events.ended;
  // Taken before the library's next write takes it and fails with a broken pipe instead.
  if (const std::error_code error = attemptEnded ? socketWaiter_.takeError(mosquitto_socket(client_)) : std::error_code{}) {
    lostBecause_ = errorText(error);
    return;
  }
  int code = MOSQ_ERR_SUCCESS;
  if (events.readable) code = mosquitto_loop_read(client_, 1);
  if (code == MOSQ_ERR_SUCCESS && client_ && events.writable) code = mosquitto_loop_write(client_, 1);
  if (code != MOSQ_ERR_SUCCESS && code != MOSQ_ERR_CONN_PENDING && !lostBecause_) lostBecause_ = reasonOf(code);
  // The library takes a TLS handshake on a connection that is gone for one still under way, and would
  // try it again at every wake-up, the socket always ready: the attempt ends here, read to its last word.
  if (attemptEnded && !lostBecause_ && !connected_) lostBecause_ = endedAttemptReason();
}

// Each new scan's points go out as the latest readings, while the broker is there to take them.
void Publisher::takeNewScans() {
  const auto entries = outbox_.appendedAfter(newestSeen_);
  if (entries.empty()) return;
  newestSeen_ = entries.back().sequence;
  if (link_ != Link::Up) return;
  for (const Outbox::Entry& entry : entries) {
    const auto item = itemOf(*entry.record);
    if (const auto* scan = item ? std::get_if<ScanCopy>(&*item) : nullptr) publishLatest(*scan);
  }
}

void Publisher::tellQueue() {
  const Outbox::Status status = outbox_.status();
  tellDiskRefusal(status);
  tellDropped(status);
  told_ = status;
  if (options_.recordsHeld) options_.recordsHeld->store(status.held);
}

// Once as the disk starts to refuse, once as it takes everything again, and once if memory has to let
// the oldest go meanwhile.
void Publisher::tellDiskRefusal(const Outbox::Status& status) {
  const std::string waiting = "暂存内存 " + std::to_string(status.held) + " 条，最多暂存 " +
                              std::to_string(Outbox::kMemoryBound) + " 条；服务器连接时照常发送，磁盘可以写入后依次写入。";
  if (status.refusals > told_.refusals) {
    heldDropTold_ = false;
    host_.showNotice(NoticeSubject::PublishQueue, "",
                     "数据发布暂存无法写入磁盘（" +
                         writeFailureText(status.refusal, utf8OfPath(outbox_.storePath().filename())) + "），数据暂存内存。",
                     waiting);
  }
  if (status.heldDropped > told_.heldDropped && !std::exchange(heldDropTold_, true))
    host_.showNotice(NoticeSubject::PublishQueue, "", "数据发布内存暂存已满，最早的数据已丢弃。",
                     "共丢弃 " + std::to_string(status.heldDropped) + " 条。" + waiting);
  // Told only while it lasts: a disk that refused again since is told as refusing.
  if (status.recoveries > told_.recoveries && status.recoveries == status.refusals)
    host_.showNotice(NoticeSubject::PublishQueue, "", "数据发布暂存已恢复写入磁盘。", waitingText());
}

// Once for each time the store overflows; it has overflowed again only after it has been emptied.
void Publisher::tellDropped(const Outbox::Status& status) {
  if (status.waiting == 0) dropTold_ = false;
  if (status.storeDropped == told_.storeDropped || dropTold_) return;
  dropTold_ = true;
  host_.showNotice(NoticeSubject::PublishQueue, "", "数据发布暂存已满，最早的数据已丢弃。",
                   "共丢弃 " + std::to_string(status.storeDropped) + " 条。" + waitingText());
}

std::string Publisher::waitingText() const {
  return std::to_string(outbox_.status().waiting) + " 条数据等待发送。";
}

void Publisher::sendQueued() {
  while (link_ == Link::Up && inFlight_.size() < kInFlight) {
    const auto entries = outbox_.next(nextToSend_, kInFlight - inFlight_.size());
    if (entries.empty()) return;
    for (const Outbox::Entry& entry : entries) {
      if (const auto message = messageOf(*entry.record, options_.topics)) {
        int id = 0;
        if (!publish(message->topic, message->payload, 1, false, &id)) return;
        inFlight_[id] = entry.sequence;
        inFlightSequences_.insert(entry.sequence);
      }
      lastSent_ = entry.sequence;
      nextToSend_ = entry.sequence + 1;
    }
  }
}

// A store that could not be opened at the start (a full disk, say) is tried again every few seconds;
// meanwhile what was numbered in memory takes the store's numbers, and so does everything here that
// counts by them.
void Publisher::openStoreLate() {
  nextStoreAttempt_ = Clock::now() + kStoreRetry;
  const auto offset = outbox_.openLate();
  if (!offset) return;
  for (auto& [id, sequence] : inFlight_) sequence += *offset;
  std::set<std::uint64_t> inFlight;
  for (const std::uint64_t sequence : inFlightSequences_) inFlight.insert(sequence + *offset);
  inFlightSequences_.swap(inFlight);
  nextToSend_ += *offset;
  lastSent_ += *offset;
  markedDelivered_ += *offset;
  newestSeen_ += *offset;
  // What an earlier run left undelivered goes first; what this run sent since goes again after it.
  if (outbox_.firstUndelivered() > *offset) return;
  nextToSend_ = outbox_.firstUndelivered();
  inFlight_.clear();
  inFlightSequences_.clear();
  lastSent_ = markedDelivered_ = nextToSend_ - 1;
}

void Publisher::markDelivered() {
  const std::uint64_t delivered = deliveredUpTo();
  if (delivered > markedDelivered_) outbox_.acknowledged(delivered);
  const auto now = Clock::now();
  if (delivered <= markedDelivered_ || (now < nextMark_ && !stopping_) || !outbox_.storeOpen()) return;
  if (!outbox_.markDelivered(delivered)) markedDelivered_ = delivered;
  nextMark_ = now + kMarkEvery;
}

std::uint64_t Publisher::deliveredUpTo() const {
  // Everything before the oldest message still in flight has been acknowledged.
  return inFlightSequences_.empty() ? lastSent_ : *inFlightSequences_.begin() - 1;
}

void Publisher::publishLatest(const ScanCopy& scan) {
  for (std::size_t index = 0; index < scan.values.size(); ++index)
    publish(options_.topics.point(pointLabel(static_cast<int>(index), scan.pointCount)), pointPayload(scan, index), 0,
            true);
}

void Publisher::publishStats() {
  const auto [stats, concentrators] = statistics_();
  publish(options_.topics.stats(), statsPayload(stats, concentrators, std::chrono::system_clock::now()), 0, false);
  // At fixed steps from the connection, whatever the loop's own timing.
  nextStats_ = std::max(nextStats_ + options_.statsPeriod, Clock::now());
}

// libmosquitto also writes a byte per publish to a socket pair of its own, to wake the loop thread it
// would run with mosquitto_loop_start. We run the loop here and the publish goes to the broker's socket
// at once, so nothing reads the pair: it fills after 278 bytes and each later write fails at once with
// EAGAIN, which the library ignores. That failed write is the cheapest thing left to it: the library
// gives no handle to read the pair with, and a drained pair would make every write succeed, which costs
// more (3.9-4.2 us a failed write against 5.2-6.1 us a write with its share of the draining here).
bool Publisher::publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* id) {
  const int code = mosquitto_publish(client_, id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                     retain);
  if (code != MOSQ_ERR_SUCCESS && !lostBecause_) lostBecause_ = reasonOf(code);
  return code == MOSQ_ERR_SUCCESS;
}

void Publisher::connect() {
  client_ = mosquitto_new(options_.clientId.c_str(), false, this);  // a persistent session
  if (!client_) return lose(errorText(std::error_code(errno, std::generic_category())));
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A scan follows its points at once; without this it waits for the broker's delayed acknowledgement.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  // The publisher keeps its own window, kInFlight; the library's would hold "offline" back behind it.
  mosquitto_max_inflight_messages_set(client_, 0);
  mosquitto_connect_callback_set(client_, &Publisher::onConnect);
  mosquitto_disconnect_callback_set(client_, &Publisher::onDisconnect);
  mosquitto_publish_callback_set(client_, &Publisher::onPublish);
  mosquitto_log_callback_set(client_, &Publisher::onLog);
  const std::string offline = "offline";
  int code = mosquitto_will_set(client_, options_.topics.status().c_str(), static_cast<int>(offline.size()),
                                offline.data(), 1, true);
  if (code == MOSQ_ERR_SUCCESS && !options_.userName.empty())
    code = mosquitto_username_pw_set(client_, options_.userName.c_str(),
                                     options_.password.empty() ? nullptr : options_.password.c_str());
  if (code == MOSQ_ERR_SUCCESS && !options_.caFile.empty())
    code = mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  lastLogError_.clear();
  hostNameRefused_ = false;
  if (code == MOSQ_ERR_SUCCESS) {
    errno = 0;
    code = mosquitto_connect_async(client_, options_.host.c_str(), options_.port, kKeepAliveSeconds);
    // The library starts a TLS handshake at once; a first write that meets a refused connection takes the
    // socket's error with it, and the library still reports success.
    const std::error_code error = socketError(errno);
    handshakeError_ = endsAConnection(error) ? error : std::error_code{};
  }
  // The library sends its first packet before the connection is made. A reset that meets it is the
  // broker's host refusing the connection, as TCP refuses: some systems report it to that send so.
  if (code == MOSQ_ERR_CONN_LOST) return lose(errorText(std::make_error_code(std::errc::connection_refused)));
  if (code != MOSQ_ERR_SUCCESS) return lose(reasonOf(code));
  link_ = Link::Connecting;
  connectStarted_ = Clock::now();
}

std::string Publisher::endedAttemptReason() const {
  return handshakeError_ ? errorText(handshakeError_) : "连接在建立前即被断开";
}

void Publisher::lose(std::string reason) {
  // The broker drops a session when another client takes its id: the connection lasts moments.
  if (link_ == Link::Up && Clock::now() - upSince_ < kSteady)
    reason += "（连接刚建立即被断开：是否另有程序使用同一客户端标识 " + options_.clientId + "？）";
  dropClient();
  connected_ = recoveryPending_ = false;
  // What was in flight goes again, in order, on the next connection; the broker may see it twice.
  nextToSend_ = deliveredUpTo() + 1;
  inFlight_.clear();
  inFlightSequences_.clear();
  lastSent_ = nextToSend_ - 1;
  nextAttempt_ = Clock::now() + options_.retryPeriod;
  if (downTold_) return;
  downTold_ = true;
  host_.showNotice(NoticeSubject::Publishing, "", "数据发布服务器连接失败，数据暂存磁盘。",
                   options_.host + ":" + std::to_string(options_.port) + "：" + sentence(reason) + waitingText());
}

void Publisher::dropClient() {
  if (client_) mosquitto_destroy(client_);
  socketWaiter_.forget();
  client_ = nullptr;
  link_ = Link::Down;
}

void Publisher::leave() {
  if (!outbox_.storeOpen()) openStoreLate();
  outbox_.writeHeld();  // what only memory holds waits on disk for the next start, if the disk takes it
  if (link_ == Link::Up && !lostBecause_) sendWhatWaits();
  if (link_ == Link::Up && !lostBecause_) sayOffline();
  markDelivered();
  dropClient();
}

// "offline" goes out at once, ahead of whatever waits, and nothing after it. Only once the broker has
// acknowledged it does the connection end cleanly; otherwise it is merely closed, and the broker
// publishes the will, "offline" too: a clean end would leave "online" standing.
// A short while to send what waits and have it acknowledged, so that the next start sends less; "offline"
// has a while of its own after it.
void Publisher::sendWhatWaits() {
  const auto deadline = Clock::now() + kLeaveTimeout;
  for (sendQueued(); !inFlight_.empty() && client_ && !lostBecause_ && Clock::now() < deadline; sendQueued())
    waitForWork(deadline);
  markDelivered();
}

void Publisher::sayOffline() {
  const auto deadline = Clock::now() + kLeaveTimeout;
  if (!publish(options_.topics.status(), "offline", 1, true, &statusId_)) return;
  while (statusId_ != 0 && link_ == Link::Up && !lostBecause_ && Clock::now() < deadline) waitForWork(deadline);
  if (statusId_ != 0 || link_ != Link::Up || lostBecause_) return;
  mosquitto_disconnect(client_);
  while (client_ && link_ == Link::Up && !lostBecause_ && Clock::now() < deadline) waitForWork(deadline);
}

std::string Publisher::reasonOf(int code) const {
  // The library also reports an end of the connection so, after the system's number is gone.
  if (code == MOSQ_ERR_ERRNO) {
    const std::error_code error = socketError(errno);
    return error ? errorText(error) : libraryError(MOSQ_ERR_CONN_LOST);
  }
  if ((code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE) && !lastLogError_.empty()) return "TLS：" + tlsReason();
  if (!lastLogError_.empty()) return libraryError(code) + "（" + lastLogError_ + "）";
  return libraryError(code);
}

// OpenSSL fails a certificate made out to another host name just as one that no trusted CA signed;
// the library's own check of the name says which it was.
std::string Publisher::tlsReason() const {
  if (hostNameRefused_) return "服务器证书与主机名 " + options_.host + " 不符";
  if (lastLogError_.find("certificate verify failed") != std::string::npos)
    return "服务器证书未通过 CA证书文件 " + options_.caFile + " 的验证";
  return lastLogError_;
}

void Publisher::onConnect(mosquitto*, void* self, int code) {
  // The library holds its own locks here: what follows a connection is done once it has returned.
  auto& publisher = *static_cast<Publisher*>(self);
  if (code == 0) {
    publisher.connected_ = true;
  } else {
    publisher.lostBecause_ = "服务器拒绝连接：" + refusalReason(code);
  }
}

void Publisher::linkUp() {
  connected_ = false;
  link_ = Link::Up;
  upSince_ = nextStats_ = Clock::now();
  publish(options_.topics.status(), "online", 1, true);
  recoveryPending_ = downTold_;
}

void Publisher::tellRecovered() {
  recoveryPending_ = downTold_ = false;
  // What the broker has acknowledged is marked first, so that the count told is what still waits.
  nextMark_ = Clock::now();
  markDelivered();
  host_.showNotice(NoticeSubject::Publishing, "", "数据发布已恢复。", waitingText() + "暂存的数据按顺序补发。");
}

void Publisher::onDisconnect(mosquitto*, void* self, int code) {
  auto& publisher = *static_cast<Publisher*>(self);
  if (publisher.stopping_) {
    publisher.link_ = Link::Down;
    return;
  }
  if (!publisher.lostBecause_) publisher.lostBecause_ = code == 0 ? "连接已断开" : publisher.reasonOf(code);
}

void Publisher::onPublish(mosquitto*, void* self, int id) {
  auto& publisher = *static_cast<Publisher*>(self);
  if (id == publisher.statusId_) publisher.statusId_ = 0;
  const auto found = publisher.inFlight_.find(id);
  if (found == publisher.inFlight_.end()) return;
  publisher.inFlightSequences_.erase(found->second);
  publisher.inFlight_.erase(found);
}

void Publisher::onLog(mosquitto*, void* self, int level, const char* text) {
  if (!(level & MOSQ_LOG_ERR)) return;
  auto& publisher = *static_cast<Publisher*>(self);
  publisher.lastLogError_ = text;
  if (std::strstr(text, "host name verification failed")) publisher.hostNameRefused_ = true;
}

std::unique_ptr<Publisher> publisherFor(const PublishingSettingsValues& settings, AcquisitionHost& host,
                                        Publisher::Statistics statistics, std::atomic<std::size_t>* recordsHeld) {
  if (!settings.enabled()) return nullptr;
  std::string why;
  auto options = publisherOptions(settings, why);
  if (!options) {
    host.showNotice(NoticeSubject::Publishing, "", "数据发布未启动。", sentence(why));
    return nullptr;
  }
  options->recordsHeld = recordsHeld;
  return std::make_unique<Publisher>(std::move(*options), host, std::move(statistics));
}

Publisher::Statistics countersOf(const AcquisitionState& state) {
  return [&state] {
    return std::pair{state.statistics.snapshot(), static_cast<int>(state.config.snapshot()->lastAddress)};
  };
}

}  // namespace velmora
