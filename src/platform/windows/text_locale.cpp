#include "platform/text_locale.h"

#include "platform/windows/wide_text.h"

namespace platform {

// Windows names reach libarchive as wide strings: no locale conversion to arrange.
UseUtf8Characters::UseUtf8Characters() = default;
UseUtf8Characters::~UseUtf8Characters() = default;

std::string default_encoding_to_utf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Every byte sequence has a meaning in the ANSI code page (bytes a double-byte code page leaves
  // undefined become its default character), so the result is always valid UTF-8.
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, wide.data(), n);
  return windows::narrow(wide);
}

}  // namespace platform
