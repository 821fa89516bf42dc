#include "platform/binary_output.h"

namespace platform {

// POSIX streams have no text mode: nothing to change.
void set_binary_output(std::FILE*) {}

}  // namespace platform
