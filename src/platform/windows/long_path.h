// The form of a path that the Win32 file functions take at any length. Without it they stop at
// MAX_PATH (260 characters; a folder to be created at 248, room for an 8.3 name) unless the
// program is marked long-path aware and the system allows it. "\\?\" before an absolute path
// with backslashes lifts the limit, and also turns off the path's normalisation ("." and "..",
// "/", trailing dots and spaces, device names such as CON): so the form is made from the full
// path that GetFullPathNameW normalises first, and only for paths that need it, so that every
// shorter path still means exactly what it always did. Pure function; safe from any thread.
// Windows only.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::windows {

// Paths at least this long (fully) get the "\\?\" form: the shortest that CreateDirectoryW
// already refuses without it.
inline constexpr std::size_t kLongestShortPath = MAX_PATH - 12 - 1;

// `path` as the Win32 file functions take it: unchanged when already in a "\\?\" or "\\.\" form
// or when short; else "\\?\" + its full path ("\\?\UNC\server\share\..." for a network path).
inline std::wstring long_path_form(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return given;
  // A relative path is as long as its full path: the working directory decides.
  if (path.is_absolute() && given.size() < kLongestShortPath) return given;
  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return given;  // the caller's own call then fails as it would have
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return given;
  full.resize(got);
  if (full.size() < kLongestShortPath) return given;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace platform::windows
