#pragma once

#include <optional>
#include <string>

#include "platform/file_handle.h"

namespace velmora {

// The system's requests that the program stop: SIGTERM and SIGINT here; Ctrl+C, Ctrl+Break and the
// console closing on Windows. They are taken by one loop that waits on handle(), never by interrupting
// whichever thread happens to be writing, so that no row of a file is left half-written.
//
// One per program, made in main's thread before any other thread starts: here it blocks the two
// signals in that thread, and every thread started later inherits the mask.
class StopRequests {
 public:
  // Throws std::system_error where the system refuses (out of descriptors or events).
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Readable, or signalled, once a request has come: to wait on beside other handles.
  NativeHandle handle() const { return event_.get(); }

  // The waiting thread, once woken: the request's name ("SIGTERM", "Ctrl+C"), nothing if none came.
  std::optional<std::string> take();

 private:
  FileHandle event_;
};

// Waits until one of `handles` is readable (signalled on Windows) and says which, the first of them
// where several are; waits again when a signal interrupts the wait.
std::size_t waitForAny(std::initializer_list<NativeHandle> handles);

}  // namespace velmora
