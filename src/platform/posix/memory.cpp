#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void keep_large_blocks_for_reuse() {
#if defined(__GLIBC__)
  // Blocks below 32 MiB (glibc's largest setting) come from the heap rather than from a mapping
  // of their own, which is unmapped on free; up to 64 MiB of free heap top stays mapped. Setting
  // them turns glibc's adaptive thresholds off, which trim anything above twice the largest
  // block freed so far: after a screen grab, nearly everything.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform
