#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"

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
    const auto upOrEnded = [this] { return std::filesystem::exists(link_) || process_.exitStatus(); };
    if (!eventually(upOrEnded, std::chrono::seconds(10))) throw std::runtime_error("velmora-sim did not come up");
    if (!std::filesystem::exists(link_)) throw std::runtime_error("velmora-sim ended at start");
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
