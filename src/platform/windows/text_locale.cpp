#include "platform/text_locale.h"

namespace platform {

// Windows names reach libarchive as wide strings: no locale conversion to arrange.
UseUtf8Characters::UseUtf8Characters() = default;
UseUtf8Characters::~UseUtf8Characters() = default;

}  // namespace platform
