// File-name pattern matching with a recursive "**": one name against a pattern element, the
// expansion of a path pattern against the file system, and PatternSet, many patterns compiled once
// and expanded together in one walk. The functions keep no shared state and a PatternSet is
// immutable once built: all are safe from any thread.
//
// Pattern elements: "*" any run of characters within one name, "?" one character, "[...]" one
// character of the set ("[!...]" one outside it, "a-z" ranges, a "]" first in the set is literal,
// a "[" without its "]" is literal), "**" as a whole element any number of folder levels (none
// included). Characters are code points of UTF-8 names; bytes that are not valid UTF-8 count as
// one character each. An element without "*", "?" or "[" is a literal name that is looked up
// directly, so hidden folders named literally are always entered. A literal element matches the
// entries whose names are the element under the options' comparison (`case_insensitive`), not
// under the volume's: on a volume that ignores case, "data" finds the folder "Data" only when
// the comparison ignores case too, and on one that keeps case, a comparison that ignores it finds
// "Data" and "DATA" alike (through the folder's listing). Found names are the folder's own
// spelling, whichever function finds them.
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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/path_text.h"
#include "utils/stop_check.h"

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

// Throws PatternError when `options` refuse `pattern` (one of its elements holds "**" inside a
// longer element and `double_star_inside_element_is_error` is set). glob and glob_in check this
// only once they reach the walk; this checks it whatever is on disk.
void check_pattern(std::string_view pattern, const Options& options);

// Many relative patterns (a .vamignore of 100,000 lines) matched below a folder in one walk,
// however many there are: each folder that some pattern can reach is listed once, the patterns'
// literal leading elements form a tree looked up by name, and the wildcard elements that meet at
// one place of that tree are found through an index of their literal runs, so the work grows with
// the entries walked and the matches found, not with entries times patterns. The results are
// exactly what glob_in gives for each pattern with the same options, together, names spelt as
// the folders spell them.
// Immutable once built: one PatternSet may be matched from several threads at once.
class PatternSet {
 public:
  // Compiles `relative_patterns`, elements separated as for glob_in. Throws PatternError for the
  // first pattern (in the given order) that check_pattern refuses. A pattern holding a NUL, or
  // without elements, matches nothing. `stop` is asked between patterns (StoppedError).
  explicit PatternSet(const std::vector<std::string>& relative_patterns,
                      const Options& options = {}, const StopCheck& stop = {});
  ~PatternSet();
  PatternSet(PatternSet&&) noexcept;
  PatternSet& operator=(PatternSet&&) noexcept;
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // What glob_in(folder, pattern, options) gives, for all the patterns together: sorted, each
  // path once. Listing failures and Options::max_entries (counted over this walk's listings) as
  // for glob_in; `stop` is asked every few thousand steps of work (StoppedError).
  std::vector<std::string> glob_in(std::string_view folder, const StopCheck& stop = {}) const;

  // The entries below `folder` that the patterns cover, folders left out: each match that is not
  // a folder (tested without following links: a link to a folder is one entry), and every entry
  // that glob_in(match, "**/*", options) gives below a match that is a folder, again folders left
  // out. Sorted, each path once; failures and `stop` as for glob_in.
  std::vector<std::string> entries_in(std::string_view folder, const StopCheck& stop = {}) const;

  struct Compiled;

 private:
  std::unique_ptr<const Compiled> compiled_;
};

}  // namespace utils::glob
