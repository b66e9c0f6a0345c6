#include "publishing/publisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/file_io.h"
#include "publishing/queue_record.h"

namespace velmora {
namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr auto kLongestWait = std::chrono::seconds(1);  // the client's keep-alive is looked after this often
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// The delivered mark is a transaction of its own: kept at most this often, so that a crash sends the
// last few seconds again rather than every scan costing a second transaction. Leaving keeps it at once.
constexpr auto kMarkEvery = std::chrono::seconds(5);
constexpr auto kLeaveTimeout = std::chrono::seconds(1);
// A connection is back for good once it has lasted this long: one that drops sooner was not.
constexpr auto kSteady = std::chrono::seconds(5);

std::string systemError(int number) {
  switch (number) {
    case ECONNREFUSED:
      return "连接被拒绝（服务器未运行或端口不对）";
    case ETIMEDOUT:
      return "连接超时";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "网络不可达";
    default:
      return std::generic_category().message(number);
  }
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
    default:
      return mosquitto_strerror(code);
  }
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "line";
  return name;
}

// A secret in a file that only its owner, the user running the program, may read or write; its first line.
std::optional<std::string> readSecret(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = "密码文件 " + path + " 无法读取：" + systemError(errno);
    return std::nullopt;
  }
  struct stat status {};
  std::string secret(4096, '\0');
  const bool statted = ::fstat(fd, &status) == 0;
  const ssize_t size = statted ? ::read(fd, secret.data(), secret.size()) : -1;
  const int error = errno;
  ::close(fd);
  if (!statted || size < 0) {
    why = "密码文件 " + path + " 无法读取：" + systemError(error);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    why = "密码文件 " + path + " 必须是运行本程序的用户自己的文件，且只有该用户可读写（chmod 600）；现为权限 " + mode +
          "、属主 uid " + std::to_string(status.st_uid) + "。";
    return std::nullopt;
  }
  secret.resize(static_cast<std::size_t>(size));
  secret.resize(std::min(secret.find_first_of("\r\n"), secret.size()));
  return secret;
}

void initialiseLibrary() {
  static const int initialised = mosquitto_lib_init();
  static_cast<void>(initialised);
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
  return Message{topics.alarm(), alarmPayload(std::get<AlarmEvent>(*item))};
}

}  // namespace

std::optional<PublisherOptions> publisherOptions(const PublishingSettingsValues& settings, std::string& why) {
  const std::string line = settings.lineName.empty() ? hostName() : settings.lineName;
  auto topics = LineTopics::make(settings.topicPrefix.empty() ? "velmora" : settings.topicPrefix, line, why);
  if (!topics) return std::nullopt;
  if (settings.port < 0 || settings.port > 65535) {
    why = "服务器端口 " + std::to_string(settings.port) + " 无效。";
    return std::nullopt;
  }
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
  if (!settings.caFile.empty() && ::access(settings.caFile.c_str(), R_OK) != 0) {
    why = "CA证书文件 " + settings.caFile + " 无法读取：" + systemError(errno);
    return std::nullopt;
  }
  const int usualPort = settings.caFile.empty() ? 1883 : 8883;
  return PublisherOptions{.host = settings.host,
                          .port = settings.port > 0 ? settings.port : usualPort,
                          .topics = std::move(*topics),
                          .clientId = settings.clientId.empty() ? "velmora-" + line : settings.clientId,
                          .userName = settings.userName,
                          .password = std::move(password),
                          .caFile = settings.caFile};
}

Publisher::Publisher(PublisherOptions options, AcquisitionHost& host, Statistics statistics)
    : options_(std::move(options)),
      host_(host),
      statistics_(std::move(statistics)),
      outbox_(options_.queueDirectory, options_.queueLimits),
      outboxError_(outbox_.open()),
      newestSeen_(outbox_.lastBeforeRun()) {
  initialiseLibrary();
  thread_ = std::thread([this] { run(); });
}

Publisher::~Publisher() {
  stopping_ = true;
  wake_.signal();
  thread_.join();
}

void Publisher::scanClosed(const ClosedScan& scan) { keep(recordOf(ScanCopy::of(scan))); }

void Publisher::alarmJournaled(const AlarmEvent& event) { keep(recordOf(event)); }

void Publisher::keep(std::string record) {
  if (outboxError_) return;
  outbox_.append(std::move(record));
  wake_.signal();
}

void Publisher::run() {
  if (outboxError_) {
    host_.showNotice(NoticeSubject::Publishing, "", "数据发布未启动。",
                     "暂存目录 " + options_.queueDirectory.string() + " 无法使用：" + outboxError_.message());
    while (!stopping_) waitForWork(Clock::now() + kLongestWait);
    return;
  }
  if (outbox_.storeMovedAside())
    host_.showNotice(NoticeSubject::PublishQueue, "", "数据发布暂存文件已损坏，已另存并重新建立。",
                     outbox_.storePath().string() + " 已另存为 " + QueueStore::kDamagedName + "，其中未发送的数据不再发送。");
  nextToSend_ = outbox_.firstUndelivered();
  lastSent_ = markedDelivered_ = nextToSend_ - 1;
  while (!stopping_) {
    const auto now = Clock::now();
    if (!client_ && now >= nextAttempt_) connect();
    if (link_ == Link::Connecting && now - connectStarted_ > kConnectTimeout) lose("连接超时");
    if (link_ == Link::Up && now >= nextStats_) publishStats();
    if (link_ == Link::Up && recoveryPending_ && now - upSince_ >= kSteady) tellRecovered();
    sendQueued();
    markDelivered();
    auto until = now + kLongestWait;
    if (!client_) until = std::min(until, nextAttempt_);
    if (link_ == Link::Up) until = std::min(until, nextStats_);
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
  pollfd descriptors[2] = {{wake_.handle(), POLLIN, 0}, {-1, 0, 0}};
  if (client_ && mosquitto_socket(client_) >= 0)
    descriptors[1] = {mosquitto_socket(client_),
                      static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0};
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration{}));
  if (::poll(descriptors, 2, static_cast<int>(wait.count())) > 0) {
    if (descriptors[0].revents & POLLIN) wake_.drain();
    if (descriptors[1].fd >= 0 && descriptors[1].revents) serveClient(descriptors[1].revents);
  }
  if (client_ && !lostBecause_) mosquitto_loop_misc(client_);
}

void Publisher::serveClient(short events) {
  int code = MOSQ_ERR_SUCCESS;
  if (events & (POLLIN | POLLERR | POLLHUP)) code = mosquitto_loop_read(client_, 1);
  if (code == MOSQ_ERR_SUCCESS && client_ && (events & POLLOUT)) code = mosquitto_loop_write(client_, 1);
  if (code != MOSQ_ERR_SUCCESS && code != MOSQ_ERR_CONN_PENDING && !lostBecause_) lostBecause_ = reasonOf(code);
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
                         writeFailureText(status.refusal, outbox_.storePath().filename().string()) + "），数据暂存内存。",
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
  return outboxError_ ? std::string() : std::to_string(outbox_.status().waiting) + " 条数据等待发送。";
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

void Publisher::markDelivered() {
  if (outboxError_) return;
  const std::uint64_t delivered = deliveredUpTo();
  if (delivered > markedDelivered_) outbox_.acknowledged(delivered);
  const auto now = Clock::now();
  if (delivered <= markedDelivered_ || (now < nextMark_ && !stopping_)) return;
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
  if (!client_) return lose(systemError(errno));
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A scan follows its points at once; without this it waits for the broker's delayed acknowledgement.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(kInFlight));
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
  if (code == MOSQ_ERR_SUCCESS)
    code = mosquitto_connect_async(client_, options_.host.c_str(), options_.port, kKeepAliveSeconds);
  if (code != MOSQ_ERR_SUCCESS) return lose(reasonOf(code));
  link_ = Link::Connecting;
  connectStarted_ = Clock::now();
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
                   options_.host + ":" + std::to_string(options_.port) + "：" + reason + "。" + waitingText());
}

void Publisher::dropClient() {
  if (client_) mosquitto_destroy(client_);
  client_ = nullptr;
  link_ = Link::Down;
}

void Publisher::leave() {
  outbox_.writeHeld();  // what only memory holds waits on disk for the next start, if the disk takes it
  if (link_ == Link::Up) {
    // A short while to send what waits and have it acknowledged, so that the next start sends less.
    const auto deadline = Clock::now() + kLeaveTimeout;
    for (sendQueued(); !inFlight_.empty() && client_ && !lostBecause_ && Clock::now() < deadline; sendQueued())
      waitForWork(deadline);
    markDelivered();
    if (client_ && !lostBecause_ && publish(options_.topics.status(), "offline", 1, true)) {
      mosquitto_disconnect(client_);
      while (client_ && link_ == Link::Up && !lostBecause_ && Clock::now() < deadline) waitForWork(deadline);
    }
  }
  markDelivered();
  dropClient();
}

std::string Publisher::reasonOf(int code) const {
  if (code == MOSQ_ERR_ERRNO) return systemError(errno);
  if ((code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE) && !lastLogError_.empty()) return "TLS：" + lastLogError_;
  if (!lastLogError_.empty()) return libraryError(code) + "（" + lastLogError_ + "）";
  return libraryError(code);
}

void Publisher::onConnect(mosquitto*, void* self, int code) {
  // The library holds its own locks here: what follows a connection is done once it has returned.
  auto& publisher = *static_cast<Publisher*>(self);
  if (code == 0) {
    publisher.connected_ = true;
  } else {
    publisher.lostBecause_ = std::string("服务器拒绝连接：") + mosquitto_connack_string(code);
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
  const auto found = publisher.inFlight_.find(id);
  if (found == publisher.inFlight_.end()) return;
  publisher.inFlightSequences_.erase(found->second);
  publisher.inFlight_.erase(found);
}

void Publisher::onLog(mosquitto*, void* self, int level, const char* text) {
  if (level & MOSQ_LOG_ERR) static_cast<Publisher*>(self)->lastLogError_ = text;
}

std::unique_ptr<Publisher> publisherFor(const PublishingSettingsValues& settings, AcquisitionHost& host,
                                        Publisher::Statistics statistics) {
  if (!settings.enabled()) return nullptr;
  std::string why;
  auto options = publisherOptions(settings, why);
  if (!options) {
    host.showNotice(NoticeSubject::Publishing, "", "数据发布未启动。", why);
    return nullptr;
  }
  return std::make_unique<Publisher>(std::move(*options), host, std::move(statistics));
}

Publisher::Statistics countersOf(const AcquisitionState& state) {
  return [&state] {
    return std::pair{state.statistics.snapshot(), static_cast<int>(state.config.snapshot()->lastAddress)};
  };
}

}  // namespace velmora
