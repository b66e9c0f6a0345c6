#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace velmora::testing {

// This process's resident memory in KiB, -1 where the system does not tell.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The processor time, user and system, that `who` has used so far.
inline double cpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The processor time, user and system, that another process of ours has used so far.
inline double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // The fields after the command name, which is in parentheses and may hold blanks: state is the 3rd
  // field, utime and stime the 14th and 15th.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long userTicks = 0, systemTicks = 0;
  fields >> userTicks >> systemTicks;
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What threads of a process ("self" for this one) have cost so far: their time on a processor, from
// schedstat in nanoseconds rather than stat's clock ticks, and their context switches. Only the
// threads of that name where one is given; `threads` says how many were found.
struct ThreadsCost {
  int threads = 0;
  double cpuSeconds = 0;
  long voluntarySwitches = 0;
  long involuntarySwitches = 0;
  long switches() const { return voluntarySwitches + involuntarySwitches; }
};

inline ThreadsCost threadsCost(const std::string& process, const std::string& named = "") {
  ThreadsCost cost;
  const std::string tasks = "/proc/" + process + "/task/";
  DIR* folder = ::opendir(tasks.c_str());
  while (const dirent* entry = folder ? ::readdir(folder) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (!named.empty() && name != named) continue;
    ++cost.threads;
    double onProcessorNs = 0;
    std::ifstream(task + "/schedstat") >> onProcessorNs;
    cost.cpuSeconds += onProcessorNs / 1e9;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      const long count = line.find("ctxt_switches:") == std::string::npos ? 0 : std::stol(line.substr(line.find(':') + 1));
      (line.rfind("voluntary", 0) == 0 ? cost.voluntarySwitches : cost.involuntarySwitches) += count;
    }
  }
  if (folder) ::closedir(folder);
  return cost;
}

}  // namespace velmora::testing
