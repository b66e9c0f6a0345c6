#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "support/unix_program.h"
#else
#include "support/child_process.h"
#endif
#include "support/temp_dir.h"

namespace velmora::testing {

struct BrokerTls {
  std::filesystem::path caFile;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

#ifndef _WIN32  // the Windows build has no TLS
// Runs openssl with its chatter on stderr kept out of the test's output, shown only if it fails.
inline void runOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "openssl"};
  command.insert(command.end(), args.begin(), args.end());
  const auto [succeeded, output] = commandOutput(command);
  if (!succeeded) throw std::runtime_error("openssl " + args.front() + " failed:\n" + output);
}

// A CA that signed a certificate for the broker on `serverNames` (localhost / 127.0.0.1 unless
// told), and a second CA that has nothing to do with it, for clients that must be refused. EC keys:
// quick to make.
struct TestCertificates {
  explicit TestCertificates(const std::filesystem::path& folder,
                            const std::string& serverNames = "DNS:localhost,IP:127.0.0.1")
      : caCert(folder / "ca.crt"),
        caKey(folder / "ca.key"),
        serverCert(folder / "server.crt"),
        serverKey(folder / "server.key"),
        otherCaCert(folder / "other-ca.crt") {
    std::filesystem::create_directories(folder);
    makeCa(caKey, caCert, "Velmora test CA");
    makeCa(folder / "other-ca.key", otherCaCert, "Unrelated test CA");
    makeServerCertificate(folder, serverNames);
  }

  BrokerTls brokerTls() const { return {caCert, serverCert, serverKey}; }

  std::filesystem::path caCert;
  std::filesystem::path caKey;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
  std::filesystem::path otherCaCert;

 private:
  static std::vector<std::string> newEcKey(const std::filesystem::path& key) {
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string()};
  }

  static void makeCa(const std::filesystem::path& key, const std::filesystem::path& cert, const std::string& name) {
    std::vector<std::string> args = {"req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-out", cert.string()};
    const auto keyArgs = newEcKey(key);
    args.insert(args.end(), keyArgs.begin(), keyArgs.end());
    runOpenssl(args);
  }

  void makeServerCertificate(const std::filesystem::path& folder, const std::string& serverNames) const {
    const auto request = folder / "server.csr";
    const auto extensions = folder / "server.ext";
    std::vector<std::string> args = {"req", "-new", "-subj", "/CN=localhost", "-out", request.string()};
    const auto keyArgs = newEcKey(serverKey);
    args.insert(args.end(), keyArgs.begin(), keyArgs.end());
    runOpenssl(args);
    writeFile(extensions, "subjectAltName=" + serverNames + "\nbasicConstraints=CA:FALSE\n");
    runOpenssl({"x509", "-req", "-in", request.string(), "-CA", caCert.string(), "-CAkey", caKey.string(),
                "-set_serial", "2", "-days", "2", "-extfile", extensions.string(), "-out", serverCert.string()});
  }
};

#endif

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

#ifdef _WIN32
using TestSocket = SOCKET;
inline constexpr int kBothWays = SD_BOTH;
inline void closeSocket(TestSocket socket) { ::closesocket(socket); }
inline TestSocket tcpSocket() {
  [[maybe_unused]] static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ::socket(AF_INET, SOCK_STREAM, 0);
}
#else
using TestSocket = int;
inline constexpr int kBothWays = SHUT_RDWR;
inline void closeSocket(TestSocket socket) { ::close(socket); }
inline TestSocket tcpSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
#endif

// A port nobody listens on now: the system's pick for port 0, released again.
inline int freeLoopbackPort() {
  const TestSocket socket = tcpSocket();
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  closeSocket(socket);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

inline bool acceptsConnections(int port) {
  const TestSocket socket = tcpSocket();
  const sockaddr_in address = loopbackAddress(port);
  const bool accepted = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  closeSocket(socket);
  return accepted;
}

// A TCP server on 127.0.0.1 that is no MQTT broker (a web server on the wrong port): it takes what
// each client sends first and answers with an HTTP error page, then waits for the client to leave as
// a web server keeps a connection; or it answers with the status line alone and closes at once.
enum class AfterAnswer { WaitForClient, Close };

class ForeignListener {
 public:
  explicit ForeignListener(AfterAnswer after) : after_(after), socket_(tcpSocket()) {
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 8) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no listener on loopback");
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down ends an accept that waits on it, on either system.
  ~ForeignListener() {
    stopping_ = true;
    ::shutdown(socket_, kBothWays);
    closeSocket(socket_);
    server_.join();
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    constexpr std::string_view kAnswer =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 50\r\n\r\n"
        "<html><body><h1>400 Bad Request</h1></body></html>";
    while (!stopping_) {
      const TestSocket client = ::accept(socket_, nullptr, nullptr);
      if (stopping_ || client == static_cast<TestSocket>(-1)) break;
      char request[512];
      ::recv(client, request, sizeof request, 0);
      const std::string_view answer =
          after_ == AfterAnswer::WaitForClient ? kAnswer : kAnswer.substr(0, kAnswer.find('\n') + 1);
      ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
      if (after_ == AfterAnswer::WaitForClient)
        while (::recv(client, request, sizeof request, 0) > 0) {
        }
      closeSocket(client);
    }
  }

  AfterAnswer after_;
  TestSocket socket_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

// mosquitto in a shell that sends what it says before its log is open (a bad config, a port taken)
// to the log as well.
#ifdef _WIN32
// The broker is the Linux program beside Wine; its files are named to it by their Unix paths.
inline std::string brokerPath(const std::filesystem::path& path) { return unixPathOf(path); }

class BrokerProcess {
 public:
  BrokerProcess(const std::filesystem::path& config, const std::filesystem::path& log)
      : program_("/usr/sbin/mosquitto -c \"$0\" 2>>\"$1\"", {brokerPath(config), brokerPath(log)},
                 config.parent_path() / "mosquitto.pid") {}
  bool hasEnded() const { return program_.hasEnded(); }
  void end() { program_.end(); }

 private:
  UnixProgram program_;
};
#else
inline std::string brokerPath(const std::filesystem::path& path) { return path.string(); }

class BrokerProcess {
 public:
  BrokerProcess(const std::filesystem::path& config, const std::filesystem::path& log)
      : process_({"sh", "-c", "exec /usr/sbin/mosquitto -c \"$0\" 2>>\"$1\"", config.string(), log.string()}) {}
  bool hasEnded() { return process_.exitStatus().has_value(); }
  // As a service manager would: it writes its persistence on the way out.
  void end() {
    process_.signal(SIGTERM);
    if (!process_.endsWithin(std::chrono::seconds(10))) process_.signal(SIGKILL);
  }

 private:
  ChildProcess process_;
};
#endif

// What the broker writes to its log: every message, for a test to show what went wrong, or only its
// notices, as a broker in production would, for a benchmark that moves many messages.
enum class BrokerLog { EveryMessage, Notices };

// Who may connect: anyone, or nobody (every CONNECT is refused as not authorised).
enum class BrokerAccess { Anonymous, NoneAllowed };

// A mosquitto of the test's own on 127.0.0.1, its config, log and persistence in `folder`.
// Persistent sessions and their queued messages survive stop() and start(), which keep the port.
class MqttBroker {
 public:
  explicit MqttBroker(std::filesystem::path folder, std::optional<BrokerTls> tls = std::nullopt,
                      BrokerLog log = BrokerLog::EveryMessage, BrokerAccess access = BrokerAccess::Anonymous)
      : folder_(std::move(folder)), port_(freeLoopbackPort()) {
    std::filesystem::create_directories(folder_ / "persistence");
    writeFile(configFile(), config(tls, log, access));
    start();
  }
  ~MqttBroker() { stop(); }
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  int port() const { return port_; }
  std::filesystem::path logFile() const { return folder_ / "mosquitto.log"; }

  // Starts it and waits until it takes connections. A port just left may still be held for a
  // moment, so a broker that ends at once is started again until the deadline.
  void start() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto logStart = logSize();
      process_.emplace(configFile(), logFile());
      if (runsUntilListening(logStart, deadline)) return;
      process_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    process_.reset();
    throw std::runtime_error("mosquitto did not take connections on port " + std::to_string(port_) +
                             "; its log ends:\n" + logTail());
  }

  // Ends it as a service manager would; it writes its persistence on the way out.
  void stop() {
    if (!process_) return;
    process_->end();
    process_.reset();
  }

  std::string logTail(std::size_t lineCount = 20) const {
    std::istringstream log(readFile(logFile()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    const std::size_t first = lines.size() > lineCount ? lines.size() - lineCount : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) tail += lines[i] + "\n";
    return tail;
  }

 private:
  std::filesystem::path configFile() const { return folder_ / "mosquitto.conf"; }

  std::size_t logSize() const { return readFile(logFile()).size(); }

  // Its listener opens before the TLS files are read, so only its word that it runs is trusted.
  bool saysItRuns(std::size_t logStart) const {
    return readFile(logFile()).find(" running\n", logStart) != std::string::npos;
  }

  bool runsUntilListening(std::size_t logStart, std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_->hasEnded()) return false;
      if (saysItRuns(logStart) && acceptsConnections(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string config(const std::optional<BrokerTls>& tls, BrokerLog log, BrokerAccess access) const {
    std::ostringstream text;
    // Started as root it would become the mosquitto user, who cannot enter the test's private
    // folder; for anyone else the option means nothing.
    text << "user root\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous " << (access == BrokerAccess::Anonymous ? "true" : "false") << "\n"
         << "set_tcp_nodelay true\n"
         << "persistence true\n"
         << "persistence_location " << brokerPath(folder_ / "persistence") << "/\n"
         << "max_queued_messages 0\n"
         << "log_dest file " << brokerPath(logFile()) << "\n"
         << (log == BrokerLog::EveryMessage ? "log_type all\n"
                                            : "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n")
         << "log_timestamp_format %H:%M:%S\n";
    if (tls)
      text << "cafile " << tls->caFile.string() << "\n"
           << "certfile " << tls->certFile.string() << "\n"
           << "keyfile " << tls->keyFile.string() << "\n";
    return text.str();
  }

  std::filesystem::path folder_;
  int port_;
  std::optional<BrokerProcess> process_;
};

}  // namespace velmora::testing
