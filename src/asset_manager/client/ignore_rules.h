// An asset's ignore rules (the patterns of its .vamignore file): reading, writing and matching
// them against an asset folder, the default rules of VLF suites, and the small file operations
// the asset manager client shares (hiding, legal folder names).
// IgnoreRules is immutable after construction: safe to share between threads (each match compiles
// the patterns for itself and shares nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "asset_manager/common/ignored_files.h"
#include "utils/stop_check.h"

namespace asset_manager {

// The values of Windows' FILE_ATTRIBUTE_HIDDEN and INVALID_FILE_ATTRIBUTES, under names of their
// own: those two are macros of windows.h, which would replace these names wherever it comes first.
inline constexpr std::uint32_t kFileAttributeHidden = 2;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
inline constexpr std::string_view ILLEGAL_FILENAME_CHARACTERS = "<>:\"/\\|?*";
extern const std::vector<std::string_view> RESERVED_FILENAMES;

// The client's own folder; always among the patterns.
inline constexpr std::string_view kVamFolderPattern = ".vam/";

// Patterns are relative globs matched from the top of the asset folder one path element at a
// time: literal elements name existing entries exactly; "*", "?" and "[...]" also match names
// that begin with "."; an element "**" is any number of folder levels and does not pass through
// links to folders; a pattern without "**" matches only at the depth it spells out. Names compare
// without regard to case on Windows. Matching throws utils::glob::PatternError for an absolute
// pattern, one that names no path (empty, or only "." elements), one with a ".." element, or one
// with "**" inside a longer element, whatever the folder holds. Folders refused for lack of
// permission are passed over; any other failure to list a folder throws
// utils::glob::ListingError, so that files that should be ignored never pass for local additions
// (which a download would delete). All patterns are matched together in one walk of the folder
// (utils::glob::PatternSet), so 100,000 of them cost little more than a few.
class IgnoreRules : public IgnoredFileFinder {
 public:
  explicit IgnoreRules(const std::vector<std::string>& patterns = {});

  const std::set<std::string>& patterns() const { return patterns_; }

  // Every entry below `folder` that a pattern matches and is not a folder, and every such entry
  // below a matched folder; links met that way count as files and are not followed. `stop` is
  // asked every few thousand steps of compiling and walking (utils::StoppedError).
  std::set<std::filesystem::path> get_ignored_files(
      const std::filesystem::path& folder, const utils::StopCheck& stop = {}) const override;
  // Every file of the asset below `folder` (as the change detection's walk, scantree, sees them:
  // regular files and links to regular files; what else it meets is logged as left out) that is
  // not ignored. Throws as get_ignored_files, and std::filesystem::filesystem_error when the walk
  // cannot list a folder for a reason other than permission.
  std::set<std::filesystem::path> get_noticed_files(const std::filesystem::path& folder,
                                                    const utils::StopCheck& stop = {}) const;

  // The .vamignore text: patterns sorted by code point, joined by "\n", no final line end. On a
  // text-mode stream "\n" is the platform's line end.
  void write_vam_ignore(std::ostream& out) const;

  // "IgnoreRules<N patterns>" (".vam/" counted; "pattern" when N is 1).
  std::string text() const;

  friend bool operator==(const IgnoreRules& a, const IgnoreRules& b) {
    return a.patterns_ == b.patterns_;
  }

 private:
  std::set<std::string> patterns_;
};

// Rules from .vamignore text: lines trimmed, empty lines and lines whose first character is "#"
// skipped. Any Unicode line break ends a line.
IgnoreRules read_vam_ignore(std::istream& in);

// The default rules of VLF_SUITE assets.
const IgnoreRules& vlf_suite_ignore_rules();

// Windows: adds the hidden attribute (std::system_error on failure). Elsewhere: nothing.
void hide_file_or_dir(const std::filesystem::path& path);

// Whether `name` is a folder name that every supported platform accepts.
bool is_legal_directory_name(std::string_view name);

}  // namespace asset_manager
