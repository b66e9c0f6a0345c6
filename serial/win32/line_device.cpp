#include "serial/line_device.h"

#include <algorithm>
#include <array>

#include "platform/win32/win32_error.h"

namespace velmora {
namespace {

// Milliseconds until `until`, rounded up: a wait that ended early would only be started again.
DWORD millisecondsUntil(std::optional<LineDevice::Clock::time_point> until) {
  if (!until) return INFINITE;
  const auto left = *until - LineDevice::Clock::now();
  if (left <= LineDevice::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// One overlapped operation's event, closed with it.
class Overlapped {
 public:
  Overlapped() { op.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() {
    if (op.hEvent) CloseHandle(op.hEvent);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  bool ok() const { return op.hEvent != nullptr; }

  OVERLAPPED op{};
};

// A COM port opened for overlapped I/O. While the line's thread listens, a read of one byte waits on
// the line: it ends when a reply begins, and the next read hands that byte out with whatever the
// driver holds by then, which it takes without waiting.
class ComLine final : public LineDevice {
 public:
  ComLine(FileHandle file, const DCB& original, const COMMTIMEOUTS& originalTimeouts)
      : file_(std::move(file)), original_(original), originalTimeouts_(originalTimeouts) {}

  ~ComLine() override {
    settleRead(true);
    PurgeComm(handle(), PURGE_RXCLEAR | PURGE_TXCLEAR);
    DCB original = original_;
    SetCommState(handle(), &original);
    COMMTIMEOUTS timeouts = originalTimeouts_;
    SetCommTimeouts(handle(), &timeouts);
  }

  bool ready() const { return reader_.ok() && writer_.ok(); }
  HANDLE handle() const { return win32::handleOf(file_); }
  HANDLE readEvent() const { return reader_.op.hEvent; }

  // 8 data bits, one stop bit, no flow control, no character replaced: bytes in, bytes out.
  std::error_code makeRaw(const tty::LineState* state) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle(), &dcb)) return lastError();
    dcb.fBinary = TRUE;
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    // A parity error is taken as a bad CRC later; the byte must not be dropped or replaced here.
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (state) {
      dcb.BaudRate = static_cast<DWORD>(state->baud);
      dcb.fParity = state->parity != 0;
      dcb.Parity = state->parity == 1 ? ODDPARITY : state->parity == 2 ? EVENPARITY : NOPARITY;
    }
    return SetCommState(handle(), &dcb) ? std::error_code{} : lastError();
  }

  std::error_code apply(const tty::LineState& state) override {
    if (state.baud <= 0 || state.parity < 0 || state.parity > 2) return std::make_error_code(std::errc::invalid_argument);
    return makeRaw(&state);
  }

  std::optional<tty::LineState> state() const override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle(), &dcb)) return std::nullopt;
    // What goes on the wire; fParity only says whether the driver checks what comes in.
    const int parity = dcb.Parity == ODDPARITY ? 1 : dcb.Parity == EVENPARITY ? 2 : 0;
    return tty::LineState{static_cast<int>(dcb.BaudRate), parity};
  }

  // Starts the read a wait listens to, unless one waits already or a byte is still to be handed out.
  void listen() {
    if (reading_ || gone_ || held() > 0) return;
    ResetEvent(readEvent());
    DWORD got = 0;
    if (ReadFile(handle(), inbox_.data(), static_cast<DWORD>(inbox_.size()), &got, &reader_.op)) {
      received(got);
    } else if (GetLastError() == ERROR_IO_PENDING) {
      reading_ = true;
    } else {
      gone_ = true;
    }
  }

  // Whether the wait need not wait: bytes to hand out, or a line that is gone.
  bool hasNews() const { return gone_ || held() > 0; }

  // The read's end, where it has ended (or, with `wait`, once it has).
  void settleRead(bool cancel) {
    if (!reading_) return;
    if (cancel) CancelIoEx(handle(), &reader_.op);
    DWORD got = 0;
    if (GetOverlappedResult(handle(), &reader_.op, &got, cancel)) {
      reading_ = false;
      received(got);
      return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return;
    reading_ = false;
    // Called off by the link itself: nothing is wrong with the line.
    if (error != ERROR_OPERATION_ABORTED) gone_ = true;
  }

  std::optional<std::size_t> read(std::uint8_t* buffer, std::size_t capacity) override {
    settleRead(false);
    std::size_t taken = handOut(buffer, capacity);
    if (taken < capacity && !reading_ && !gone_) taken += readWaiting(buffer + taken, capacity - taken);
    if (taken == 0 && gone_) return std::nullopt;
    return taken;
  }

  std::size_t write(const std::uint8_t* bytes, std::size_t count, std::chrono::milliseconds patience) override {
    ResetEvent(writer_.op.hEvent);
    DWORD written = 0;
    if (!WriteFile(handle(), bytes, static_cast<DWORD>(count), &written, &writer_.op)) {
      if (GetLastError() != ERROR_IO_PENDING) return 0;
      if (WaitForSingleObject(writer_.op.hEvent, static_cast<DWORD>(patience.count())) != WAIT_OBJECT_0)
        CancelIoEx(handle(), &writer_.op);
      if (!GetOverlappedResult(handle(), &writer_.op, &written, TRUE)) return written;
    }
    return written;
  }

 private:
  std::size_t held() const { return inboxSize_ - inboxTaken_; }

  void received(DWORD got) {
    inboxSize_ = got;
    inboxTaken_ = 0;
  }

  std::size_t handOut(std::uint8_t* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, held());
    std::copy_n(inbox_.begin() + static_cast<std::ptrdiff_t>(inboxTaken_), n, buffer);
    inboxTaken_ += n;
    return n;
  }

  // What the driver holds already, taken without waiting for more.
  std::size_t readWaiting(std::uint8_t* buffer, std::size_t capacity) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle(), &errors, &status)) {
      gone_ = true;
      return 0;
    }
    const DWORD wanted = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(capacity));
    if (wanted == 0) return 0;
    ResetEvent(readEvent());
    DWORD got = 0;
    // The bytes are there: the read ends at once.
    if (!ReadFile(handle(), buffer, wanted, &got, &reader_.op) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(handle(), &reader_.op, &got, TRUE))) {
      gone_ = true;
      return 0;
    }
    return got;
  }

  FileHandle file_;
  DCB original_;
  COMMTIMEOUTS originalTimeouts_;
  Overlapped reader_;
  Overlapped writer_;
  std::array<std::uint8_t, 1> inbox_{};
  std::size_t inboxSize_ = 0;
  std::size_t inboxTaken_ = 0;
  bool reading_ = false;
  bool gone_ = false;
};

// No time limits of the driver's: a read ends when it has what it asked for, a write when it is out.
// The link keeps its own deadlines.
std::error_code noTimeouts(HANDLE line) {
  COMMTIMEOUTS timeouts{};
  return SetCommTimeouts(line, &timeouts) ? std::error_code{} : lastError();
}

}  // namespace

std::unique_ptr<LineDevice> LineDevice::open(const std::filesystem::path& device, std::error_code& error) {
  OpenedLine line = openLineExclusive(device);
  error = line.error;
  if (!line.file.isOpen()) return nullptr;
  const HANDLE handle = win32::handleOf(line.file);
  DCB original{};
  original.DCBlength = sizeof original;
  COMMTIMEOUTS originalTimeouts{};
  if (!GetCommState(handle, &original) || !GetCommTimeouts(handle, &originalTimeouts)) {
    error = lastError();
    return nullptr;
  }
  auto opened = std::make_unique<ComLine>(std::move(line.file), original, originalTimeouts);
  if (!opened->ready()) error = lastError();
  if (!error) error = opened->makeRaw(nullptr);
  if (!error) error = noTimeouts(handle);
  if (error) return nullptr;
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return opened;
}

LineDevice::Waited waitOn(const Wake& wake, LineDevice* line, std::optional<LineDevice::Clock::time_point> until) {
  auto* com = static_cast<ComLine*>(line);
  const HANDLE wakeEvent = reinterpret_cast<HANDLE>(wake.handle());
  if (com) {
    com->listen();
    if (com->hasNews()) return {.signalled = WaitForSingleObject(wakeEvent, 0) == WAIT_OBJECT_0, .readable = true};
  }
  const HANDLE events[2] = {wakeEvent, com ? com->readEvent() : nullptr};
  const DWORD woke = WaitForMultipleObjects(com ? 2 : 1, events, FALSE, millisecondsUntil(until));
  if (woke == WAIT_OBJECT_0) return {.signalled = true};
  if (woke != WAIT_OBJECT_0 + 1) return {};
  com->settleRead(false);
  return {.readable = com->hasNews()};
}

}  // namespace velmora
