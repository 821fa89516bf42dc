// The SuiteInfo file of a Vorlan Functional suite: a property-list dictionary whose entries are
// kept as raw source text, read and written so that a written file reads back to the same map,
// and the editor of its helper and helped suite lists. No shared state; use from one thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asset_manager {

// The largest SuiteInfo read (a file, or a raw text). The test tool writes a small property list:
// its settings and two lists of helper suites, a few KiB even for a suite with hundreds of
// helpers. 32 MiB is thousands of times that, and reading and rewriting one holds the text and
// its map (about twice its size); a larger file is a broken or hostile suite, not one to load.
inline constexpr std::size_t kMaxSuiteInfoBytes = std::size_t{32} << 20;
// The most top-level entries read from one. A real file has a few dozen; each entry costs a
// hundred bytes or so as a map entry whatever its text, so a file of tiny entries ("a=1;"
// repeated) would otherwise cost many times its size.
inline constexpr std::size_t kMaxSuiteInfoEntries = std::size_t{1} << 16;

// A SuiteInfo file that is missing, malformed, or lacks an entry the caller needs.
class UnableToLoadSuiteInfoException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A "}" that closes more than was opened, found while splitting a dictionary body.
class SuiteInfoSyntaxError : public std::runtime_error {
 public:
  SuiteInfoSyntaxError();
};

// A dictionary body of more entries than its reader accepts.
class SuiteInfoTooLargeError : public std::runtime_error {
 public:
  explicit SuiteInfoTooLargeError(std::size_t max_entries);
};

// Key to raw value text in file order. Assigning an existing key replaces its value in place; a
// new key goes to the end.
class SuiteInfoDict {
 public:
  using Entry = std::pair<std::string, std::string>;

  SuiteInfoDict() = default;
  SuiteInfoDict(std::initializer_list<Entry> entries);

  void set(std::string_view key, std::string value);
  // The value of `key`, or nothing.
  const std::string* find(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const SuiteInfoDict&, const SuiteInfoDict&) = default;

 private:
  friend SuiteInfoDict parse_dict(std::string_view body, std::size_t max_entries);

  std::vector<Entry> entries_;
};

// The top-level entries of a dictionary body (the text between the outer braces), each trimmed.
// Throws SuiteInfoSyntaxError on an unbalanced "}".
std::vector<std::string> get_key_value_pairs(std::string_view body);

// The entries of a dictionary body as a map: key before the first "=", value after it, both
// trimmed. An entry without "=" is no dictionary entry and is dropped. Throws
// SuiteInfoSyntaxError on an unbalanced "}", and SuiteInfoTooLargeError for a body of more than
// `max_entries` entries. Time is linear in the body (a repeated key is found through an index).
SuiteInfoDict parse_dict(std::string_view body, std::size_t max_entries = kMaxSuiteInfoEntries);

class ReadWriteSuiteInfo {
 public:
  // `max_bytes` bounds what get_suite_info_dict reads (kMaxSuiteInfoBytes unless a test wants a
  // small one).
  explicit ReadWriteSuiteInfo(std::filesystem::path suite_info_path,
                              std::size_t max_bytes = kMaxSuiteInfoBytes);

  // Parses `raw` when it is a non-empty text, else the file at the path. A file or raw text of
  // more than max_bytes, or with more than kMaxSuiteInfoEntries entries, is refused with
  // UnableToLoadSuiteInfoException naming the path and the limit; a file is refused from its
  // size, before any of it is read. Memory: the text once (read into one buffer of the file's
  // size, decoded and folded in place; `raw` is not copied), plus the map.
  // Throws UnableToLoadSuiteInfoException; a file that cannot be read or is not UTF-8 gives
  // utils::text::TextFileError / InvalidUtf8Error unchanged.
  SuiteInfoDict get_suite_info_dict(const std::optional<std::string>& raw = std::nullopt) const;

  // Creates or replaces `output_path` with file_text(map), written piece by piece (no copy of the
  // text is made). Throws utils::text::TextFileError.
  static void write_to_file(const SuiteInfoDict& suite_info_dict,
                            const std::filesystem::path& output_path);

  // The exact bytes of the file write_to_file writes: a UTF-8 byte-order mark, then to_text with
  // each LF inside a value as the platform's line end (utils::text::kLineEnd). Made in one buffer
  // of its final size.
  static std::string file_text(const SuiteInfoDict& suite_info_dict);
  // The same bytes put on `out` piece by piece, for a writer that owns its (temporary) file;
  // nothing the size of the text is held.
  static void write_file_text(std::ostream& out, const SuiteInfoDict& suite_info_dict);

  // The file text of a map, with LF line ends: "{", the entries as "key = value" each followed by
  // "; ", then "}" ("{; }" for an empty map).
  static std::string to_text(const SuiteInfoDict& suite_info_dict);

  const std::filesystem::path& suite_info_path() const { return suite_info_path_; }

 private:
  std::filesystem::path suite_info_path_;
  std::size_t max_bytes_;
};

// Reads and rewrites the helper and helped suite lists of a map it does not own: the map must
// outlive the modifier, and every change is made to it directly.
class SuiteInfoModifier {
 public:
  explicit SuiteInfoModifier(SuiteInfoDict& suite_info_dict);

  // Paths of the enabled entries of helperSuitesInfo / helpedSuitesInfo, in file order.
  std::vector<std::string> get_helper_suites() const;
  std::vector<std::string> get_helped_suites() const;

  static std::vector<std::string> replace_backslash_in_path_list(
      const std::vector<std::string>& paths = {});

  void replace_help_suite_paths(const std::vector<std::string>& helper_paths = {},
                                const std::vector<std::string>& helped_paths = {});

  // Replaces backslashes, sets both lists and writes the whole map to `new_path`.
  void update_help_suite_paths(const std::filesystem::path& new_path,
                               const std::vector<std::string>& helper_paths = {},
                               const std::vector<std::string>& helped_paths = {});

 private:
  std::vector<std::string> suites_of(std::string_view key, const char* missing_message) const;

  SuiteInfoDict& suite_info_dict_;
};

}  // namespace asset_manager
