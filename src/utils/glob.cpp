#include "utils/glob.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/file_status.h"
#include "utils/path_text.h"
#include "utils/utf8.h"

namespace utils::glob {
namespace {

namespace fs = std::filesystem;

using utils::path_text::is_separator;
using utils::path_text::join;

// UTF-8 to code points; a byte that does not start a valid sequence stands for itself as one
// character (in the U+DC80..U+DCFF range, like Python's surrogateescape) so every name matches.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = utils::utf8::decode(text, i);
    if (c.valid) {
      out.push_back(c.code_point);
      i += c.length;
    } else {
      out.push_back(0xDC00u + static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  return out;
}

char32_t fold(char32_t c, bool case_insensitive) {
  return case_insensitive && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

struct CharSet {
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive; an empty range never matches
  bool contains(char32_t c) const {
    const bool in = std::any_of(ranges.begin(), ranges.end(),
                                [c](const auto& r) { return r.first <= c && c <= r.second; });
    return in != negate;
  }
};

struct Token {
  enum Kind { kLiteral, kAny, kStar, kSet } kind;
  char32_t ch = 0;
  std::size_t set = 0;  // index into the sets
};

struct CompiledPattern {
  std::vector<Token> tokens;
  std::vector<CharSet> sets;
};

CompiledPattern compile(const std::u32string& p) {
  CompiledPattern out;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char32_t c = p[i++];
    if (c == '*') {
      if (out.tokens.empty() || out.tokens.back().kind != Token::kStar) {
        out.tokens.push_back({Token::kStar});
      }
    } else if (c == '?') {
      out.tokens.push_back({Token::kAny});
    } else if (c == '[') {
      std::size_t j = i;
      if (j < n && p[j] == '!') ++j;
      if (j < n && p[j] == ']') ++j;
      while (j < n && p[j] != ']') ++j;
      if (j >= n) {  // no closing bracket: a literal "["
        out.tokens.push_back({Token::kLiteral, '['});
        continue;
      }
      CharSet set;
      std::size_t q = i;
      if (p[q] == '!') {
        set.negate = true;
        ++q;
      }
      while (q < j) {
        if (q + 2 < j && p[q + 1] == '-') {
          set.ranges.emplace_back(p[q], p[q + 2]);
          q += 3;
        } else {
          set.ranges.emplace_back(p[q], p[q]);
          ++q;
        }
      }
      out.sets.push_back(std::move(set));
      out.tokens.push_back({Token::kSet, 0, out.sets.size() - 1});
      i = j + 1;
    } else {
      out.tokens.push_back({Token::kLiteral, c});
    }
  }
  return out;
}

bool token_matches(const CompiledPattern& p, const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kLiteral:
      return t.ch == c;
    case Token::kAny:
      return true;
    case Token::kSet:
      return p.sets[t.set].contains(c);
    case Token::kStar:
      break;
  }
  return false;
}

// Greedy matching with a single back-tracking point: the last "*" seen takes one more character
// whenever the rest fails. Linear in practice, O(pattern x name) at worst; no recursion.
bool match_compiled(const CompiledPattern& p, const std::u32string& name) {
  std::size_t t = 0;
  std::size_t s = 0;
  std::size_t star_t = std::string::npos;
  std::size_t star_s = 0;
  while (s < name.size()) {
    if (t < p.tokens.size() && p.tokens[t].kind == Token::kStar) {
      star_t = t++;
      star_s = s;
    } else if (t < p.tokens.size() && token_matches(p, p.tokens[t], name[s])) {
      ++t;
      ++s;
    } else if (star_t != std::string::npos) {
      t = star_t + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < p.tokens.size() && p.tokens[t].kind == Token::kStar) ++t;
  return t == p.tokens.size();
}

std::u32string folded(std::string_view text, bool case_insensitive) {
  std::u32string out = decode(text);
  for (auto& c : out) c = fold(c, case_insensitive);
  return out;
}

fs::path fs_path(const std::string& text) {
  return text.empty() ? fs::path(".") : path_text::to_path(text);
}

bool lexists(const std::string& text) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs_path(text), ec));
}

bool is_dir(const std::string& text) {
  std::error_code ec;
  return fs::is_directory(fs_path(text), ec);
}

// Identity of a folder for loop detection; nothing when the folder cannot be read.
std::optional<platform::FileIdentity> folder_id(const std::string& text) {
  return platform::file_identity(fs_path(text));
}

struct Entry {
  std::string name;
  bool dir = false;   // a folder, following links
  bool link = false;  // a symbolic link itself
};

// A folder we may not read is passed over; any other failure to list one is the caller's error,
// since a listing cut short would pass for a complete one.
bool refused_for_lack_of_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Counts the entries a walk examines against Options::max_entries.
class EntryBudget {
 public:
  EntryBudget(std::optional<std::size_t> limit, std::string start)
      : limit_(limit), start_(std::move(start)) {}

  void take_one() {
    if (limit_ && ++used_ > *limit_) {
      throw EntryLimitError("Listing below '" + path_text::to_text(fs_path(start_)) + "' passed " +
                            std::to_string(*limit_) + " entries");
    }
  }

 private:
  std::optional<std::size_t> limit_;
  std::string start_;
  std::size_t used_ = 0;
};

// The entries of a folder in the order the file system gives them; empty when reading it is
// refused for lack of permission. Throws ListingError for any other failure, EntryLimitError as
// soon as the budget is spent (before the entry is looked at).
std::vector<Entry> list_folder(const std::string& dir, EntryBudget& budget) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(fs_path(dir), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    budget.take_one();
    Entry e;
    e.name = path_text::to_text(it->path().filename());
    std::error_code ec2;
    e.dir = it->is_directory(ec2);
    e.link = it->is_symlink(ec2);
    out.push_back(std::move(e));
  }
  if (ec && !refused_for_lack_of_permission(ec)) {
    throw ListingError("Cannot list folder '" + path_text::to_text(fs_path(dir)) +
                       "': " + ec.message());
  }
  return out;
}

class Walker {
 public:
  Walker(std::vector<std::string> elements, const Options& options)
      : elements_(std::move(elements)), options_(options) {
    for (const auto& e : elements_) {
      if (e != "**" && options_.double_star_inside_element_is_error &&
          e.find("**") != std::string::npos) {
        throw PatternError("'**' can only be an entire path component: " + e);
      }
    }
  }

  std::vector<std::string> run(const std::string& start, std::size_t first) {
    budget_.emplace(options_.max_entries, start);
    walk(start, first);
    return std::move(out_);
  }

 private:
  bool hidden_allowed(std::string_view element) const {
    return options_.wildcards_match_hidden || (!element.empty() && element.front() == '.');
  }

  static bool is_hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

  void emit(const std::string& path) {
    if (!path.empty()) out_.push_back(path);
  }

  void walk(const std::string& dir, std::size_t idx) {
    if (idx == elements_.size()) {
      emit(dir);
      return;
    }
    const std::string& element = elements_[idx];
    const bool last = idx + 1 == elements_.size();
    if (element == "**") {
      const auto id = folder_id(dir);
      if (id) ancestors_.push_back(*id);
      walk(dir, idx + 1);  // no folder level at all
      descend(dir, idx);
      if (id) ancestors_.pop_back();
    } else if (has_magic(element)) {
      const CompiledPattern pattern = compile(folded(element, options_.case_insensitive));
      const bool hidden_ok = hidden_allowed(element);
      for (const Entry& e : list_folder(dir, *budget_)) {
        if (!hidden_ok && is_hidden(e.name)) continue;
        if (!last && !e.dir) continue;
        if (!match_compiled(pattern, folded(e.name, options_.case_insensitive))) continue;
        walk(join(dir, e.name), idx + 1);
      }
    } else {
      const std::string child = join(dir, element);
      if (last ? lexists(child) : is_dir(child)) walk(child, idx + 1);
    }
  }

  // Everything below `dir` for the "**" at `idx`, entry by entry: each entry is matched against
  // the rest of the pattern, then (for a folder) its own entries follow.
  void descend(const std::string& dir, std::size_t idx) {
    const bool last = idx + 1 == elements_.size();
    for (const Entry& e : list_folder(dir, *budget_)) {
      if (!options_.wildcards_match_hidden && is_hidden(e.name)) continue;
      const bool enter = e.dir && (options_.double_star_follows_links || !e.link);
      if (!last && !enter) continue;
      const std::string child = join(dir, e.name);
      if (!enter) {
        emit(child);
        continue;
      }
      const auto id = folder_id(child);
      if (id && std::find(ancestors_.begin(), ancestors_.end(), *id) != ancestors_.end()) {
        continue;  // a link back to a folder on the way down
      }
      if (id) ancestors_.push_back(*id);
      walk(child, idx + 1);
      descend(child, idx);
      if (id) ancestors_.pop_back();
    }
  }

  std::vector<std::string> elements_;
  const Options& options_;
  // The folders on the way down from the start to the current one, for the loop guard.
  std::vector<platform::FileIdentity> ancestors_;
  std::optional<EntryBudget> budget_;
  std::vector<std::string> out_;
};

// No file name holds a NUL, and the system reads a path only up to the first one: a pattern or
// folder with a NUL names nothing (and must not stand for the path before the NUL).
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

bool has_magic(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == '*' || c == '?') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

bool match_name(std::string_view pattern, std::string_view name, bool case_insensitive) {
  return match_compiled(compile(folded(pattern, case_insensitive)), folded(name, case_insensitive));
}

std::vector<std::string> glob(std::string_view pattern, const Options& options) {
  if (pattern.empty() || holds_nul(pattern)) return {};
  std::vector<std::string> elements = utils::path_text::elements(pattern);
  const auto first_magic =
      std::find_if(elements.begin(), elements.end(), [](const auto& e) { return has_magic(e); });
  if (first_magic == elements.end()) {
    const std::string path(pattern);
    const bool wants_dir = is_separator(pattern.back());
    if (wants_dir ? is_dir(path) : lexists(path)) return {path};
    return {};
  }
  std::string start = is_separator(pattern.front()) ? std::string(1, kSeparator) : std::string();
  for (auto it = elements.begin(); it != first_magic; ++it) start = join(start, *it);
  if (!start.empty() && !is_dir(start)) return {};
  const auto first = static_cast<std::size_t>(first_magic - elements.begin());
  return Walker(std::move(elements), options).run(start, first);
}

std::vector<std::string> glob_in(std::string_view folder, std::string_view relative_pattern,
                                 const Options& options) {
  if (holds_nul(folder) || holds_nul(relative_pattern)) return {};
  std::string start(folder);
  while (start.size() > 1 && is_separator(start.back())) start.pop_back();
  if (!start.empty() && !is_dir(start)) return {};
  std::vector<std::string> elements = utils::path_text::elements(relative_pattern);
  if (elements.empty()) return {};
  return Walker(std::move(elements), options).run(start, 0);
}

}  // namespace utils::glob
