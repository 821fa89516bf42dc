#include "platform/hidden_file.h"

namespace platform {

void set_hidden_attribute(const std::filesystem::path& /*path*/) {
  // A name that begins with "." is hidden by convention; there is no attribute to set.
}

}  // namespace platform
