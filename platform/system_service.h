#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora {

// The line as the system's service. On Windows the service control manager starts the program with
// --service; elsewhere systemd runs it as it is, and there is nothing to install or to report.
struct ServiceDefinition {
  std::string name;         // the service's key: "velmorad"
  std::string displayName;  // what the services console lists
  std::string description;
};

// The program's arguments in UTF-8: on Windows from the wide command line, since the narrow one is in
// the code page and loses what it cannot hold (a folder with Chinese characters in its name).
std::vector<std::string> programArguments(int argc, char** argv);

// The running program's own file, as the system started it.
std::filesystem::path thisProgram();

// Registered to start with the system (not started now), as the program at `program` run in
// `workingFolder` with --service. Fails where the user may not, or the name is taken.
std::error_code installService(const ServiceDefinition& service, const std::filesystem::path& program,
                               const std::filesystem::path& workingFolder);
// Stops it where it runs and removes it.
std::error_code removeService(const std::string& name);

// The main thread, when started with --service: runs `body` under the service control manager, which
// hears that the service runs and, once `body` returns, that it stopped with its exit code. A stop from
// the manager arrives as a stop request (StopRequests). Nothing where the manager did not start it.
std::optional<int> runAsService(const std::string& name, const std::function<int()>& body);

}  // namespace velmora
