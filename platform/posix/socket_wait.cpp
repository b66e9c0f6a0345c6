/*
 * Polls a wake and, where there is one, a socket in a single call, and turns the bits returned
 * into flags. Nothing is kept from one wait to the next, so forget() has nothing to do.
 */
#include "platform/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>

namespace velmora {

SocketWaiter::SocketWaiter() = default;

SocketEvents SocketWaiter::wait(const Wake& wake, int socket, bool wantWrite, std::chrono::milliseconds timeout) {
  pollfd descriptors[2] = {{wake.handle(), POLLIN, 0}, {socket, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
  SocketEvents events;
  // A timeout, an interrupting signal and a failed poll all come back alike, with no flag set.
  if (::poll(descriptors, socket >= 0 ? 2 : 1, static_cast<int>(timeout.count())) <= 0) return events;
  events.woken = descriptors[0].revents & POLLIN;
  if (socket < 0) return events;
  const short seen = descriptors[1].revents;
  events.readable = seen & (POLLIN | POLLERR | POLLHUP);
  events.writable = seen & POLLOUT;
  events.ended = seen & (POLLERR | POLLHUP);
  return events;
}

std::error_code SocketWaiter::takeError(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so a second call finds none.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = 0;
  return socketError(error);
}

void SocketWaiter::forget() noexcept {}

std::error_code socketError(int number) { return systemError(number); }

}  // namespace velmora
