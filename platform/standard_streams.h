#pragma once

namespace velmora {

// Opens the null device on standard input, output or error where the program was started with it
// closed, so that none of the program's own files takes that place: a library that closes or writes
// to descriptor 0, 1 or 2 by mistake would otherwise hit one of them. First thing in main, before
// any thread starts.
void keepStandardStreamsOpen();

}  // namespace velmora
