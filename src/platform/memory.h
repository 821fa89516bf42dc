// How the process's allocator treats large blocks. Call keep_large_blocks_for_reuse once at
// start-up, before other threads exist (the allocator's settings are process-wide).
#pragma once

namespace platform {

// Keeps blocks of tens of MiB, once freed, for the next allocation instead of giving the pages
// back at once. A screen grab allocates several such buffers (the tool's answer, the pixels, the
// PNG) and frees them again; fresh pages cost one page fault each, which on virtual machines
// amounts to tens of milliseconds per grab. What is kept is bounded (see the implementation);
// memory before the first large result is unchanged.
void keep_large_blocks_for_reuse();

// Gives the free memory the allocator holds back to the system, after a step that needed much
// of it for a while (a download of a large index). Safe from any thread.
void release_free_memory();

}  // namespace platform
