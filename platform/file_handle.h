#pragma once

#include <cstdint>
#include <system_error>

namespace velmora {

// What the system gives for an open file, device or event: a descriptor, or a HANDLE's value on
// Windows, where -1 is INVALID_HANDLE_VALUE.
#ifdef _WIN32
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif
inline constexpr NativeHandle kNoHandle = -1;

// The error of the system call that has just failed (errno here, GetLastError() on Windows). The
// errors a caller acts on compare equal to their std::errc on both systems.
std::error_code lastError();

// The error behind a code that the system gave and a library passed on (errno here, a GetLastError()
// code on Windows); none for 0.
std::error_code systemError(int number);

// Owns one open file, device or event and closes it when destroyed. Move-only; a moved-from handle
// owns nothing.
class FileHandle {
 public:
  FileHandle() = default;
  // Takes over `handle`; kNoHandle, as a failed open gives, makes a handle that owns nothing.
  explicit FileHandle(NativeHandle handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  NativeHandle get() const { return handle_; }
  bool isOpen() const { return handle_ != kNoHandle; }

  // Closes now and says how that went: a close can report a failed write that the writes themselves
  // did not (a full disk, a network file system). Nothing to report for a handle that owns nothing.
  std::error_code close();

 private:
  NativeHandle handle_ = kNoHandle;
};

}  // namespace velmora
