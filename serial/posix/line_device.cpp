/*
 * Runs one terminal line over its descriptor for the link. Opening takes the line exclusively,
 * saves its settings and then makes it raw; once the object exists, its destructor puts the
 * settings back, also when making it raw fails. The line's thread blocks in waitOn and then reads
 * without waiting. The two share hungUp_, which the wait sets and the read consults to tell an
 * idle line from one that is gone.
 */
#include "serial/line_device.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "serial/com_ports.h"
#include "serial/posix/tty.h"

namespace velmora {
namespace {

// A deadline already past gives zero, since ppoll refuses a negative time. With 1.25 s left the
// result is 1 s and 250000000 ns.
timespec timeLeftUntil(LineDevice::Clock::time_point until) {
  const auto left = std::max(until - LineDevice::Clock::now(), LineDevice::Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return {static_cast<std::time_t>(seconds.count()),
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
}

class TerminalLine final : public LineDevice {
 public:
  TerminalLine(FileHandle file, const tty::Snapshot& original) : file_(std::move(file)), original_(original) {}
  ~TerminalLine() override {
    // What still waits is dropped before the old settings return, and the exclusive mode is lifted
    // while the descriptor is still open: file_ closes it only after this body.
    tty::discard(file_.get());
    tty::restore(file_.get(), original_);
    tty::releaseExclusive(file_.get());
  }

  int descriptor() const { return file_.get(); }
  // A hung-up line stays readable, with an error and a hang-up, for good; once what was left on it
  // has been read, it is gone.
  void noteHangUp() { hungUp_ = true; }

  std::error_code apply(const tty::LineState& state) override { return tty::applyLineState(file_.get(), state); }
  std::optional<tty::LineState> state() const override { return tty::readLineState(file_.get()); }

  std::optional<std::size_t> read(std::uint8_t* buffer, std::size_t capacity) override {
    for (;;) {
      const ssize_t n = ::read(file_.get(), buffer, capacity);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !hungUp_) return 0;
      // 0, an error, or nothing left on a line that hung up: it is gone.
      return std::nullopt;
    }
  }

  std::size_t write(const std::uint8_t* bytes, std::size_t count, std::chrono::milliseconds patience) override {
    std::size_t written = 0;
    // One deadline covers the whole call, so partial writes do not extend it: if 40 of 100 bytes
    // go out at once, the other 60 have only what remains of `patience`.
    const auto deadline = Clock::now() + patience;
    while (written < count) {
      const ssize_t n = ::write(file_.get(), bytes + written, count - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Less than a whole millisecond left is cut to 0 and ends the attempt; the caller sees a
      // short count.
      if (left.count() <= 0) break;
      pollfd out{file_.get(), POLLOUT, 0};
      if (::poll(&out, 1, static_cast<int>(left.count())) <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)))
        break;
    }
    return written;
  }

 private:
  FileHandle file_;
  tty::Snapshot original_;
  bool hungUp_ = false;
};

}  // namespace

std::unique_ptr<LineDevice> LineDevice::open(const std::filesystem::path& device, std::error_code& error) {
  OpenedLine line = openLineExclusive(device);
  error = line.error;
  if (!line.file.isOpen()) return nullptr;
  tty::Snapshot original{};
  // No TerminalLine exists yet to do it, so the exclusive mode is lifted by hand here.
  if ((error = tty::save(line.file.get(), original))) {
    tty::releaseExclusive(line.file.get());
    return nullptr;
  }
  auto opened = std::make_unique<TerminalLine>(std::move(line.file), original);
  if ((error = tty::makeRaw(opened->descriptor()))) return nullptr;
  // Bytes that arrived under the old settings must not reach the first read.
  tty::discard(opened->descriptor());
  return opened;
}

// A line that hung up counts as readable, so that its reader takes what was left and then finds it gone.
LineDevice::Waited waitOn(const Wake& wake, LineDevice* line, std::optional<LineDevice::Clock::time_point> until) {
  auto* terminal = static_cast<TerminalLine*>(line);
  // Without a line the second entry is left out of ppoll's count, so its revents stays 0 and
  // `terminal` is not touched below.
  pollfd fds[2] = {{wake.handle(), POLLIN, 0}, {terminal ? terminal->descriptor() : -1, POLLIN, 0}};
  const timespec left = until ? timeLeftUntil(*until) : timespec{};
  // A failed or interrupted wait reports neither flag, so the caller must check its own deadline
  // and wait again.
  if (::ppoll(fds, terminal ? 2 : 1, until ? &left : nullptr, nullptr) < 0) return {};
  if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) terminal->noteHangUp();
  return {.signalled = fds[0].revents != 0, .readable = fds[1].revents != 0};
}

}  // namespace velmora
