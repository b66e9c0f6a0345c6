#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "line/acquisition_control.h"
#include "support/recording_host.h"

namespace velmora::testing {

// The acquisition core under a recording host, driven the way the window drives it: every
// operation on the host's UI thread, the poll tick given by the caller unless `pollClock` says the
// worker's own clock ticks.
class HeadlessAcquisition {
 public:
  explicit HeadlessAcquisition(AcquisitionOptions options = AcquisitionOptions{ComPorts("ports", false)},
                               PollClock pollClock = PollClock{.byHand = true})
      : control_(std::make_unique<AcquisitionControl>(host, withClock(std::move(options), pollClock))) {}
  ~HeadlessAcquisition() { tearDown(); }

  void startUp() {
    host.call([&] { control_->startUp(); });
  }
  void startStop() {
    host.call([&] { control_->OnStartStop(); });
  }
  void startAcquiring() {
    startUp();
    startStop();
  }
  void tick() {
    host.call([&] { control_->tickNow(); });
  }
  // A tick that does not wait for the UI thread, as a timer's; ignored once torn down.
  void postTick() {
    host.postToUi([this] {
      if (control_) control_->tickNow();
    });
  }
  void tearDown() {
    host.call([&] { control_.reset(); });
  }

  // Ticks at `pace`, which leaves a reply time to arrive before the next request, until `done`.
  template <typename Done>
  bool tickUntil(Done done, int maxTicks = 40, std::chrono::milliseconds pace = std::chrono::milliseconds(60)) {
    for (int i = 0; i < maxTicks && !done(); ++i) {
      tick();
      std::this_thread::sleep_for(pace);
    }
    return done();
  }

  AcquisitionControl& control() { return *control_; }
  std::string cell(int row, int column) const { return control_->state().grid.cellText(row, column); }
  CellStatus status(int row, int column) const { return control_->state().statusMatrix.get(row, column); }

  RecordingHost host;

 private:
  static AcquisitionOptions withClock(AcquisitionOptions options, PollClock pollClock) {
    options.pollClock = pollClock;
    return options;
  }

  std::unique_ptr<AcquisitionControl> control_;
};

}  // namespace velmora::testing
