#pragma once

#ifdef _WIN32
#include "support/unix_program.h"
#else
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmora::testing {

// A tmpfs of its own, mounted at a folder for the life of the object: a disk the test fills and frees
// again. Mounting needs root (CAP_SYS_ADMIN), which CI has; elsewhere the test says why it skips.
// A Windows test under Wine mounts it through mount(8), the Unix side being Wine's own.
class SmallFileSystem {
 public:
  // Nothing, with `why`, where the system does not let us mount.
  static std::unique_ptr<SmallFileSystem> mount(const std::filesystem::path& folder, std::size_t bytes,
                                                std::string& why) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
#ifdef _WIN32
    // The new disk's first file says that it is there; a file beside the folder that it is not.
    const std::filesystem::path failed = folder.string() + ".failed";
    startUnixProgram({"/bin/sh", "-c", "mount -t tmpfs -o \"$1\" tmpfs \"$0\" && : >\"$0/mounted\" || : >\"$0.failed\"",
                      unixPathOf(folder), options});
    eventually([&] { return std::filesystem::exists(folder / "mounted") || std::filesystem::exists(failed); });
    if (!std::filesystem::exists(folder / "mounted")) {
      why = "cannot mount a small tmpfs at " + folder.string() + " through Wine: a full disk needs root, as in CI";
      return nullptr;
    }
    std::filesystem::remove(folder / "mounted");
#else
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = "cannot mount a small tmpfs here (" + std::string(std::strerror(errno)) +
            "): a full disk needs root, as in CI";
      return nullptr;
    }
#endif
    return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(folder));
  }

  ~SmallFileSystem() {
#ifdef _WIN32
    writeFile(folder_ / "mounted", "");
    startUnixProgram({"/bin/umount", "-l", unixPathOf(folder_)});
    eventually([&] { return !std::filesystem::exists(folder_ / "mounted"); });
#else
    ::umount2(folder_.c_str(), MNT_DETACH);
#endif
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Takes every free byte with a file of its own, as `dd` would: unbuffered, so that each write that
  // the full disk cuts short is seen at once.
  void fill() const {
    std::FILE* file = std::fopen(filler().string().c_str(), "ab");
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (std::fwrite(block.data(), 1, size, file) == size) {
      }
    }
    std::fclose(file);
  }
  void free() const { std::filesystem::remove(filler()); }

 private:
  explicit SmallFileSystem(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path filler() const { return folder_ / "filler"; }

  std::filesystem::path folder_;
};

}  // namespace velmora::testing
