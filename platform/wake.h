#pragma once

#include <chrono>

#include "platform/file_handle.h"

namespace velmora {

// Wakes a thread that waits on the wake's handle beside other things (a line, a socket, signals).
// Any thread signals; the waiting thread drains. Signals before a drain make one wake-up.
class Wake {
 public:
  // Throws std::system_error where the system has no event to give (out of descriptors or memory):
  // a thread that cannot be woken can never be stopped either, so there is nothing to go on with.
  Wake();

  // Any thread, also while nobody waits: the next wait then returns at once.
  void signal() noexcept;

  // Readable while signalled (an event object on Windows), to wait on together with other handles.
  NativeHandle handle() const { return event_.get(); }

  // The waiting thread, once woken: unsignalled again.
  void drain() noexcept;

  // The waiting thread: false when `timeout` passed without a signal. Leaves a signal in place.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  FileHandle event_;
};

}  // namespace velmora
