#pragma once

// Windows test programs only, under Wine: a Linux program beside them (the broker), started and
// ended through Wine. Wine starts a Unix program that a Windows program names, but gives no handle
// for it, so the program is known by its process id, which the shell that starts it writes down, and
// is ended with kill(1).

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmora::testing {

// The Unix path Wine maps a Windows path to.
inline std::string unixPathOf(const std::filesystem::path& path) {
  using Convert = char*(CDECL*)(const wchar_t*);
  // Through a function type of no arguments, which GCC takes as "any function".
  const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) throw std::runtime_error("a Unix program is reached only under Wine");
  char* unix = convert(std::filesystem::absolute(path).c_str());
  if (!unix) throw std::runtime_error("no Unix path for " + path.string());
  std::string text(unix);
  HeapFree(GetProcessHeap(), 0, unix);
  return text;
}

// One argument in a command line as Windows programs (and Wine, for a Unix one) split it.
inline std::wstring quotedArgument(const std::string& argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += static_cast<wchar_t>(static_cast<unsigned char>(c));  // the arguments here are ASCII
  }
  return quoted.append(2 * backslashes, L'\\') + L"\"";
}

// Starts the Unix program `args[0]` (an absolute Unix path) and does not wait for it.
inline void startUnixProgram(const std::vector<std::string>& args) {
  std::wstring commandLine = L"Z:" + std::filesystem::path(args.front()).make_preferred().wstring();
  for (std::size_t i = 1; i < args.size(); ++i) commandLine += L" " + quotedArgument(args[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
    throw std::runtime_error("cannot start " + args.front() + ": error " + std::to_string(GetLastError()));
  if (started.hProcess) CloseHandle(started.hProcess);
  if (started.hThread) CloseHandle(started.hThread);
}

// Runs the Unix program `args[0]` (found in the PATH) to its end, in the working directory; whether
// it ended with status 0. Its status comes back in a file there, as Wine gives no handle for it.
inline bool runUnixProgram(const std::vector<std::string>& args) {
  const std::filesystem::path status = "unix-program-status";
  std::filesystem::remove(status);
  std::vector<std::string> command = {"/bin/sh", "-c", "\"$@\"; echo $? >\"$0.part\" && mv \"$0.part\" \"$0\"",
                                      unixPathOf(".") + "/" + status.string()};
  command.insert(command.end(), args.begin(), args.end());
  startUnixProgram(command);
  const bool ended = eventually([&] { return std::filesystem::exists(status); }, std::chrono::seconds(60));
  const bool succeeded = ended && readFile(status) == "0\n";
  std::filesystem::remove(status);
  return succeeded;
}

// A Unix program run through `sh -c script` with `args` as $0, $1 ...; ended with SIGTERM, or
// SIGKILL if that does not end it, unless it has ended by itself.
class UnixProgram {
 public:
  UnixProgram(const std::string& script, std::vector<std::string> args, const std::filesystem::path& pidFile) {
    std::vector<std::string> command = {"/bin/sh", "-c", "echo $$ >\"$PIDFILE\"; exec " + script};
    command.insert(command.end(), args.begin(), args.end());
    std::filesystem::remove(pidFile);
    // The process id comes by the environment: the script's own arguments stay its own.
    SetEnvironmentVariableW(L"PIDFILE", std::filesystem::path(unixPathOf(pidFile)).wstring().c_str());
    startUnixProgram(command);
    if (!eventually([&] { return !readFile(pidFile).empty(); }))
      throw std::runtime_error("the shell for " + script + " did not start");
    pid_ = std::stoi(readFile(pidFile));
  }
  ~UnixProgram() { end(); }
  UnixProgram(const UnixProgram&) = delete;
  UnixProgram& operator=(const UnixProgram&) = delete;

  bool hasEnded() const { return !std::filesystem::exists(L"Z:\\proc\\" + std::to_wstring(pid_)); }

  void end() {
    if (hasEnded()) return;
    signal("TERM");
    if (eventually([this] { return hasEnded(); }, std::chrono::seconds(10))) return;
    signal("KILL");
    eventually([this] { return hasEnded(); });
  }

  // "TERM", "USR1" ...
  void signal(const std::string& name) const { startUnixProgram({"/bin/kill", "-" + name, std::to_string(pid_)}); }

 private:
  int pid_ = 0;
};

}  // namespace velmora::testing
