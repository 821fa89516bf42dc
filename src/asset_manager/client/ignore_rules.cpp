#include "asset_manager/client/ignore_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>
#include <system_error>

#include "asset_manager/common/file_scan.h"
#include "asset_manager/common/plain_text.h"
#include "platform/hidden_file.h"
#include "utils/glob.h"
#include "utils/path_text.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
using utils::path_text::to_path;
using utils::path_text::to_text;

// How the ignore rules use the shared matcher: wildcards see hidden names, "**" stays out of
// links to folders, and "**" inside a longer element is a pattern error.
utils::glob::Options ignore_options() {
  utils::glob::Options options;
  options.wildcards_match_hidden = true;
  options.double_star_follows_links = false;
  options.double_star_inside_element_is_error = true;
  return options;
}

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

bool is_absolute_pattern(std::string_view pattern) {
  if (!pattern.empty() && (pattern.front() == '/' || pattern.front() == '\\')) return true;
#ifdef _WIN32
  if (pattern.size() >= 2 && pattern[1] == ':') return true;  // "C:" drive forms
#endif
  return false;
}

// The pattern's elements joined by "/", without empty and "." elements. Refuses what the matcher
// must not see: absolute patterns, patterns naming no path and patterns climbing out with "..".
// ("**" inside an element is refused by the matcher itself.)
std::string relative_pattern(std::string_view pattern) {
  if (is_absolute_pattern(pattern)) {
    throw utils::glob::PatternError(
        fmt::format("Ignore pattern {} is an absolute path", std::string(pattern)));
  }
  std::string joined;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = start;
    while (end < pattern.size() && !is_separator(pattern[end])) ++end;
    const std::string_view element = pattern.substr(start, end - start);
    if (element == "..") {
      throw utils::glob::PatternError(
          fmt::format("Ignore pattern {} leads outside the asset folder", std::string(pattern)));
    }
    if (!element.empty() && element != ".") {
      if (!joined.empty()) joined += '/';
      joined += element;
    }
    start = end + 1;
  }
  if (joined.empty()) {
    throw utils::glob::PatternError(
        fmt::format("Ignore pattern \"{}\" names no path", std::string(pattern)));
  }
  return joined;
}

// Patterns between two stop checks while they are prepared for matching.
constexpr std::size_t kPatternsPerStopCheck = 4096;

}  // namespace

const std::vector<std::string_view> RESERVED_FILENAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns)
    : patterns_(patterns.begin(), patterns.end()) {
  patterns_.emplace(kVamFolderPattern);
}

std::set<fs::path> IgnoreRules::get_ignored_files(const fs::path& folder,
                                                  const utils::StopCheck& stop) const {
  const utils::glob::Options options = ignore_options();
  // Every pattern is checked, in order, before anything is walked: a bad pattern fails the
  // operation whatever the folder holds.
  std::vector<std::string> relative;
  relative.reserve(patterns_.size());
  for (const std::string& pattern : patterns_) {
    if (relative.size() % kPatternsPerStopCheck == 0) utils::throw_if_stopped(stop);
    std::string joined = relative_pattern(pattern);
    // A pattern holding a NUL names nothing (no file name holds one) and is not checked further.
    if (joined.find('\0') == std::string::npos) utils::glob::check_pattern(joined, options);
    relative.push_back(std::move(joined));
  }
  const utils::glob::PatternSet compiled(relative, options, stop);
  std::set<fs::path> ignored;
  for (const std::string& match : compiled.entries_in(to_text(folder), stop)) {
    ignored.insert(to_path(match));
  }
  return ignored;
}

std::set<fs::path> IgnoreRules::get_noticed_files(const fs::path& folder,
                                                  const utils::StopCheck& stop) const {
  const std::set<fs::path> ignored = get_ignored_files(folder, stop);
  std::set<fs::path> noticed;
  scantree(
      folder,
      [&](const fs::path& file) {
        if (!ignored.contains(file)) noticed.insert(file);
      },
      stop);
  return noticed;
}

void IgnoreRules::write_vam_ignore(std::ostream& out) const {
  bool first = true;
  for (const std::string& pattern : patterns_) {
    if (!first) out << '\n';
    out << pattern;
    first = false;
  }
}

std::string IgnoreRules::text() const {
  return fmt::format("IgnoreRules<{} pattern{}>", patterns_.size(),
                     patterns_.size() == 1 ? "" : "s");
}

IgnoreRules read_vam_ignore(std::istream& in) {
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> patterns;
  for (const std::string_view line : split_lines(text)) {
    if (line.starts_with('#')) continue;
    const std::string_view trimmed = strip_white_space(line);
    if (!trimmed.empty()) patterns.emplace_back(trimmed);
  }
  return IgnoreRules(patterns);
}

const IgnoreRules& vlf_suite_ignore_rules() {
  static const IgnoreRules rules({"Results/", ".DS_Store", ".timestamp", "*.suite/Results/"});
  return rules;
}

void hide_file_or_dir(const fs::path& path) { platform::set_hidden_attribute(path); }

bool is_legal_directory_name(std::string_view name) {
  if (name.find_first_of(ILLEGAL_FILENAME_CHARACTERS) != std::string_view::npos) return false;
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 32; })) {
    return false;
  }
  if (std::find(RESERVED_FILENAMES.begin(), RESERVED_FILENAMES.end(), name) !=
      RESERVED_FILENAMES.end()) {
    return false;
  }
  if (name.ends_with(' ') || name.ends_with('.')) return false;
  return true;
}

}  // namespace asset_manager
