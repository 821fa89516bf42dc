// File-name pattern matching with a recursive "**": one name against a pattern element, and the
// expansion of a path pattern against the file system. Pure functions over the file system (no
// shared state): safe from any thread.
//
// Pattern elements: "*" any run of characters within one name, "?" one character, "[...]" one
// character of the set ("[!...]" one outside it, "a-z" ranges, a "]" first in the set is literal,
// a "[" without its "]" is literal), "**" as a whole element any number of folder levels (none
// included). Characters are code points of UTF-8 names; bytes that are not valid UTF-8 count as
// one character each. An element without "*", "?" or "[" is a literal name that is looked up
// directly, so hidden folders named literally are always entered.
//
// Two users with different rules share this, so the differences are options:
// - the file actions use the defaults: wildcards never match names beginning with ".", unless the
//   element itself begins with "."; "**" follows links to folders (a folder already on the way
//   down is not entered again, so link loops end); "**" inside a longer element acts as "*".
// - the ignore rules match hidden names too, do not follow links in "**" and refuse "**" inside
//   a longer element.
// Either may bound a walk by the number of folder entries it examines (`max_entries`): a link to
// "/" or into /proc opens a tree without practical end even though no folder is entered twice.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/path_text.h"

namespace utils::glob {

// A pattern the chosen options refuse (only with `double_star_inside_element_is_error`).
class PatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A folder on the way could not be listed for a reason other than lack of permission (an I/O
// error, too many open files, a name too long, ...). The message names the folder and the reason.
class ListingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The walk examined more folder entries than Options::max_entries allows. The message names the
// folder the walk started from and the limit. A ListingError, since the result would be partial.
class EntryLimitError : public ListingError {
 public:
  using ListingError::ListingError;
};

inline constexpr char kSeparator = path_text::kSeparator;
#if defined(_WIN32)
inline constexpr bool kCaseInsensitiveNames = true;
#else
inline constexpr bool kCaseInsensitiveNames = false;
#endif

struct Options {
  // Whether "*", "?", "[...]" and "**" may match a name that begins with ".". When false, an
  // element that itself begins with "." still matches hidden names ("*" never does).
  bool wildcards_match_hidden = false;
  // Whether "**" descends through symbolic links to folders. When it does, a folder that is
  // already one of the folders being walked (same device and inode) is skipped, so a link loop
  // is entered at most once.
  bool double_star_follows_links = true;
  // "**" inside a longer element ("a**b"): a PatternError when true, like "*" when false.
  bool double_star_inside_element_is_error = false;
  // Compare names without regard to (ASCII) case.
  bool case_insensitive = kCaseInsensitiveNames;
  // The most folder entries one expansion may examine (every entry of every folder listing on the
  // way counts, matching or not; under "**" a folder is listed once for the element after it and
  // once to go down); EntryLimitError beyond it. None: no limit.
  std::optional<std::size_t> max_entries{};
};

// True when the text holds a pattern character ("*", "?" or "[").
bool has_magic(std::string_view text);

// The text with every pattern character made literal ("[" -> "[[]", "*" -> "[*]", "?" -> "[?]").
std::string escape(std::string_view text);

// Whether one name matches one pattern element (no separators in either).
bool match_name(std::string_view pattern, std::string_view name, bool case_insensitive);

// Every existing path that matches `pattern`, in the order the file system lists each folder's
// entries, a folder's own matches before those of its sub-folders, depth first. A pattern without
// pattern characters gives itself when something exists there (a broken link counts). Pattern
// elements are separated by "/" (and "\" on Windows); empty elements are dropped; the leading
// literal part is kept as written, found names are appended with kSeparator. Folders that may not
// be read (permission refused) are passed over silently; any other failure to list a folder
// throws ListingError, so a partial result never passes for a whole one; so does passing
// `max_entries` (EntryLimitError).
std::vector<std::string> glob(std::string_view pattern, const Options& options = {});

// The same with `folder` taken literally (no pattern characters in it count) and
// `relative_pattern` matched below it: every result is `folder` (trailing separators removed,
// unless it is all separators) + kSeparator + the path below it.
std::vector<std::string> glob_in(std::string_view folder, std::string_view relative_pattern,
                                 const Options& options = {});

}  // namespace utils::glob
