/*
 * Moving leaves kNoHandle in the source, so that two owners never close the same handle.
 */
#include "platform/file_handle.h"

#include <utility>

namespace velmora {

FileHandle::FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // A self-move would otherwise close the very file it should keep.
  if (this != &other) {
    static_cast<void>(close());
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileHandle::~FileHandle() { static_cast<void>(close()); }

}  // namespace velmora
