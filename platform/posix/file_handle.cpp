#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_handle.h"

namespace velmora {

std::error_code lastError() { return systemError(errno); }

std::error_code systemError(int number) {
  return number ? std::error_code(number, std::generic_category()) : std::error_code{};
}

std::error_code FileHandle::close() {
  if (!isOpen()) return {};
  // Whatever close says, the descriptor is gone: trying again could close one opened meanwhile.
  return ::close(std::exchange(handle_, kNoHandle)) == 0 ? std::error_code{} : lastError();
}

}  // namespace velmora
