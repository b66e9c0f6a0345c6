/*
 * Gives the arguments and the program's path from what Linux offers, and answers the service calls
 * without doing anything.
 */
#include "platform/system_service.h"

namespace velmora {

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

std::filesystem::path thisProgram() {
  std::error_code ignored;
  // On failure the path is empty and the reason is dropped.
  return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

// systemd's unit comes with the package.
std::error_code installService(const ServiceDefinition&, const std::filesystem::path&, const std::filesystem::path&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code removeService(const std::string&) { return std::make_error_code(std::errc::operation_not_supported); }

// `body` is not called here; the empty result tells the caller so.
std::optional<int> runAsService(const std::string&, const std::function<int()>&) { return std::nullopt; }

}  // namespace velmora
