// UTF-8 <-> UTF-16 for the Windows side of the platform layer: every text that crosses a "W"
// function of the Win32 API goes through these two, never through the ANSI code page. Pure
// functions; safe from any thread. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::windows {

// `text` (UTF-8) as UTF-16; an invalid sequence becomes U+FFFD (no MB_ERR_INVALID_CHARS).
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

// UTF-16 `text` as UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace platform::windows
