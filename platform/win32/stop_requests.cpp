#include "platform/stop_requests.h"

#include <atomic>
#include <system_error>
#include <vector>

#include "platform/win32/win32_error.h"

namespace velmora {
namespace {

// The console's handler runs on a thread of its own that the system starts: it only records what
// came and signals the loop.
std::atomic<HANDLE> stopEvent{nullptr};
std::atomic<DWORD> lastRequest{MAXDWORD};

BOOL WINAPI onConsoleControl(DWORD type) {
  win32::raiseStopRequest(type);
  return TRUE;
}

std::string requestName(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "控制台关闭";
    case win32::kServiceStopRequest:
      return "服务停止";
    default:
      return "系统关机";
  }
}

}  // namespace

// A request that came before the loop's StopRequests was made is kept for it.
void win32::raiseStopRequest(DWORD type) {
  lastRequest = type;
  if (const HANDLE event = stopEvent.load()) SetEvent(event);
}

StopRequests::StopRequests() : event_(win32::nativeOf(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
  if (event_.get() == 0) {
    static_cast<void>(event_.close());
    throw std::system_error(lastError(), "CreateEvent");
  }
  stopEvent = win32::handleOf(event_);
  if (lastRequest.load() != MAXDWORD) SetEvent(win32::handleOf(event_));
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) throw std::system_error(lastError(), "SetConsoleCtrlHandler");
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  stopEvent = nullptr;
}

std::optional<std::string> StopRequests::take() {
  if (WaitForSingleObject(win32::handleOf(event_), 0) != WAIT_OBJECT_0) return std::nullopt;
  ResetEvent(win32::handleOf(event_));
  return requestName(lastRequest.load());
}

std::size_t waitForAny(std::initializer_list<NativeHandle> handles) {
  std::vector<HANDLE> events;
  for (const NativeHandle handle : handles) events.push_back(reinterpret_cast<HANDLE>(handle));
  const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
  if (woke >= WAIT_OBJECT_0 + events.size()) throw std::system_error(lastError(), "WaitForMultipleObjects");
  return woke - WAIT_OBJECT_0;
}

}  // namespace velmora
