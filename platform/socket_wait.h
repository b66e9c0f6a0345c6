#pragma once

#include <chrono>
#include <system_error>

#include "platform/file_handle.h"
#include "platform/wake.h"

namespace velmora {

// What one wait on a wake and a client's TCP socket saw.
struct SocketEvents {
  bool woken = false;     // the wake was signalled: the caller drains it
  bool readable = false;  // data to read, or the peer's end of the connection
  bool writable = false;  // only when asked for
  bool ended = false;     // the connection failed or was dropped: its error from takeError()
};

// Waits on a wake and on the socket of a connection that a client library opens and closes by itself
// (its socket number, below 0 while there is none). On Windows an event of the waiter's own stands
// for the socket, tied to each new socket as it appears.
// Threads: one, the thread that owns the client; the wake is signalled from any.
class SocketWaiter {
 public:
  // Throws std::system_error where the system gives no event (out of memory or handles).
  SocketWaiter();

  // Until the wake is signalled (the caller drains it), the socket has something to report, or
  // `timeout` passed. Readiness to write only with `wantWrite`: the client has bytes waiting to go.
  SocketEvents wait(const Wake& wake, int socket, bool wantWrite, std::chrono::milliseconds timeout);

  // The error that ended the socket's connection, taken off it; none when it holds none.
  std::error_code takeError(int socket);

  // The client has closed its socket: a new one with the same number is a new socket.
  void forget() noexcept;

 private:
#ifdef _WIN32
  FileHandle event_;
  int watched_ = -1;   // the socket the event stands for
  int endedWith_ = 0;  // the error the system reported with the connection's end, until taken
#endif
};

// The error behind a failed socket call, from the number the system gave for it: errno, or on
// Windows WSAGetLastError()'s number, which the client library leaves in errno.
std::error_code socketError(int number);

}  // namespace velmora
