#include "platform/wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace velmora {

Wake::Wake() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_.isOpen()) throw std::system_error(lastError(), "eventfd");
}

// The counter cannot overflow at one per signal, so the write never fails.
void Wake::signal() noexcept {
  const std::uint64_t one = 1;
  static_cast<void>(::write(event_.get(), &one, sizeof one));
}

// Reading takes the whole count at once; nothing to read means nothing was signalled.
void Wake::drain() noexcept {
  std::uint64_t count = 0;
  static_cast<void>(::read(event_.get(), &count, sizeof count));
}

bool Wake::waitFor(std::chrono::milliseconds timeout) const {
  pollfd event{event_.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&event, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A wait that failed counts as a wake-up: the caller looks again rather than take it for the timeout.
    return ready != 0;
  }
}

}  // namespace velmora
