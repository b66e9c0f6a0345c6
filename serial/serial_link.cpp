#include "serial/serial_link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace velmora {
namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr int kWriteTimeoutMs = 250;

timespec timeLeftUntil(SerialLink::Clock::time_point until) {
  const auto left = std::max(until - SerialLink::Clock::now(), SerialLink::Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return {static_cast<std::time_t>(seconds.count()),
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
}

}  // namespace

// An open line. The descriptor is closed, with the line's own settings put back, when the last
// user lets go of it, so a write in progress never finds its descriptor closed under it.
struct SerialLink::Device {
  FileHandle file;
  tty::Snapshot original;
  // A hung-up line stays readable, with an error and a hang-up, for good; once what was left on it
  // has been read, it is gone. The line's thread only.
  bool hungUp = false;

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
    devicePath_ = *path;
    ++generation_;
    port_ = port;
    state_ = State::Open;
  }
  wake_.signal();  // a thread waiting without a line watches this one from now on
  return {};
}

void SerialLink::close() {
  std::shared_ptr<Device> line;
  {
    std::lock_guard lock(deviceMutex_);
    line = std::move(device_);
    appliedState_.reset();
    ++generation_;
    port_ = 0;
    state_ = State::Closed;
  }
  if (!line) return;
  wake_.signal();
  std::unique_lock lock(deviceMutex_);
  waitReleased_.wait(lock, [&] { return watched_ != line.get(); });
  lock.unlock();
  line.reset();  // the last user: the descriptor closes here, not later on the line's thread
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

SerialLink::Woke SerialLink::wait(std::optional<Clock::time_point> deadline, bool listen) {
  for (;;) {
    if (state_ == State::Lost && Clock::now() >= nextRetry_) {
      if (tryReopen()) return Woke::Restored;
      nextRetry_ = Clock::now() + kRetryInterval;
    }
    std::optional<Clock::time_point> until = deadline;
    if (state_ == State::Lost) until = until ? std::min(*until, nextRetry_) : nextRetry_;
    bool lineReady = false;
    bool signalled = false;
    {
      const std::shared_ptr<Device> line = listen ? holdForWait() : nullptr;
      signalled = pollOnce(line, until, lineReady);
    }
    if (listen) releaseFromWait();
    if (signalled) {
      wake_.drain();
      return Woke::Signal;
    }
    if (lineReady) return Woke::Readable;
    if (deadline && Clock::now() >= *deadline) return Woke::Deadline;
  }
}

std::shared_ptr<SerialLink::Device> SerialLink::holdForWait() {
  std::lock_guard lock(deviceMutex_);
  watched_ = device_.get();
  return device_;
}

void SerialLink::releaseFromWait() {
  {
    std::lock_guard lock(deviceMutex_);
    watched_ = nullptr;
  }
  waitReleased_.notify_all();
}

// One wait of the system's: true when woken by another thread. A line that hung up counts as
// readable, so that its reader takes what was left and then finds it gone.
bool SerialLink::pollOnce(const std::shared_ptr<Device>& line, std::optional<Clock::time_point> until,
                          bool& lineReady) {
  pollfd fds[2] = {{wake_.handle(), POLLIN, 0}, {line ? line->file.get() : -1, POLLIN, 0}};
  const timespec left = until ? timeLeftUntil(*until) : timespec{};
  if (::ppoll(fds, line ? 2 : 1, until ? &left : nullptr, nullptr) < 0) return false;
  lineReady = fds[1].revents != 0;
  if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) line->hungUp = true;
  return fds[0].revents != 0;
}

std::size_t SerialLink::read(std::uint8_t* buffer, std::size_t capacity) {
  const auto line = device();
  if (!line) return 0;
  for (;;) {
    const ssize_t n = ::read(line->file.get(), buffer, capacity);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !line->hungUp) return 0;
    // 0, an error, or nothing left on a line that hung up: it is gone.
    lose(line);
    return 0;
  }
}

std::size_t SerialLink::write(const std::uint8_t* bytes, std::size_t count) {
  const auto line = device();
  if (!line) return 0;
  std::size_t written = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  while (written < count) {
    const ssize_t n = ::write(line->file.get(), bytes + written, count - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

void SerialLink::lose(const std::shared_ptr<Device>& line) {
  {
    std::lock_guard lock(deviceMutex_);
    // Closed or replaced meanwhile: not this link's line any more.
    if (device_ != line) return;
    device_.reset();
    state_ = State::Lost;
  }
  nextRetry_ = Clock::now() + kRetryInterval;
  tell(Event::Lost);
}

bool SerialLink::tryReopen() {
  std::filesystem::path path;
  unsigned generation = 0;
  {
    std::lock_guard lock(deviceMutex_);
    path = devicePath_;
    generation = generation_;
  }
  std::error_code error;
  auto line = Device::open(path, error);
  if (!line) return false;
  {
    std::lock_guard lock(deviceMutex_);
    // Closed or opened anew meanwhile: that decides, not this retry.
    if (generation != generation_ || state_ != State::Lost) return false;
    // A line back at the wrong rate or parity would only be heard as garbage: not back yet.
    if (appliedState_ && tty::applyLineState(line->file.get(), *appliedState_)) return false;
    device_ = std::move(line);
    state_ = State::Open;
  }
  tell(Event::Restored);
  return true;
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
