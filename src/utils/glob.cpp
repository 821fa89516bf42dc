#include "utils/glob.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/file_status.h"
#include "platform/folder_listing.h"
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

struct Listing {
  std::vector<Entry> entries;
  bool refused = false;  // reading the folder was refused for lack of permission
};

// A listed entry as the walks see it: a link counts as a folder when it leads to one.
Entry entry_of(const platform::ListedEntry& listed) {
  Entry e;
  e.name = listed.name;
  e.link = listed.kind == platform::ListedKind::kLink;
  std::error_code ec;
  e.dir =
      listed.kind == platform::ListedKind::kFolder || (e.link && fs::is_directory(listed.path, ec));
  return e;
}

// The entries of a folder in the order the file system gives them; none, and `refused`, when
// reading it is refused for lack of permission. Throws ListingError for any other failure,
// EntryLimitError as soon as the budget is spent (before the entry is looked at).
Listing read_folder(const std::string& dir, EntryBudget& budget) {
  Listing out;
  try {
    platform::FolderListing listing(fs_path(dir));
    while (const std::optional<platform::ListedEntry> listed = listing.next()) {
      budget.take_one();
      out.entries.push_back(entry_of(*listed));
    }
  } catch (const fs::filesystem_error& e) {
    if (!refused_for_lack_of_permission(e.code())) {
      throw ListingError("Cannot list folder '" + path_text::to_text(fs_path(dir)) +
                         "': " + e.code().message());
    }
    out.entries.clear();
    out.refused = true;
  }
  return out;
}

// Whether two names are the same under the options' comparison: byte for byte, or with ASCII
// letters folded (as every pattern element compares).
bool same_name(std::string_view a, std::string_view b, bool case_insensitive) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<unsigned char>(a[i]), case_insensitive) !=
        fold(static_cast<unsigned char>(b[i]), case_insensitive)) {
      return false;
    }
  }
  return true;
}

// The entry that a literal element names in `dir` when looked up by name, spelt as the folder
// spells it, when the options' comparison takes it: a volume that ignores case finds "Data" for
// "data", which an exact comparison refuses.
std::optional<Entry> looked_up(const std::string& dir, const std::string& element,
                               const Options& options) {
  const std::optional<platform::ListedEntry> found = platform::look_up(fs_path(dir), element);
  if (!found || found->kind == platform::ListedKind::kUnknown ||
      !same_name(element, found->name, options.case_insensitive)) {
    return std::nullopt;
  }
  return entry_of(*found);
}

// The entries of `dir` that a literal element (not "." or "..") names, spelt as the folder spells
// them: those whose names are the element under the options' comparison, whatever the volume's
// own rule, which is how PatternSet finds literals in a listing, so both match the same files.
// Where names ignore case the lookup by name finds the one such entry; elsewhere a comparison
// that ignores case needs the listing (the lookup by name where the folder may not be listed).
std::vector<Entry> literal_entries(const std::string& dir, const std::string& element,
                                   const Options& options, EntryBudget& budget) {
  std::vector<Entry> out;
  if (options.case_insensitive && !kCaseInsensitiveNames) {
    Listing listing = read_folder(dir, budget);
    if (!listing.refused) {
      for (Entry& e : listing.entries) {
        if (same_name(element, e.name, true)) out.push_back(std::move(e));
      }
      return out;
    }
  }
  if (std::optional<Entry> e = looked_up(dir, element, options)) out.push_back(std::move(*e));
  return out;
}

std::vector<Entry> list_folder(const std::string& dir, EntryBudget& budget) {
  return read_folder(dir, budget).entries;
}

void check_elements(const std::vector<std::string>& elements, const Options& options) {
  if (!options.double_star_inside_element_is_error) return;
  for (const auto& e : elements) {
    if (e != "**" && e.find("**") != std::string::npos) {
      throw PatternError("'**' can only be an entire path component: " + e);
    }
  }
}

class Walker {
 public:
  Walker(std::vector<std::string> elements, const Options& options)
      : elements_(std::move(elements)), options_(options) {
    check_elements(elements_, options_);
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
    } else if (element == "." || element == "..") {  // no listing holds them: paths
      const std::string child = join(dir, element);
      if (last ? lexists(child) : is_dir(child)) walk(child, idx + 1);
    } else {
      for (const Entry& e : literal_entries(dir, element, options_, *budget_)) {
        if (last || e.dir) walk(join(dir, e.name), idx + 1);
      }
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

void check_pattern(std::string_view pattern, const Options& options) {
  check_elements(utils::path_text::elements(pattern), options);
}

// ---- PatternSet
//
// The patterns form a tree of elements from the folder down: a node stands for the elements read
// so far, and its children are the next elements, literal names (looked up by name), "." and ".."
// (looked up as paths: no listing holds them), wildcards, and "**". A node where a pattern ends is
// terminal. The walk carries, into each folder, the nodes whose elements have matched the path
// to it; a node reached through "**" also goes on into every sub-folder that "**" may enter.
// That is where the per-pattern walk's loop guard comes in: it skips a folder that a "**" of the
// pattern already went through on the way down. So each active node carries those folders (its
// ancestry, by depth) along; the same node reached with another ancestry is kept apart.

namespace pattern_set_detail {

// The longest literal run, in characters, that the wildcard index keys on: long enough to tell
// generated names apart ("report-000123"), short enough that a name is looked up at most this many
// times per character.
constexpr std::size_t kMaxGramLength = 8;
// A node with more wildcard children than this finds them through an index; with fewer, trying
// each costs less than looking them up.
constexpr std::size_t kIndexedWildcards = 8;
// Steps of work (an entry looked at for one node, a wildcard tried, a pattern compiled) between two
// stop checks: a few thousand steps take well under a millisecond.
constexpr std::size_t kStepsPerStopCheck = 4096;

constexpr std::uint64_t kGramBasis = 14695981039346656037ull;  // FNV-1a
constexpr std::uint64_t kGramPrime = 1099511628211ull;
std::uint64_t gram_step(std::uint64_t hash, char32_t c) { return (hash ^ c) * kGramPrime; }

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct Wildcard {
  CompiledPattern pattern;  // folded when names compare without regard to case
  std::size_t child = 0;    // the node this element leads to
  bool hidden_ok = false;   // may match names that begin with "."
  std::uint32_t id = 0;     // position among all wildcards of the set
};

// The wildcards of one node by one literal run each: a name can only match a wildcard whose run
// (a hash of it; a collision only adds a candidate) occurs in the name. Each wildcard is filed
// under the run of its that fewest wildcards of the node share.
struct WildcardIndex {
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_run;  // hash -> positions
  std::vector<std::uint32_t> unkeyed;  // wildcards without any literal character
  std::uint32_t run_lengths = 0;       // bit n set when some key is n characters long
};

struct Node {
  std::string spelling;  // the element that leads here, as first written
  bool terminal = false;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> literals;  // folded
  std::vector<std::size_t> path_literals;                                            // "." and ".."
  std::vector<Wildcard> wildcards;
  std::optional<std::size_t> star;  // the node after a "**" element
  bool after_star = false;          // this node is one: it goes on into sub-folders
  std::unique_ptr<WildcardIndex> index;

  bool leads_on() const {
    return !literals.empty() || !path_literals.empty() || !wildcards.empty() || star.has_value();
  }
};

std::string folded_bytes(std::string_view text, bool case_insensitive) {
  std::string out(text);
  if (case_insensitive) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

struct RunKey {
  std::uint64_t hash = 0;
  std::uint32_t length = 0;
  bool operator<(const RunKey& o) const { return hash < o.hash; }
  bool operator==(const RunKey& o) const { return hash == o.hash; }
};

// The keys a wildcard could be filed under: every kMaxGramLength-long piece of each literal run,
// and each shorter run whole.
std::vector<RunKey> run_keys(const CompiledPattern& pattern) {
  std::vector<RunKey> keys;
  std::u32string run;
  const auto close_run = [&] {
    if (run.size() >= kMaxGramLength) {
      for (std::size_t i = 0; i + kMaxGramLength <= run.size(); ++i) {
        std::uint64_t hash = kGramBasis;
        for (std::size_t j = i; j < i + kMaxGramLength; ++j) hash = gram_step(hash, run[j]);
        keys.push_back({hash, kMaxGramLength});
      }
    } else if (!run.empty()) {
      std::uint64_t hash = kGramBasis;
      for (const char32_t c : run) hash = gram_step(hash, c);
      keys.push_back({hash, static_cast<std::uint32_t>(run.size())});
    }
    run.clear();
  };
  for (const Token& token : pattern.tokens) {
    if (token.kind == Token::kLiteral) {
      run.push_back(token.ch);
    } else {
      close_run();
    }
  }
  close_run();
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::unique_ptr<WildcardIndex> index_wildcards(const std::vector<Wildcard>& wildcards) {
  std::vector<std::vector<RunKey>> keys(wildcards.size());
  std::unordered_map<std::uint64_t, std::uint32_t> sharing;
  for (std::size_t i = 0; i < wildcards.size(); ++i) {
    keys[i] = run_keys(wildcards[i].pattern);
    for (const RunKey& key : keys[i]) ++sharing[key.hash];
  }
  auto index = std::make_unique<WildcardIndex>();
  for (std::size_t i = 0; i < wildcards.size(); ++i) {
    const auto position = static_cast<std::uint32_t>(i);
    if (keys[i].empty()) {
      index->unkeyed.push_back(position);
      continue;
    }
    const RunKey* best = &keys[i].front();
    for (const RunKey& key : keys[i]) {
      const std::uint32_t shared = sharing[key.hash];
      const std::uint32_t best_shared = sharing[best->hash];
      if (shared < best_shared || (shared == best_shared && key.length > best->length)) {
        best = &key;
      }
    }
    index->by_run[best->hash].push_back(position);
    index->run_lengths |= 1u << best->length;
  }
  return index;
}

}  // namespace pattern_set_detail

using pattern_set_detail::Node;
using pattern_set_detail::Wildcard;

struct PatternSet::Compiled {
  Options options;
  std::vector<Node> nodes;  // nodes[0] stands for the folder itself
  std::uint32_t wildcard_count = 0;
  // While compiling: (node, element) -> position of the wildcard among the node's wildcards.
  std::unordered_map<std::string, std::size_t> wildcard_at;

  std::size_t new_node(std::string spelling) {
    nodes.emplace_back();
    nodes.back().spelling = std::move(spelling);
    return nodes.size() - 1;
  }

  std::size_t child(std::size_t node, const std::string& element) {
    if (element == "**") {
      if (!nodes[node].star) {
        const std::size_t star = new_node(element);
        nodes[star].after_star = true;
        nodes[node].star = star;
      }
      return *nodes[node].star;
    }
    if (element == "." || element == "..") {
      for (const std::size_t c : nodes[node].path_literals) {
        if (nodes[c].spelling == element) return c;
      }
      const std::size_t c = new_node(element);
      nodes[node].path_literals.push_back(c);
      return c;
    }
    if (has_magic(element)) {
      std::string key = std::to_string(node);
      key += '\0';
      key += element;
      const auto [it, added] =
          wildcard_at.try_emplace(std::move(key), nodes[node].wildcards.size());
      if (!added) return nodes[node].wildcards[it->second].child;
      const std::size_t c = new_node(element);
      Wildcard wildcard;
      wildcard.pattern = compile(folded(element, options.case_insensitive));
      wildcard.child = c;
      wildcard.hidden_ok = options.wildcards_match_hidden || element.front() == '.';
      wildcard.id = wildcard_count++;
      nodes[node].wildcards.push_back(std::move(wildcard));
      return c;
    }
    std::string key = pattern_set_detail::folded_bytes(element, options.case_insensitive);
    const auto found = nodes[node].literals.find(key);
    if (found != nodes[node].literals.end()) return found->second;
    const std::size_t c = new_node(element);
    nodes[node].literals.emplace(std::move(key), c);
    return c;
  }
};

namespace {

using pattern_set_detail::kStepsPerStopCheck;

// The folders on the way down that a "**" has gone through, by depth: where it began and each
// level it went down, for every "**" of the pattern so far, as glob_in's loop guard keeps them.
// Inclusive intervals of depths, in order; usually one or none.
using Ancestry = std::vector<std::pair<std::size_t, std::size_t>>;

Ancestry with_depth(Ancestry ancestry, std::size_t depth) {
  if (!ancestry.empty() && ancestry.back().second + 1 >= depth) {
    ancestry.back().second = std::max(ancestry.back().second, depth);
  } else {
    ancestry.emplace_back(depth, depth);
  }
  return ancestry;
}

// One walk of a PatternSet below one folder. Holds the per-walk state (the folders on the way
// down, marks for de-duplication, the results); used once, by one thread.
class SetWalk {
 public:
  SetWalk(const PatternSet::Compiled& compiled, bool entries_only, const StopCheck& stop,
          std::string start)
      : set_(compiled),
        entries_only_(entries_only),
        stop_(stop),
        start_(std::move(start)),
        budget_(compiled.options.max_entries, start_),
        node_mark_(compiled.nodes.size(), 0),
        wildcard_mark_(compiled.wildcard_count, 0) {}

  std::vector<std::string> run() {
    std::error_code ec;
    const bool real_dir = fs::is_directory(fs::symlink_status(fs_path(start_), ec));
    States root{.list = {}, .mark = next_mark()};
    add(root, {.node = 0, .ancestry = {}});
    visit(start_, 0, std::move(root), kNothingBelow, real_dir, folder_id(start_));
    std::sort(out_.begin(), out_.end());
    out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
    return std::move(out_);
  }

 private:
  static constexpr std::ptrdiff_t kNothingBelow = -1;

  // A node whose elements have matched the path to the folder being visited.
  struct Active {
    std::size_t node;
    Ancestry ancestry;
  };
  // The nodes active in one folder, each (node, ancestry) once; node_mark_[node] == mark when the
  // node is among them.
  struct States {
    std::vector<Active> list;
    std::uint32_t mark;
  };
  // What a folder's entry brings into the walk below it.
  struct Below {
    States states;
    // Everything below is wanted (a matched folder, with entries_only): the depth where that
    // "**/*" walk began. Its ancestry is every depth from there on; when two begin, the later one
    // enters every folder the earlier one does, so only that one is kept.
    std::ptrdiff_t all_start = kNothingBelow;
  };

  const Node& node(std::size_t index) const { return set_.nodes[index]; }
  const Options& options() const { return set_.options; }

  void step(std::size_t steps = 1) {
    work_ += steps;
    if (work_ >= kStepsPerStopCheck) {
      work_ = 0;
      throw_if_stopped(stop_);
    }
  }

  std::uint32_t next_mark() {
    if (++mark_ == 0) {  // wrapped: forget every old mark
      std::fill(node_mark_.begin(), node_mark_.end(), 0);
      mark_ = 1;
    }
    return mark_;
  }

  void add(States& states, Active active) {
    if (node_mark_[active.node] == states.mark) {
      for (const Active& known : states.list) {
        if (known.node == active.node && known.ancestry == active.ancestry) return;
      }
    }
    node_mark_[active.node] = states.mark;
    states.list.push_back(std::move(active));
  }

  // Whether a folder below the one at `depth` may be entered by "**": not when it is one that a
  // "**" already went through on the way down (a link back up, a folder mounted inside itself).
  bool may_enter(const std::optional<platform::FileIdentity>& id, const Ancestry& ancestry) const {
    if (!id) return true;
    for (const auto& [first, last] : ancestry) {
      for (std::size_t k = first; k <= last; ++k) {
        if (ids_[k] == id) return false;
      }
    }
    return true;
  }
  bool may_enter(const std::optional<platform::FileIdentity>& id, std::ptrdiff_t all_start,
                 std::size_t depth) const {
    return may_enter(id, Ancestry{{static_cast<std::size_t>(all_start), depth}});
  }

  // A match at `path`. With entries_only, a folder (links not followed) is not given itself but
  // wants everything below it, from `depth` on.
  void matched(const std::string& path, bool real_dir, std::size_t depth,
               std::ptrdiff_t& all_start) {
    if (entries_only_ && real_dir) {
      all_start = std::max(all_start, static_cast<std::ptrdiff_t>(depth));
    } else if (!path.empty()) {
      out_.push_back(path);
    }
  }

  void visit(const std::string& dir, std::size_t depth, States states, std::ptrdiff_t all_start,
             bool real_dir, std::optional<platform::FileIdentity> id) {
    ids_.resize(depth);
    ids_.push_back(id);
    step();
    // "**" stands for no level too: the node after it is active here as well, and when a pattern
    // ends with it, this folder itself matches.
    for (std::size_t i = 0; i < states.list.size(); ++i) {
      const std::optional<std::size_t> star = node(states.list[i].node).star;
      if (!star) continue;
      add(states, {.node = *star, .ancestry = with_depth(states.list[i].ancestry, depth)});
      if (node(*star).terminal) matched(dir, real_dir, depth, all_start);
    }
    bool list = all_start != kNothingBelow;
    for (const Active& active : states.list) {
      const Node& n = node(active.node);
      for (const std::size_t child : n.path_literals) look_up(dir, depth, active, child);
      if (!n.literals.empty() || !n.wildcards.empty() || n.after_star) list = true;
    }
    if (!list) return;
    const Listing listing = read_folder(dir, budget_);
    if (listing.refused) {
      // Names can still be looked up in a folder that may not be listed.
      for (const Active& active : states.list) {
        for (const auto& literal : node(active.node).literals) {
          look_up_literal(dir, depth, active, literal.second);
        }
      }
      return;
    }
    for (const Entry& entry : listing.entries) visit_entry(dir, depth, states, all_start, entry);
  }

  // "." or ".." looked up as a path below `dir`: no listing holds them.
  void look_up(const std::string& dir, std::size_t depth, const Active& from, std::size_t child) {
    step();
    const std::string path = join(dir, node(child).spelling);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(fs_path(path), ec);
    if (!fs::exists(status)) return;
    found_by_name(path, fs::is_directory(status), is_dir(path), depth, from, child);
  }

  // A literal element looked up by name in a folder that may not be listed, taken as glob_in
  // takes it (the folder's spelling, the options' comparison).
  void look_up_literal(const std::string& dir, std::size_t depth, const Active& from,
                       std::size_t child) {
    step();
    const std::optional<Entry> e = looked_up(dir, node(child).spelling, options());
    if (!e) return;
    found_by_name(join(dir, e->name), e->dir && !e->link, e->dir, depth, from, child);
  }

  void found_by_name(const std::string& path, bool real_dir, bool leads_to_dir, std::size_t depth,
                     const Active& from, std::size_t child) {
    const Node& c = node(child);
    Below below{.states = {.list = {}, .mark = next_mark()}};
    if (c.terminal) matched(path, real_dir, depth + 1, below.all_start);
    if (c.leads_on() && leads_to_dir) add(below.states, {.node = child, .ancestry = from.ancestry});
    if (!below.states.list.empty() || below.all_start != kNothingBelow) {
      visit(path, depth + 1, std::move(below.states), below.all_start, real_dir, folder_id(path));
    }
  }

  void visit_entry(const std::string& dir, std::size_t depth, const States& states,
                   std::ptrdiff_t all_start, const Entry& entry) {
    const std::string path = join(dir, entry.name);
    const bool hidden = !entry.name.empty() && entry.name.front() == '.';
    const bool real_dir = entry.dir && !entry.link;
    const bool enterable = entry.dir && (options().double_star_follows_links || !entry.link);
    const bool stars_see_it = options().wildcards_match_hidden || !hidden;
    std::optional<std::optional<platform::FileIdentity>> id;
    const auto identity = [&]() -> const std::optional<platform::FileIdentity>& {
      if (!id) id = folder_id(path);
      return *id;
    };
    std::optional<std::string> key;
    std::optional<std::u32string> name;

    Below below{.states = {.list = {}, .mark = next_mark()}};
    const auto child_matched = [&](const Active& from, std::size_t child) {
      const Node& c = node(child);
      if (c.terminal) matched(path, real_dir, depth + 1, below.all_start);
      if (c.leads_on() && entry.dir) add(below.states, {.node = child, .ancestry = from.ancestry});
    };

    for (const Active& active : states.list) {
      step();
      const Node& n = node(active.node);
      if (!n.literals.empty()) {
        if (!key) key = pattern_set_detail::folded_bytes(entry.name, options().case_insensitive);
        const auto found = n.literals.find(*key);
        if (found != n.literals.end()) child_matched(active, found->second);
      }
      if (!n.wildcards.empty()) {
        if (!name) name = folded(entry.name, options().case_insensitive);
        for_each_candidate(n, *name, [&](const Wildcard& wildcard) {
          if (hidden && !wildcard.hidden_ok) return;
          step(wildcard.pattern.tokens.size());
          if (match_compiled(wildcard.pattern, *name)) child_matched(active, wildcard.child);
        });
      }
      // Below "**": every entry is one more level, and folders are entered.
      if (n.after_star && stars_see_it) {
        if (!enterable) {
          if (n.terminal) matched(path, real_dir, depth + 1, below.all_start);
        } else if (may_enter(identity(), active.ancestry)) {
          if (n.terminal) matched(path, real_dir, depth + 1, below.all_start);
          add(below.states,
              {.node = active.node, .ancestry = with_depth(active.ancestry, depth + 1)});
        }
      }
    }
    // Everything below a matched folder: each entry but folders, and the folders' own entries.
    if (all_start != kNothingBelow && stars_see_it) {
      if (!real_dir) out_.push_back(path);
      if (enterable && may_enter(identity(), all_start, depth)) {
        below.all_start = std::max(below.all_start, all_start);
      }
    }
    if ((!below.states.list.empty() || below.all_start != kNothingBelow) && entry.dir) {
      visit(path, depth + 1, std::move(below.states), below.all_start, real_dir, identity());
    }
  }

  // Calls `use` with each wildcard of `n` that may match `name`: all of them, or those the index
  // finds, each once.
  template <class Use>
  void for_each_candidate(const Node& n, const std::u32string& name, const Use& use) {
    if (!n.index) {
      for (const Wildcard& wildcard : n.wildcards) use(wildcard);
      return;
    }
    const pattern_set_detail::WildcardIndex& index = *n.index;
    for (const std::uint32_t position : index.unkeyed) use(n.wildcards[position]);
    if (++wildcard_round_ == 0) {
      std::fill(wildcard_mark_.begin(), wildcard_mark_.end(), 0);
      wildcard_round_ = 1;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::uint64_t hash = pattern_set_detail::kGramBasis;
      const std::size_t longest = std::min(pattern_set_detail::kMaxGramLength, name.size() - i);
      step(longest);
      for (std::size_t length = 1; length <= longest; ++length) {
        hash = pattern_set_detail::gram_step(hash, name[i + length - 1]);
        if ((index.run_lengths & (1u << length)) == 0) continue;
        const auto found = index.by_run.find(hash);
        if (found == index.by_run.end()) continue;
        for (const std::uint32_t position : found->second) {
          const Wildcard& wildcard = n.wildcards[position];
          if (wildcard_mark_[wildcard.id] == wildcard_round_) continue;
          wildcard_mark_[wildcard.id] = wildcard_round_;
          use(wildcard);
        }
      }
    }
  }

  const PatternSet::Compiled& set_;
  const bool entries_only_;
  const StopCheck& stop_;
  const std::string start_;
  EntryBudget budget_;
  std::size_t work_ = 0;
  // ids_[d]: the identity of the folder at depth d on the way down to the one being visited.
  std::vector<std::optional<platform::FileIdentity>> ids_;
  std::uint32_t mark_ = 0;
  std::vector<std::uint32_t> node_mark_;
  std::uint32_t wildcard_round_ = 0;
  std::vector<std::uint32_t> wildcard_mark_;
  std::vector<std::string> out_;
};

// The start of a walk below `folder` as glob_in takes it; nothing when there is nothing to walk.
std::optional<std::string> walk_start(std::string_view folder) {
  if (holds_nul(folder)) return std::nullopt;
  std::string start(folder);
  while (start.size() > 1 && is_separator(start.back())) start.pop_back();
  if (!start.empty() && !is_dir(start)) return std::nullopt;
  return start;
}

}  // namespace

PatternSet::PatternSet(const std::vector<std::string>& relative_patterns, const Options& options,
                       const StopCheck& stop)
    : compiled_([&] {
        auto compiled = std::make_unique<Compiled>();
        compiled->options = options;
        compiled->new_node("");
        std::size_t steps = 0;
        for (const std::string& pattern : relative_patterns) {
          steps += 1 + pattern.size() / 64;
          if (steps >= kStepsPerStopCheck) {
            steps = 0;
            throw_if_stopped(stop);
          }
          if (holds_nul(pattern)) continue;
          const std::vector<std::string> elements = utils::path_text::elements(pattern);
          check_elements(elements, options);
          if (elements.empty()) continue;
          std::size_t node = 0;
          for (const std::string& element : elements) node = compiled->child(node, element);
          compiled->nodes[node].terminal = true;
        }
        compiled->wildcard_at.clear();
        for (Node& node : compiled->nodes) {
          if (node.wildcards.size() <= pattern_set_detail::kIndexedWildcards) continue;
          throw_if_stopped(stop);
          node.index = pattern_set_detail::index_wildcards(node.wildcards);
        }
        return std::unique_ptr<const Compiled>(std::move(compiled));
      }()) {}

PatternSet::~PatternSet() = default;
PatternSet::PatternSet(PatternSet&&) noexcept = default;
PatternSet& PatternSet::operator=(PatternSet&&) noexcept = default;

std::vector<std::string> PatternSet::glob_in(std::string_view folder, const StopCheck& stop) const {
  const auto start = walk_start(folder);
  if (!start) return {};
  return SetWalk(*compiled_, false, stop, *start).run();
}

std::vector<std::string> PatternSet::entries_in(std::string_view folder,
                                                const StopCheck& stop) const {
  const auto start = walk_start(folder);
  if (!start) return {};
  return SetWalk(*compiled_, true, stop, *start).run();
}

}  // namespace utils::glob
