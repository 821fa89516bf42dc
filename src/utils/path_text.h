// Lexical path operations on path texts, with the platform's separators ("/"; "\" and "/" on
// Windows), for code that must keep a path exactly as it was given apart from the parts it
// changes. Pure functions (abspath reads the working directory): safe from any thread.
#pragma once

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

bool is_separator(char c);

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
std::string normalize(std::string_view path, Root root = Root::kSingle);

// Absolute and normalised, relative paths taken from the working directory.
std::string absolute(std::string_view path);

// `path` relative to `start` ("" is the working directory), lexically; "." for the same place.
std::string relative(std::string_view path, std::string_view start);

// Absolute, with symbolic links resolved as far as the path exists (the rest kept lexically).
std::string resolved(std::string_view path);

}  // namespace utils::path_text
