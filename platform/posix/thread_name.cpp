/*
 * Names the calling thread, cut to the 15 bytes that Linux allows.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace velmora {

void nameThisThread(const char* name) noexcept {
  char kept[16] = {};
  std::strncpy(kept, name, sizeof kept - 1);
  pthread_setname_np(pthread_self(), kept);
}

}  // namespace velmora
