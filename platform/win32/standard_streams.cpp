#include "platform/standard_streams.h"

namespace velmora {

// A Windows program started without a console or redirections has no standard handles, and the C
// runtime's descriptors 0 to 2 stay unassigned: no file of ours can take their place, and a write to
// them fails without harm.
void keepStandardStreamsOpen() {}

}  // namespace velmora
