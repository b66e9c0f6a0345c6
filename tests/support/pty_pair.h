#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora::testing {

// A pseudo-terminal whose far end the test holds, linked as ports/COM<n> in the working directory
// the way an operator links a real adapter. Closing the far end is what a pulled adapter looks like.
class PtyPair {
 public:
  explicit PtyPair(int comNumber) : link_("ports/COM" + std::to_string(comNumber)) { plugIn(); }
  ~PtyPair() { pull(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int far() const { return far_; }
  const std::string& device() const { return device_; }

  // The far end goes away and its device with it.
  void pull() {
    if (far_ >= 0) ::close(far_);
    far_ = -1;
  }

  // A new device takes the link's place, as the adapter re-enumerates after being plugged in.
  void plugIn() {
    pull();
    int near = -1;
    char name[256];
    if (::openpty(&far_, &near, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::close(near);  // the program under test opens it by name
    ::fcntl(far_, F_SETFL, ::fcntl(far_, F_GETFL) | O_NONBLOCK);
    device_ = name;
    std::filesystem::create_directories(link_.parent_path());
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(device_, link_);
  }

  void send(const std::string& bytes) const {
    if (::write(far_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("short write to the pty");
  }

  // What the program wrote, waiting up to `timeout` for at least `count` bytes.
  std::string receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2)) const {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
      char buffer[512];
      const ssize_t n = ::read(far_, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return bytes;
  }

 private:
  std::filesystem::path link_;
  std::string device_;
  int far_ = -1;
};

}  // namespace velmora::testing
