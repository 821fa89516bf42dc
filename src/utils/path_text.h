// Lexical path operations on path texts, with the platform's separators ("/"; "\" and "/" on
// Windows), for code that must keep a path exactly as it was given apart from the parts it
// changes; and the one conversion between path texts (UTF-8 everywhere) and
// std::filesystem::path. Pure functions (absolute and resolved read the working directory and the
// disk): safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::path_text {

#if defined(_WIN32)
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Which system's path syntax a lexical operation follows. Windows has two separators, drive
// letters ("C:") and UNC shares (\\server\share) in front of the root.
enum class PathRules { kPosix, kWindows };
#if defined(_WIN32)
inline constexpr PathRules kNativeRules = PathRules::kWindows;
#else
inline constexpr PathRules kNativeRules = PathRules::kPosix;
#endif

bool is_separator(char c);

// The file system path that the UTF-8 text `text` names. Never through the system's narrow code
// page: on Windows the text becomes UTF-16, invalid UTF-8 sequences each one U+FFFD; elsewhere
// the bytes are the path as they are.
std::filesystem::path to_path(std::string_view text);

// The UTF-8 text of `path`: on Windows from its UTF-16 form (an unpaired surrogate, which no
// UTF-8 text can hold, becomes U+FFFD); elsewhere its bytes as they are.
std::string to_text(const std::filesystem::path& path);
// The same with "/" as the separator on every platform (index keys, archive member names).
std::string to_generic_text(const std::filesystem::path& path);

// The non-empty elements between separators ("a//b/" -> "a", "b").
std::vector<std::string> elements(std::string_view path);

// (head, tail): tail is everything after the last separator; head everything before it, with
// trailing separators removed unless it consists of separators only ("/a" -> ("/", "a")).
std::pair<std::string, std::string> split(std::string_view path);

// `a` and `b` with one separator between them; `b` alone when it is absolute or `a` is empty.
std::string join(std::string_view a, std::string_view b);

// How an absolute path's leading separators are written after normalising.
enum class Root {
  kSingle,  // always one
  // As POSIX (and Python's posixpath.normpath) leave it: exactly two stay two, since their meaning
  // is up to the system; any other number becomes one. One on Windows.
  kPosix,
};

// "." and ".." elements and repeated separators resolved without touching the disk; ".." at the
// root is dropped, a leading ".." of a relative path kept; "." for an empty result.
// Windows rules: written with "\"; a drive ("C:") or UNC prefix (\\server\share, from
// "//server/share" too) is kept in front of the root and never taken away by "..".
std::string normalize(std::string_view path, Root root = Root::kSingle,
                      PathRules rules = kNativeRules);

// Absolute and normalised, relative paths taken from the working directory.
std::string absolute(std::string_view path);

// `path` relative to `start` ("" is the working directory), lexically; "." for the same place.
std::string relative(std::string_view path, std::string_view start);

// Absolute, with symbolic links resolved as far as the path exists (the rest kept lexically).
std::string resolved(std::string_view path);

}  // namespace utils::path_text
