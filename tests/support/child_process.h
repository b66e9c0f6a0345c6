#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.h"

namespace velmora::testing {

// Replaces the calling child with the program, or ends it.
[[noreturn]] inline void execOrExit(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// A program the test starts in its working directory, with `environment` ("NAME=value") added to
// the test's own, and ends with SIGTERM unless it has ended by itself.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its programs with it
      for (std::string& setting : environment) ::putenv(setting.data());
      execOrExit(std::move(args));
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }

  ~ChildProcess() {
    if (!exitStatus_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int number) const { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // The wait status once the program has ended, or nothing while it runs.
  std::optional<int> exitStatus() {
    int status = 0;
    if (!exitStatus_ && ::waitpid(pid_, &status, WNOHANG) == pid_) exitStatus_ = status;
    return exitStatus_;
  }

  bool endsWithin(std::chrono::milliseconds timeout) {
    return eventually([this] { return exitStatus().has_value(); }, timeout);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

// Runs a command to its end: whether it succeeded, and what it printed.
inline std::pair<bool, std::string> commandOutput(std::vector<std::string> args) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::close(pipeEnds[0]);
    execOrExit(std::move(args));
  }
  ::close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, output};
}

}  // namespace velmora::testing
