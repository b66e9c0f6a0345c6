#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace velmora::testing {

// Waits until `condition` holds or `timeout` passes; says which. It looks again after a millisecond
// at first, then less often, up to every 50 ms, so that a costly look (a screenshot, a file read)
// does not load the machine it waits for.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto pause = std::chrono::milliseconds(1); !condition();
       pause = std::min(2 * pause, std::chrono::milliseconds(50))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace velmora::testing
