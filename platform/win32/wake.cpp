#include "platform/wake.h"

#include "platform/win32/win32_error.h"

namespace velmora {

// Manual reset: the event stays signalled, however often it is signalled, until the waiter drains it.
Wake::Wake() : event_(win32::nativeOf(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
  if (event_.get() == 0) {
    static_cast<void>(event_.close());
    throw std::system_error(lastError(), "CreateEvent");
  }
}

void Wake::signal() noexcept { SetEvent(win32::handleOf(event_)); }

void Wake::drain() noexcept { ResetEvent(win32::handleOf(event_)); }

bool Wake::waitFor(std::chrono::milliseconds timeout) const {
  // A wait that failed counts as a wake-up: the caller looks again rather than take it for the timeout.
  return WaitForSingleObject(win32::handleOf(event_), static_cast<DWORD>(timeout.count())) != WAIT_TIMEOUT;
}

}  // namespace velmora
