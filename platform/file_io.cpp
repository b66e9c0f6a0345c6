#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace velmora {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

  // Closes now, since a close can report a failed write that the writes themselves did not.
  std::error_code close() { return ::close(std::exchange(fd_, -1)) == 0 ? std::error_code{} : lastError(); }

 private:
  int fd_;
};

// Linux follows at most this many links in one path.
constexpr int kMostLinks = 40;

// Where `path` is a link, or a link to a link, the file it ends at: a save writes that file and the link
// stays a link. The file need not exist.
std::error_code followLinks(std::filesystem::path path, std::filesystem::path& target) {
  std::error_code error;
  for (int link = 0; link < kMostLinks; ++link) {
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
      target = std::move(path);
      return {};
    }
    path = path.parent_path() / std::filesystem::read_symlink(path, error);
    if (error) return error;
  }
  return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

// The new file gets the owner and group of the one it replaces where the system lets us give them. A user
// who may not give a file away may still keep its group, which is often what lets the others write it.
// Beyond that a save does not fail over whom the file belongs to.
std::error_code keepOwnerAndGroup(int fd, const struct stat& replaced) {
  const auto notAllowed = [] { return errno == EPERM || errno == EINVAL; };
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) == 0) return {};
  if (!notAllowed()) return lastError();
  if (::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) == 0 || notAllowed()) return {};
  return lastError();
}

// Writes the new file whole, with the owner, group and mode of the file it replaces if there is one.
std::error_code fillNewFile(int fd, std::string_view bytes, const struct stat* replaced) {
  if (const auto error = writeAll(fd, bytes)) return error;
  if (replaced) {
    if (const auto error = keepOwnerAndGroup(fd, *replaced)) return error;
    // After the owner, since giving a file away clears its set-user-ID and set-group-ID bits.
    if (::fchmod(fd, replaced->st_mode & 07777) != 0) return lastError();
  }
  return ::fsync(fd) == 0 ? std::error_code{} : lastError();
}

// A folder that takes no new file may still hold a file we may write.
bool folderRefusesNewFiles(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Unlike a rename this can leave the file half-written, but it is the one way left to save it.
std::error_code overwriteInPlace(const std::filesystem::path& target, std::string_view bytes) {
  Descriptor fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return lastError();
  std::error_code error = writeAll(fd.get(), bytes);
  if (!error && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) error = lastError();
  if (!error && ::fsync(fd.get()) != 0) error = lastError();
  const auto closeError = fd.close();
  return error ? error : closeError;
}

std::filesystem::path temporaryNameBeside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  std::string name = "." + target.filename().string() + ".new-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

}  // namespace

std::error_code writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code readWholeFile(const std::filesystem::path& path, std::string& bytes) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return lastError();
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return {};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::error_code replaceFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path target;
  if (const auto error = followLinks(path, target)) return error;
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // A rename would go over a file that its owner made read-only; honour that instead.
  if (exists && ::access(target.c_str(), W_OK) != 0) return lastError();
  const struct stat* replaced = exists && S_ISREG(existing.st_mode) ? &existing : nullptr;

  const std::filesystem::path temporary = temporaryNameBeside(target);
  // 0666 lets the umask decide the bits of a new file, as for any file the operator creates.
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const std::error_code openError = lastError();
    return replaced && folderRefusesNewFiles(openError.value()) ? overwriteInPlace(target, bytes) : openError;
  }
  std::error_code error = fillNewFile(fd.get(), bytes, replaced);
  if (const auto closeError = fd.close(); !error) error = closeError;
  if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = lastError();
  if (error) ::unlink(temporary.c_str());
  return error;
}

}  // namespace velmora
