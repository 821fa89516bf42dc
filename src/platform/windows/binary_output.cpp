#include "platform/binary_output.h"

#include <fcntl.h>
#include <io.h>

namespace platform {

void set_binary_output(std::FILE* stream) {
  std::fflush(stream);
  const int fd = _fileno(stream);
  if (fd >= 0) _setmode(fd, _O_BINARY);  // -1 when the stream is not open: nothing to change
}

}  // namespace platform
