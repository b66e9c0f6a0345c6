#include "platform/fatal_errors.h"

#include <cstdio>
#include <exception>

namespace velmora {
namespace {

void tellWhatWasThrown() {
  const std::exception_ptr thrown = std::current_exception();
  if (!thrown) {
    std::fputs("std::terminate called without an exception\n", stderr);
    return;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "terminate called after an uncaught exception: %s\n", error.what());
  } catch (...) {
    std::fputs("terminate called after an uncaught exception of no standard type\n", stderr);
  }
}

}  // namespace

void reportUncaughtExceptionsAsCrashes() {
  std::set_terminate([] {
    tellWhatWasThrown();
    std::fflush(stderr);
    // abort() would end the program quietly with code 3. An exception of the system's own, which
    // nothing handles, goes to Windows Error Reporting (or the debugger named under AeDebug) while the
    // throw's frames are still on the stack, as an uncaught throw does not unwind them.
    __builtin_trap();
  });
}

}  // namespace velmora
