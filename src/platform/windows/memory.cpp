#include "platform/memory.h"

namespace platform {

// The Windows heap keeps freed blocks for reuse by itself (it decommits lazily).
void keep_large_blocks_for_reuse() {}

// The Windows heap decommits what it no longer needs by itself.
void release_free_memory() {}

}  // namespace platform
