#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/wake.h"
#include "serial/com_ports.h"
#include "serial/receive_source.h"
#include "serial/tty.h"

namespace velmora {

// The one serial line of the Modbus network. A monitoring thread waits on the line and moves what
// arrives into the link's receive buffer, then tells its owner; the owner reads the buffer on its
// own thread. Writes are synchronous on the caller's thread.
//
// When the device goes away under the open link (a USB adapter pulled), the link says so once,
// tries the same COM number again once a second, and when it is back puts the line state back and
// says so too. Closing the link ends the retries.
class SerialLink final : public ReceiveSource {
 public:
  enum class Event { Lost, Restored };
  // Both are called on the monitoring thread. They must return promptly and must not open or close
  // the link; a window turns them into queued calls on its own thread.
  using ReceiveHandler = std::function<void(int port)>;
  using EventHandler = std::function<void(Event event, int port)>;

  // Throws std::system_error where the system has no event left for the monitor's wake-up (out of
  // descriptors): a link that could not wake its monitor could never be closed.
  explicit SerialLink(ComPorts ports = ComPorts{});
  ~SerialLink() override;
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  void setReceiveHandler(ReceiveHandler handler);
  void setEventHandler(EventHandler handler);

  // Closes an open port first. Fails for a number outside 1 to 1024, a line that does not exist,
  // may not be opened by this user, or is in use by another program.
  std::error_code open(int port);
  void close();

  // Any rate the driver takes, 8 data bits, one stop bit, parity 0 none, 1 odd, 2 even.
  std::error_code setLineState(const tty::LineState& state);
  std::optional<tty::LineState> lineState() const;

  std::size_t read(std::uint8_t* buffer, std::size_t capacity) override;
  std::size_t bytesBuffered() const override;
  int portNumber() const override { return port_.load(); }

  // Returns how many bytes went out: 0 on a closed or lost line.
  std::size_t write(const std::uint8_t* bytes, std::size_t count);

  const ComPorts& ports() const { return ports_; }

  bool isOpen() const { return state_.load() == State::Open; }
  bool isRetrying() const { return state_.load() == State::Lost; }

  static constexpr std::size_t kReceiveCapacity = 65536;

 private:
  struct Device;
  enum class State { Closed, Open, Lost };

  std::shared_ptr<Device> device() const;
  void monitor();
  bool serveLine(const std::shared_ptr<Device>& line);
  bool waitForRetry();
  void tryReopen();
  void deliver(const std::uint8_t* bytes, std::size_t count);
  void tell(Event event);

  ComPorts ports_;
  Wake wake_;  // ends the monitor's wait when the link closes

  mutable std::mutex deviceMutex_;  // device_, appliedState_ and the handlers; never held across I/O
  std::shared_ptr<Device> device_;
  std::optional<tty::LineState> appliedState_;
  ReceiveHandler receiveHandler_;
  EventHandler eventHandler_;

  mutable std::mutex receiveMutex_;
  std::deque<std::uint8_t> received_;

  std::atomic<int> port_{0};
  // Where the open line was found. A lost line is looked for there again, not wherever its number
  // points meanwhile: with its link gone, COMn would fall back to another device of the table.
  // Set before the monitor starts and only while it does not run.
  std::filesystem::path devicePath_;
  std::atomic<State> state_{State::Closed};
  std::atomic<bool> stopping_{false};
  std::thread monitor_;
};

}  // namespace velmora
