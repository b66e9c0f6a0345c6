#include "platform/fatal_errors.h"

namespace velmora {

// The C++ runtime's own handler already says what was thrown, and its abort leaves a core dump with
// the stack of the throw.
void reportUncaughtExceptionsAsCrashes() {}

}  // namespace velmora
