/*
 * Installs, removes and runs the program as a Windows service, and supplies its arguments and
 * path. runAsService stores the name and body in `running` and hands control to the system's
 * dispatcher, which calls serviceMain on another thread. That registers onControl, reports the
 * service as running, and reports it stopped once the body returns. A stop arrives in onControl,
 * which only raises a stop request, so the service ends when the body acts on it and returns.
 */
#include "platform/system_service.h"

#include <chrono>
#include <thread>

#include "platform/win32/win32_error.h"

#include <shellapi.h>

namespace velmora {
namespace {

// Closed with its owner.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_) CloseServiceHandle(handle_);
  }
  // A copy would close the same handle a second time.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// The one service this process runs: the manager calls back into it on threads of its own.
struct RunningService {
  // Kept here because the service table points at this text while the dispatcher runs.
  std::wstring name;
  // Borrowed from runAsService's caller; it stays valid because that call does not return before
  // the dispatcher does.
  const std::function<int()>* body = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  int exitCode = 0;
};
RunningService running;

void report(DWORD state, int exitCode = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so no further stop is delivered once one is
  // pending.
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // The manager reads the specific code only when this field says so: an exit code of 3 is
  // reported as a service-specific error with the value 3.
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  // Stopping takes at most a row being written and the line's thread joined.
  status.dwWaitHint = state == SERVICE_STOP_PENDING ? 10000 : 0;
  SetServiceStatus(running.status, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reported before the request is raised. The other way round, the body could finish and
      // report SERVICE_STOPPED first, and this late report would then set the service back to
      // stopping.
      report(SERVICE_STOP_PENDING);
      win32::raiseStopRequest(win32::kServiceStopRequest);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      // The manager already holds the state last reported, so acknowledging is enough.
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  running.status = RegisterServiceCtrlHandlerExW(running.name.c_str(), onControl, nullptr);
  if (!running.status) return;
  report(SERVICE_RUNNING);
  // Stored before the final report, as the dispatcher may return as soon as the service is
  // stopped, and runAsService then reads it.
  running.exitCode = (*running.body)();
  report(SERVICE_STOPPED, running.exitCode);
}

bool isStopped(SC_HANDLE service) {
  SERVICE_STATUS status{};
  // A failed query counts as stopped, so removeService does not keep waiting on a service it
  // cannot ask.
  return !QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  // argv comes in the process's ANSI code page, which may lack characters of a path; the wide
  // command line keeps them. argv is the fallback if splitting fails.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::utf8Of(wide[i]));
  LocalFree(wide);
  return arguments;
}

std::filesystem::path thisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A length equal to the buffer's size means the path was cut, so the buffer doubles, from 260
    // to 520 and on. On failure the length is 0 and the path comes back empty.
    if (length < path.size()) return path.substr(0, length);
    path.resize(2 * path.size());
  }
}

std::error_code installService(const ServiceDefinition& service, const std::filesystem::path& program,
                               const std::filesystem::path& workingFolder) {
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return lastError();
  // Quoted so that a folder with spaces stays one argument, and absolute because the manager
  // starts services in the system's folder, not in the installer's.
  const std::wstring command = L"\"" + std::filesystem::absolute(program).wstring() + L"\" --service --dir \"" +
                               std::filesystem::absolute(workingFolder).wstring() + L"\"";
  // With no account named, the service runs as LocalSystem. SERVICE_CHANGE_CONFIG is the right
  // needed to set the description below.
  const ServiceHandle created(CreateServiceW(manager.get(), win32::wideOf(service.name).c_str(),
                                             win32::wideOf(service.displayName).c_str(), SERVICE_CHANGE_CONFIG,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                             command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!created) return lastError();
  // A named copy, because the structure takes a pointer to writable text. The service exists by
  // now, so a description that cannot be set does not fail the install.
  std::wstring description = win32::wideOf(service.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_DESCRIPTION, &text);
  return {};
}

std::error_code removeService(const std::string& name) {
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return lastError();
  const ServiceHandle service(
      OpenServiceW(manager.get(), win32::wideOf(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return lastError();
  SERVICE_STATUS status{};
  // Fails for a service that is not running, which is then removed without waiting.
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    // As the services console does: it waits for the stop, a while, then removes it all the same.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!isStopped(service.get()) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Only marks the service for deletion: it disappears once it has stopped and its open handles
  // are closed.
  return DeleteService(service.get()) ? std::error_code{} : lastError();
}

std::optional<int> runAsService(const std::string& name, const std::function<int()>& body) {
  running.name = win32::wideOf(name);
  running.body = &body;
  // The empty entry ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{running.name.data(), serviceMain}, {nullptr, nullptr}};
  // Fails at once where the manager did not start the program.
  if (!StartServiceCtrlDispatcherW(table)) return std::nullopt;
  return running.exitCode;
}

}  // namespace velmora
