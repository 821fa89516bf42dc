// Standard output as a byte stream: on Windows the C runtime opens it in text mode, which turns
// every LF written into CR LF (a file written by `nuv-assets cat` would come out changed); POSIX
// streams never translate. Call before anything is written to the stream, from the main thread.
#pragma once

#include <cstdio>

namespace platform {

// Makes `stream` write bytes unchanged (no LF to CR LF translation). Flushes it first. A stream
// without a descriptor (a program started without a console) is left as it is.
void set_binary_output(std::FILE* stream);

}  // namespace platform
