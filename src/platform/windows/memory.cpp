#include "platform/memory.h"

namespace platform {

// The Windows heap keeps freed blocks for reuse by itself (it decommits lazily).
void keep_large_blocks_for_reuse() {}

}  // namespace platform
