#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.h"
#ifdef _WIN32
#include <cstdlib>

#include "support/temp_dir.h"
#include "support/unix_program.h"
#else
#include "support/child_process.h"
#endif

namespace velmora::testing {

#ifdef _WIN32
// Under Wine: velmora-sim, the Linux program, running in the working directory with the given
// options, and Wine's COM<n> led to it. Wine knows its COM ports from the registry, read once when its
// server starts: scripts/windows maps each COM<n> the tests use to a link <VELMORA_TEST_LINES>/COM<n>,
// which points here at this simulator's pseudo-terminal. One test at a time may hold a COM port.
class SimulatedLine {
 public:
  explicit SimulatedLine(int comNumber, std::vector<std::string> options = {})
      : comNumber_(comNumber), process_("\"$0\" \"$@\"", arguments(comNumber, std::move(options)), "velmora-sim.pid") {
    leadWinePortHere(comNumber);
  }

  void vanish() const { process_.signal("USR1"); }
  void toggleFaults() const { process_.signal("USR2"); }
  // The link goes, the line stays: a port that is no longer there. Wine does not show a Windows
  // program a link to a device, nor remove it.
  void pull() const { runUnixProgram({"rm", "-f", unixPathOf(".") + "/ports/COM" + std::to_string(comNumber_)}); }

 private:
  static std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set: scripts/windows sets it");
    return value;
  }

  // Once the simulator has linked ports/COM<n> to its line (a link to a device, which Wine does not
  // show a Windows program), a shell leads Wine's link there too.
  void leadWinePortHere(int comNumber) const {
    const std::filesystem::path led = "wine-port-led";
    std::filesystem::remove(led);
    const std::string script =
        "for _ in $(seq 200); do [ -e \"$0\" ] && ln -sfn \"$0\" \"$1\" && : >\"$2\" && exit; sleep 0.05; done";
    startUnixProgram({"/bin/sh", "-c", script, unixPathOf(".") + "/ports/COM" + std::to_string(comNumber),
                      fromEnvironment("VELMORA_TEST_LINES") + "/COM" + std::to_string(comNumber), unixPathOf(led)});
    const auto ledOrEnded = [&] { return std::filesystem::exists(led) || process_.hasEnded(); };
    if (!eventually(ledOrEnded, std::chrono::seconds(15)) || !std::filesystem::exists(led))
      throw std::runtime_error("velmora-sim did not come up on Wine's COM" + std::to_string(comNumber));
  }

  static std::vector<std::string> arguments(int comNumber, std::vector<std::string> options) {
    std::vector<std::string> args = {fromEnvironment("VELMORA_TEST_SIM"), "--quiet", "--com", std::to_string(comNumber)};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  int comNumber_;
  UnixProgram process_;
};
#else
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
  // The link goes, the line stays: a port that is no longer there.
  void pull() const { std::filesystem::remove(link_); }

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
#endif

}  // namespace velmora::testing
