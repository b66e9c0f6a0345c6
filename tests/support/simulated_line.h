#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace velmora::testing {

// velmora-sim running in the working directory with the given options, linked as ports/COM<n>.
class SimulatedLine {
 public:
  explicit SimulatedLine(int comNumber, std::vector<std::string> options = {})
      : link_("ports/COM" + std::to_string(comNumber)), process_(arguments(comNumber, std::move(options))) {
    waitForLink();
  }

  // Switches the line away and back, as a pulled and returned adapter.
  void vanish() const { process_.signal(SIGUSR1); }
  // Switches its --fault switches off, or on again.
  void toggleFaults() const { process_.signal(SIGUSR2); }

 private:
  void waitForLink() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(link_)) {
      if (process_.exitStatus()) throw std::runtime_error("velmora-sim ended at start");
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("velmora-sim did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static std::vector<std::string> arguments(int comNumber, std::vector<std::string> options) {
    std::vector<std::string> args = {VELMORA_SIM_PATH, "--quiet", "--com", std::to_string(comNumber)};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  std::filesystem::path link_;
  ChildProcess process_;
};

}  // namespace velmora::testing
