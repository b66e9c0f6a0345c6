#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

// A tmpfs of its own, mounted at a folder for the life of the object: a disk the test fills and frees
// again. Mounting needs root (CAP_SYS_ADMIN), which CI has; elsewhere the test says why it skips.
class SmallFileSystem {
 public:
  // Nothing, with `why`, where the system does not let us mount.
  static std::unique_ptr<SmallFileSystem> mount(const std::filesystem::path& folder, std::size_t bytes,
                                                std::string& why) {
#ifdef _WIN32
    static_cast<void>(folder);
    static_cast<void>(bytes);
    why = "a small disk of its own is mounted by the Linux tests only";
    return nullptr;
#else
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = "cannot mount a small tmpfs here (" + std::string(std::strerror(errno)) +
            "): a full disk needs root, as in CI";
      return nullptr;
    }
    return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(folder));
#endif
  }

#ifndef _WIN32
  ~SmallFileSystem() { ::umount2(folder_.c_str(), MNT_DETACH); }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Takes every free byte with a file of its own, as `dd` would.
  void fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }
  void free() const { std::filesystem::remove(filler()); }
#else
  void fill() const {}
  void free() const {}
#endif

 private:
  explicit SmallFileSystem(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path filler() const { return folder_ / "filler"; }

  std::filesystem::path folder_;
};

}  // namespace velmora::testing
