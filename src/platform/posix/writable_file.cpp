#include "platform/writable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

WritableFile open_regular_for_writing(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO return at once (ENXIO without a reader, the FIFO itself with
  // one); no O_TRUNC until fstat has shown a regular file, so nothing else is changed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (error == ENXIO || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
      return {.outcome = WritableOutcome::kNotRegular};
    }
    return {.outcome = WritableOutcome::kFailed, .error = error};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return {.outcome = WritableOutcome::kFailed, .error = error};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {.outcome = WritableOutcome::kNotRegular};
  }
  // Regular files never block; blocking mode back for the writes all the same.
  const int flags = ::fcntl(fd, F_GETFL);
  if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return {.outcome = WritableOutcome::kFailed, .error = error};
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return {.outcome = WritableOutcome::kFailed, .error = error};
  }
  return {.outcome = WritableOutcome::kOpened, .file = file};
}

}  // namespace platform
