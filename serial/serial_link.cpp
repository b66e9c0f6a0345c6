/*
 * Keeps one serial line open for its users and brings it back after a loss. A read that finds the
 * line gone marks the link Lost; from then on wait retries the same path, so recovery needs a
 * thread that keeps calling wait. Users take a shared_ptr copy of the device under deviceMutex_
 * and do their input and output outside the lock. generation_ changes with each open and close,
 * which tells a retry that it has been overtaken.
 */
#include "serial/serial_link.h"

#include "serial/line_device.h"

namespace velmora {
namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr auto kWritePatience = std::chrono::milliseconds(250);

}  // namespace

SerialLink::SerialLink(ComPorts ports) : ports_(std::move(ports)) {}

SerialLink::~SerialLink() { close(); }

void SerialLink::setEventHandler(EventHandler handler) {
  std::lock_guard lock(deviceMutex_);
  eventHandler_ = std::move(handler);
}

std::error_code SerialLink::open(int port) {
  // Closing first gives up this link's own lock on the line; opening the same port again would
  // otherwise find it busy.
  close();
  const auto path = ports_.resolve(port);
  if (!path) return std::make_error_code(std::errc::no_such_device);
  std::error_code error;
  std::shared_ptr<Device> line = LineDevice::open(*path, error);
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
  // The line's thread may be blocked on this descriptor. The signal ends its wait, and waiting for
  // watched_ to change keeps the descriptor from closing beneath it.
  wake_.signal();
  std::unique_lock lock(deviceMutex_);
  waitReleased_.wait(lock, [&] { return watched_ != line.get(); });
  lock.unlock();
  line.reset();  // the last user: the descriptor closes here, not later on the line's thread
}

std::error_code SerialLink::setLineState(const tty::LineState& state) {
  const auto line = device();
  if (!line) return std::make_error_code(std::errc::bad_file_descriptor);
  if (const auto error = line->apply(state)) return error;
  std::lock_guard lock(deviceMutex_);
  // Remembered only once the line has taken it, for tryReopen to apply to the line that comes
  // back.
  appliedState_ = state;
  return {};
}

std::optional<tty::LineState> SerialLink::lineState() const {
  const auto line = device();
  if (!line) return std::nullopt;
  return line->state();
}

SerialLink::Woke SerialLink::wait(std::optional<Clock::time_point> deadline, bool listen) {
  for (;;) {
    if (state_ == State::Lost && Clock::now() >= nextRetry_) {
      if (tryReopen()) return Woke::Restored;
      nextRetry_ = Clock::now() + kRetryInterval;
    }
    std::optional<Clock::time_point> until = deadline;
    // A retry can cut the sleep short: with the deadline 5 s away and a retry due in 0.4 s, it
    // sleeps 0.4 s, then loops to try again.
    if (state_ == State::Lost) until = until ? std::min(*until, nextRetry_) : nextRetry_;
    LineDevice::Waited waited;
    {
      // This copy must go before releaseFromWait lets close continue, or the descriptor could
      // outlive close; hence the inner block.
      const std::shared_ptr<Device> line = listen ? holdForWait() : nullptr;
      waited = waitOn(wake_, line.get(), until);
    }
    if (listen) releaseFromWait();
    // A signal goes before bytes: those stay unread, and the next listening wait reports them.
    if (waited.signalled) {
      wake_.drain();
      return Woke::Signal;
    }
    if (waited.readable) return Woke::Readable;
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

std::size_t SerialLink::read(std::uint8_t* buffer, std::size_t capacity) {
  const auto line = device();
  if (!line) return 0;
  const std::optional<std::size_t> got = line->read(buffer, capacity);
  if (!got) lose(line);
  return got.value_or(0);
}

std::size_t SerialLink::write(const std::uint8_t* bytes, std::size_t count) {
  const auto line = device();
  return line ? line->write(bytes, count, kWritePatience) : 0;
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
  // nextRetry_ is used without the lock, so read and wait belong on one thread.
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
  // Opened outside the lock, so that other threads' calls do not wait for the system meanwhile.
  std::shared_ptr<Device> line = LineDevice::open(path, error);
  if (!line) return false;
  {
    std::lock_guard lock(deviceMutex_);
    // Closed or opened anew meanwhile: that decides, not this retry.
    if (generation != generation_ || state_ != State::Lost) return false;
    // A line back at the wrong rate or parity would only be heard as garbage: not back yet.
    if (appliedState_ && line->apply(*appliedState_)) return false;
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
  // Called without the lock, so the handler may use the link itself. The port is read only now,
  // and is 0 if close came in between.
  if (handler) handler(event, port_.load());
}

}  // namespace velmora
