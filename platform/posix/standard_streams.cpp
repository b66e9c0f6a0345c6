#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

namespace velmora {

void keepStandardStreamsOpen() {
  // Opened in order, each open takes the lowest free descriptor: the closed one being filled.
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || null == stream) continue;
    ::dup2(null, stream);
    ::close(null);
  }
}

}  // namespace velmora
