#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::testing {

// velmorad in the working directory, its standard error kept in a file there; `redirections` as the
// shell writes them ("<&-" starts it without standard input).
class VelmoradProcess {
 public:
  explicit VelmoradProcess(std::string logName = "velmorad.log", const std::string& redirections = "")
      : logName_(std::move(logName)),
        process_({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\" " + redirections, VELMORAD_PATH, logName_}) {}

  // How it ended by itself, within a generous deadline: its exit status, 128 + a killing signal,
  // or -1 while it still runs.
  int exitCode() {
    if (!process_.endsWithin(std::chrono::seconds(20))) return -1;
    const int status = *process_.exitStatus();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int stop() {
    process_.signal(SIGTERM);
    return exitCode();
  }
  // At once, as a crash would end it.
  int kill() {
    process_.signal(SIGKILL);
    return exitCode();
  }
  std::string log() const { return readFile(logName_); }
  pid_t pid() const { return process_.pid(); }

 private:
  std::string logName_;
  ChildProcess process_;
};

// Whether the log has a line that starts with a local timestamp and holds `parts` in this order.
inline bool hasLine(const std::string& log, std::initializer_list<std::string> parts) {
  static const std::regex timestamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = 0;
    const bool holdsAll = std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
      at = line.find(part, at);
      return at != std::string::npos;
    });
    if (holdsAll && std::regex_search(line, timestamp)) return true;
  }
  return false;
}

}  // namespace velmora::testing
