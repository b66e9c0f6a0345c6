/*
 * Turns SIGTERM and SIGINT into something a loop can poll for and read. The constructor blocks
 * both signals and opens a descriptor for them; waitForAny then sleeps on it beside other handles,
 * and take() removes one pending signal per call.
 */
#include "platform/stop_requests.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Blocked in the calling thread, and so in every thread it starts from now on; read from a
// descriptor by the loop instead.
FileHandle blockedSignalsDescriptor() {
  const sigset_t signals = stopSignals();
  // Blocking comes first: a signal arriving before it would still take its default action and end
  // the process, while one arriving after it stays pending for the descriptor.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr))
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  FileHandle descriptor(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!descriptor.isOpen()) throw std::system_error(lastError(), "signalfd");
  return descriptor;
}

}  // namespace

StopRequests::StopRequests() : event_(blockedSignalsDescriptor()) {}

StopRequests::~StopRequests() = default;

std::optional<std::string> StopRequests::take() {
  signalfd_siginfo received{};
  // The descriptor does not block, so with no signal pending the read fails at once.
  if (::read(event_.get(), &received, sizeof received) != sizeof received) return std::nullopt;
  return received.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
}

std::size_t waitForAny(std::initializer_list<NativeHandle> handles) {
  std::vector<pollfd> watched;
  for (const NativeHandle handle : handles) watched.push_back({handle, POLLIN, 0});
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(lastError(), "poll");
    }
    for (std::size_t i = 0; i < watched.size(); ++i)
      if (watched[i].revents != 0) return i;
  }
}

}  // namespace velmora
