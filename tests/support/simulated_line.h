#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// velmora-sim running in the working directory with the given options, linked as ports/COM<n>.
class SimulatedLine {
 public:
  explicit SimulatedLine(int comNumber, std::vector<std::string> options = {})
      : link_("ports/COM" + std::to_string(comNumber)) {
    std::vector<std::string> args = {VELMORA_SIM_PATH, "--quiet", "--com", std::to_string(comNumber)};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its line with it
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    waitForLink();
  }

  ~SimulatedLine() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  // Switches the line away and back, as a pulled and returned adapter.
  void vanish() const { ::kill(pid_, SIGUSR1); }

  void waitForLink() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(link_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("velmora-sim ended at start");
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("velmora-sim did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::filesystem::path link_;
  pid_t pid_ = -1;
};

}  // namespace velmora::testing
