#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/wake.h"
#include "serial/com_ports.h"
#include "serial/line_state.h"
#include "serial/receive_source.h"

namespace velmora {

class LineDevice;

// The one serial line of the Modbus network. It has no thread of its own: the line's thread waits on
// it (wait), takes what arrived (read) and writes requests (write), all on that one thread. Opening,
// closing and the line state belong to whichever thread configures the line (the UI thread); any
// thread may wake the waiting one.
//
// When the device goes away under the open link (a USB adapter pulled), the waiting thread is told so
// once, the same line is tried again once a second during its waits, and when it is back with its
// line state put back the waiting thread is told that too. Closing the link ends the retries.
class SerialLink final : public ReceiveSource {
 public:
  enum class Event { Lost, Restored };
  // Called on the waiting thread, inside wait. It must return promptly and must not open or close
  // the link; a window turns it into a queued call on its own thread.
  using EventHandler = std::function<void(Event event, int port)>;

  using Clock = std::chrono::steady_clock;
  // Why a wait ended.
  enum class Woke {
    Readable,  // bytes wait to be read, or the line hung up
    Deadline,  // the deadline passed
    Signal,    // another thread called wake
    Restored,  // a lost line came back (the handler has been told; a loss is found by read)
  };

  // Throws std::system_error where the system has no event left for waking the line's thread (out
  // of descriptors): a thread that could not be woken could never be stopped.
  explicit SerialLink(ComPorts ports = ComPorts{});
  ~SerialLink() override;
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  void setEventHandler(EventHandler handler);

  // Closes an open port first. Fails for a number outside 1 to 1024, a line that does not exist,
  // may not be opened by this user, or is in use by another program. Not on the waiting thread.
  std::error_code open(int port);
  // Returns once the waiting thread has let go of the line, so that it can be opened again at once.
  void close();

  // Any rate the driver takes, 8 data bits, one stop bit, parity 0 none, 1 odd, 2 even.
  std::error_code setLineState(const tty::LineState& state);
  std::optional<tty::LineState> lineState() const;

  // The line's thread: sleeps until bytes can be read (only while `listen`: a thread that knows more
  // are on their way need not wake for each), the deadline (none: no deadline), a wake from another
  // thread, or the return of a lost line, which is retried once a second meanwhile.
  Woke wait(std::optional<Clock::time_point> deadline, bool listen);
  // Any thread: the waiting thread's current or next wait returns Signal.
  void wake() noexcept { wake_.signal(); }

  // The line's thread: what has arrived, without waiting; 0 when nothing has or the port is closed.
  std::size_t read(std::uint8_t* buffer, std::size_t capacity) override;

  // The line's thread. Returns how many bytes went out: 0 on a closed or lost line.
  std::size_t write(const std::uint8_t* bytes, std::size_t count);

  int portNumber() const { return port_.load(); }
  const ComPorts& ports() const { return ports_; }

  bool isOpen() const { return state_.load() == State::Open; }
  bool isRetrying() const { return state_.load() == State::Lost; }

 private:
  using Device = LineDevice;
  enum class State { Closed, Open, Lost };

  std::shared_ptr<Device> device() const;
  // The device a wait watches, marked until the wait lets go of it, so that close can wait for that.
  std::shared_ptr<Device> holdForWait();
  void releaseFromWait();
  void lose(const std::shared_ptr<Device>& line);
  bool tryReopen();
  void tell(Event event);

  ComPorts ports_;
  Wake wake_;  // ends the line thread's wait, for a command, a stop or a port closed under it

  mutable std::mutex deviceMutex_;  // device_, the fields below it and the handler; never held across I/O
  std::condition_variable waitReleased_;
  // Shared with a wait, a read or a write in progress: the line closes, with its own settings put back,
  // when the last of them lets go of it, never under one of them.
  std::shared_ptr<Device> device_;
  std::optional<tty::LineState> appliedState_;
  EventHandler eventHandler_;
  const Device* watched_ = nullptr;  // by the line thread's wait; close waits until it is not its line
  unsigned generation_ = 0;         // each open and close: a retry of an older line must not come back
  // Where the open line was found. A lost line is looked for there again, not wherever its number
  // points meanwhile: with its link gone, COMn would fall back to another device of the table.
  std::filesystem::path devicePath_;
  Clock::time_point nextRetry_;  // the line's thread only, while the line is lost

  std::atomic<int> port_{0};
  std::atomic<State> state_{State::Closed};
};

}  // namespace velmora
