// Opening a file to replace its content without the surprises of special files: a FIFO that
// would block the caller until a reader comes, a device that would be written to. Stateless;
// safe from any thread.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

enum class WritableOutcome {
  kOpened,      // `file` is open for writing and empty
  kNotRegular,  // something other than a regular file has the name; it was left untouched
  kFailed,      // the system refused (missing folder, permission, ...); see `error`
};

struct WritableFile {
  WritableOutcome outcome = WritableOutcome::kFailed;
  std::FILE* file = nullptr;  // owned by the caller when opened
  int error = 0;              // the C library's errno value for kFailed
};

// Opens `path` (following links) for writing in binary mode, creating a regular file when
// nothing has the name (mode 0666 less the umask) and emptying it only once it is known to be a
// regular file. Never waits: a FIFO is not waited on, with or without a reader.
WritableFile open_regular_for_writing(const std::string& path);

}  // namespace platform
