#include "serial/serial_link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora {
namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr int kWriteTimeoutMs = 250;

}  // namespace

// An open line. The descriptor is closed, with the line's own settings put back, when the last
// user lets go of it, so a write in progress never finds its descriptor closed under it.
struct SerialLink::Device {
  FileHandle file;
  tty::Snapshot original;

  ~Device() {
    tty::discard(file.get());
    tty::restore(file.get(), original);
    tty::releaseExclusive(file.get());
  }

  static std::shared_ptr<Device> open(const std::filesystem::path& path, std::error_code& error) {
    OpenedLine line = openLineExclusive(path);
    error = line.error;
    if (!line.file.isOpen()) return nullptr;
    tty::Snapshot original{};
    if ((error = tty::save(line.file.get(), original))) {
      tty::releaseExclusive(line.file.get());
      return nullptr;
    }
    auto device = std::shared_ptr<Device>(new Device{std::move(line.file), original});
    if ((error = tty::makeRaw(device->file.get()))) return nullptr;
    tty::discard(device->file.get());
    return device;
  }
};

SerialLink::SerialLink(ComPorts ports) : ports_(std::move(ports)) {}

SerialLink::~SerialLink() { close(); }

void SerialLink::setReceiveHandler(ReceiveHandler handler) {
  std::lock_guard lock(deviceMutex_);
  receiveHandler_ = std::move(handler);
}

void SerialLink::setEventHandler(EventHandler handler) {
  std::lock_guard lock(deviceMutex_);
  eventHandler_ = std::move(handler);
}

std::error_code SerialLink::open(int port) {
  close();
  const auto path = ports_.resolve(port);
  if (!path) return std::make_error_code(std::errc::no_such_device);
  std::error_code error;
  auto line = Device::open(*path, error);
  if (!line) return error;
  {
    std::lock_guard lock(deviceMutex_);
    device_ = std::move(line);
    appliedState_.reset();
  }
  port_ = port;
  devicePath_ = *path;
  state_ = State::Open;
  monitor_ = std::thread([this] { monitor(); });
  return {};
}

void SerialLink::close() {
  if (monitor_.joinable()) {
    stopping_ = true;
    wake_.signal();
    monitor_.join();
    wake_.drain();
    stopping_ = false;
  }
  std::shared_ptr<Device> line;
  {
    std::lock_guard lock(deviceMutex_);
    line = std::move(device_);
    appliedState_.reset();
  }
  line.reset();
  std::lock_guard lock(receiveMutex_);
  received_.clear();
  port_ = 0;
  state_ = State::Closed;
}

std::error_code SerialLink::setLineState(const tty::LineState& state) {
  const auto line = device();
  if (!line) return std::make_error_code(std::errc::bad_file_descriptor);
  if (const auto error = tty::applyLineState(line->file.get(), state)) return error;
  std::lock_guard lock(deviceMutex_);
  appliedState_ = state;
  return {};
}

std::optional<tty::LineState> SerialLink::lineState() const {
  const auto line = device();
  if (!line) return std::nullopt;
  return tty::readLineState(line->file.get());
}

std::size_t SerialLink::read(std::uint8_t* buffer, std::size_t capacity) {
  std::lock_guard lock(receiveMutex_);
  const std::size_t count = std::min(capacity, received_.size());
  std::copy_n(received_.begin(), count, buffer);
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(count));
  return count;
}

std::size_t SerialLink::bytesBuffered() const {
  std::lock_guard lock(receiveMutex_);
  return received_.size();
}

std::size_t SerialLink::write(const std::uint8_t* bytes, std::size_t count) {
  const auto line = device();
  if (!line) return 0;
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  while (written < count) {
    const ssize_t n = ::write(line->file.get(), bytes + written, count - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd out{line->file.get(), POLLOUT, 0};
    if (::poll(&out, 1, static_cast<int>(left.count())) <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
  }
  return written;
}

std::shared_ptr<SerialLink::Device> SerialLink::device() const {
  std::lock_guard lock(deviceMutex_);
  return device_;
}

void SerialLink::monitor() {
  while (!stopping_) {
    if (const auto line = device()) {
      if (serveLine(line)) continue;
      {
        std::lock_guard lock(deviceMutex_);
        device_.reset();
      }
      state_ = State::Lost;
      tell(Event::Lost);
    } else if (waitForRetry()) {
      tryReopen();
    }
  }
}

// Hands over what arrives until the link is closed (true) or the line is gone (false).
bool SerialLink::serveLine(const std::shared_ptr<Device>& line) {
  std::uint8_t buffer[4096];
  while (!stopping_) {
    pollfd fds[2] = {{line->file.get(), POLLIN, 0}, {wake_.handle(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return true;
    // A hung-up line reports readable, writable, error and hang-up all at once, forever: read what
    // is left, then stop waiting on it.
    bool gone = (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    std::size_t batch = 0;
    while (batch < sizeof buffer) {
      const ssize_t n = ::read(line->file.get(), buffer + batch, sizeof buffer - batch);
      if (n > 0) {
        batch += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) gone = true;
      break;
    }
    if (batch > 0) deliver(buffer, batch);
    if (gone) return false;
  }
  return true;
}

// Sleeps until the next retry is due (true) or the link is being closed (false).
bool SerialLink::waitForRetry() { return !wake_.waitFor(kRetryInterval) && !stopping_; }

void SerialLink::tryReopen() {
  std::error_code error;
  auto line = Device::open(devicePath_, error);
  if (!line) return;
  {
    std::lock_guard lock(deviceMutex_);
    // A line back at the wrong rate or parity would only be heard as garbage: not back yet.
    if (appliedState_ && tty::applyLineState(line->file.get(), *appliedState_)) return;
    device_ = std::move(line);
  }
  state_ = State::Open;
  tell(Event::Restored);
}

void SerialLink::deliver(const std::uint8_t* bytes, std::size_t count) {
  {
    std::lock_guard lock(receiveMutex_);
    received_.insert(received_.end(), bytes, bytes + count);
    // Nobody is reading: keep the newest bytes, which are the ones a reply can still be made of.
    if (received_.size() > kReceiveCapacity)
      received_.erase(received_.begin(),
                      received_.begin() + static_cast<std::ptrdiff_t>(received_.size() - kReceiveCapacity));
  }
  ReceiveHandler handler;
  {
    std::lock_guard lock(deviceMutex_);
    handler = receiveHandler_;
  }
  if (handler) handler(port_.load());
}

void SerialLink::tell(Event event) {
  EventHandler handler;
  {
    std::lock_guard lock(deviceMutex_);
    handler = eventHandler_;
  }
  if (handler) handler(event, port_.load());
}

}  // namespace velmora
