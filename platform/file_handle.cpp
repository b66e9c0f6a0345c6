#include "platform/file_handle.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora {

std::error_code lastError() { return {errno, std::generic_category()}; }

FileHandle::FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    static_cast<void>(close());
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileHandle::~FileHandle() { static_cast<void>(close()); }

std::error_code FileHandle::close() {
  if (!isOpen()) return {};
  // Whatever close says, the descriptor is gone: trying again could close one opened meanwhile.
  return ::close(std::exchange(handle_, kNoHandle)) == 0 ? std::error_code{} : lastError();
}

}  // namespace velmora
