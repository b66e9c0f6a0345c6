#pragma once

#include <QTest>
#include <cstdint>

#include "line/acquisition_control.h"

namespace velmora::testing {

// Replies of any kind heard so far: a turn that brought one has been answered.
inline std::uint64_t repliesHeard(AcquisitionControl& control) {
  std::uint64_t replies = 0;
  for (const ConcentratorStats& c : control.state().statistics.snapshot().concentrators)
    replies += c.goodReplies + c.damagedTotal() + c.exceptionTotal();
  return replies;
}

// Ticks a hand-paced line turn by turn until `done` holds (true) or `timeoutMs` passes (false). Each
// turn waits for its reply, or up to `silentTurnMs` for a concentrator that gives none, with the
// event loop running: a line ticked faster than it answers, as a loaded machine would tick it,
// closes no scan.
template <typename Done>
bool tickTurnsUntil(AcquisitionControl& control, Done done, int timeoutMs = 30000, int silentTurnMs = 300) {
  return QTest::qWaitFor(
      [&] {
        const std::uint64_t before = repliesHeard(control);
        control.tickNow();
        static_cast<void>(QTest::qWaitFor([&] { return repliesHeard(control) > before; }, silentTurnMs));
        return done();
      },
      timeoutMs);
}

}  // namespace velmora::testing
