#pragma once

namespace velmora {

// Makes an exception that nothing catches end the program as a crash that the system reports with
// the stack of the throw, after a line on standard error saying what was thrown. First thing in main,
// on the main thread; it holds for every thread.
void reportUncaughtExceptionsAsCrashes();

}  // namespace velmora
