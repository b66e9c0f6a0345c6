#pragma once

namespace velmora {

// Names the calling thread as the system's tools show it (top -H, a debugger); up to 15 bytes are
// kept. Nothing happens where the system has no such name.
void nameThisThread(const char* name) noexcept;

}  // namespace velmora
