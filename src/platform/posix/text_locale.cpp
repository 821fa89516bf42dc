#include "platform/text_locale.h"

#include <locale.h>

namespace platform {

// uselocale changes the calling thread only; a missing C.UTF-8 locale leaves the thread as it
// was (names that are not ASCII may then fail to convert, which the library reports).
UseUtf8Characters::UseUtf8Characters() {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return;
  utf8_ = utf8;
  previous_ = ::uselocale(utf8);
}

UseUtf8Characters::~UseUtf8Characters() {
  if (utf8_ == nullptr) return;
  ::uselocale(static_cast<locale_t>(previous_));
  ::freelocale(static_cast<locale_t>(utf8_));
}

std::string default_encoding_to_utf8(std::string_view bytes) { return std::string(bytes); }

}  // namespace platform
