#include "platform/socket_wait.h"

#include <winsock2.h>

#include <utility>

#include "platform/win32/win32_error.h"

namespace velmora {
namespace {

SOCKET socketOf(int socket) { return static_cast<SOCKET>(socket); }

// What a client that wants to write learns from the socket itself, not from the event: the event
// reports room to write only after a send that the socket refused, and the end of a connection
// attempt only if the attempt ends after the event was tied to the socket. The system reports a
// connection that failed among a socket's exceptions, with its reason in SO_ERROR.
void lookAtOnce(int socket, SocketEvents& events, int& endedWith) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socketOf(socket), &writable);
  FD_SET(socketOf(socket), &failed);
  timeval now{0, 0};
  if (select(0, nullptr, &writable, &failed, &now) <= 0) return;
  if (FD_ISSET(socketOf(socket), &failed)) {
    int error = 0;
    int length = sizeof error;
    getsockopt(socketOf(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    endedWith = error;
    events.readable = events.ended = true;
  } else {
    events.writable = FD_ISSET(socketOf(socket), &writable);
  }
}

}  // namespace

SocketWaiter::SocketWaiter() : event_(win32::nativeOf(WSACreateEvent())) {
  if (event_.get() == 0) {
    static_cast<void>(event_.close());
    throw std::system_error(win32::errorOf(WSAGetLastError()), "WSACreateEvent");
  }
}

SocketEvents SocketWaiter::wait(const Wake& wake, int socket, bool wantWrite, std::chrono::milliseconds timeout) {
  SocketEvents events;
  if (socket < 0) {
    forget();
    events.woken = WaitForSingleObject(reinterpret_cast<HANDLE>(wake.handle()), static_cast<DWORD>(timeout.count())) ==
                   WAIT_OBJECT_0;
    return events;
  }
  // Tied once for each socket: tying it again would clear what the system has noted for it so far, a
  // failed connection among it.
  if (socket != watched_) {
    WSAEventSelect(socketOf(socket), win32::handleOf(event_), FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
    watched_ = socket;
  }
  if (wantWrite) lookAtOnce(socket, events, endedWith_);
  if (events.writable || events.ended) timeout = std::chrono::milliseconds::zero();  // the rest is taken along
  const HANDLE handles[2] = {reinterpret_cast<HANDLE>(wake.handle()), win32::handleOf(event_)};
  const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(timeout.count()));
  if (woke == WAIT_TIMEOUT) return events;
  events.woken = woke == WAIT_OBJECT_0;
  WSANETWORKEVENTS seen{};
  if (WSAEnumNetworkEvents(socketOf(socket), win32::handleOf(event_), &seen) != 0) return events;
  const bool failedToConnect = (seen.lNetworkEvents & FD_CONNECT) && seen.iErrorCode[FD_CONNECT_BIT] != 0;
  const bool closed = seen.lNetworkEvents & FD_CLOSE;
  // Added to what the look at the socket found, never in its place.
  events.readable = events.readable || (seen.lNetworkEvents & FD_READ) || closed || failedToConnect;
  events.writable = events.writable || (wantWrite && (seen.lNetworkEvents & (FD_WRITE | FD_CONNECT)));
  events.ended = events.ended || closed || failedToConnect;
  if (failedToConnect) endedWith_ = seen.iErrorCode[FD_CONNECT_BIT];
  if (closed && seen.iErrorCode[FD_CLOSE_BIT] != 0) endedWith_ = seen.iErrorCode[FD_CLOSE_BIT];
  return events;
}

std::error_code SocketWaiter::takeError(int) { return socketError(std::exchange(endedWith_, 0)); }

void SocketWaiter::forget() noexcept {
  watched_ = -1;
  endedWith_ = 0;
}

// Winsock's numbers start at WSABASEERR; below it errno's own.
std::error_code socketError(int number) {
  if (number == 0) return {};
  return number >= WSABASEERR ? systemError(number) : std::error_code(number, std::generic_category());
}

}  // namespace velmora
