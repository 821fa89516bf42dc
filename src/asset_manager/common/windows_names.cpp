#include "asset_manager/common/windows_names.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include "utils/json_text.h"
#include "utils/record.h"

namespace asset_manager {

namespace {

// Local paths separate their elements with "/" alone, on every platform. A "\" is a character
// of a name there (legal on POSIX systems), which Windows would take as a separator and so write
// another file than the index names: it is refused as a forbidden character.
constexpr char kSeparator = '/';
// Characters the Win32 name rules forbid besides the control characters and ':' (reported on
// its own: it opens an alternate data stream rather than failing). "/" only reaches here when a
// caller hands over a whole path as one element.
constexpr std::string_view kForbidden = "<>\"|?*/\\";

// The three superscript digits that Windows also reads as port numbers (COM¹, LPT³), in UTF-8.
constexpr std::array<std::string_view, 3> kSuperscriptDigits = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Whether `base` (an element up to its first dot, trailing spaces dropped, as Windows looks at
// it) names a device.
bool is_device_name(std::string_view base) {
  const std::string upper = ascii_upper(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  const std::string_view port = std::string_view(upper).substr(3);
  if (port.size() == 1 && port[0] >= '0' && port[0] <= '9') return true;
  return std::find(kSuperscriptDigits.begin(), kSuperscriptDigits.end(), port) !=
         kSuperscriptDigits.end();
}

std::string hex_code(unsigned char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  return std::string("U+00") + kHex[c >> 4] + kHex[c & 0xF];
}

// Lower case of the letters whose two cases Windows' upper-case table pairs and whose UTF-8
// forms have the same length (two bytes); every other code point is its own fold.
char32_t fold_two_byte(char32_t cp) {
  if (cp == 0xB5) return 0x3BC;                                  // micro sign, Greek mu
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;  // Latin-1 letters
  if ((cp >= 0x100 && cp <= 0x12F) || (cp >= 0x132 && cp <= 0x137) ||
      (cp >= 0x14A && cp <= 0x177)) {
    return cp | 1;  // Latin Extended-A: upper case even, lower case odd
  }
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
    return cp % 2 == 1 ? cp + 1 : cp;  // upper case odd, lower case even
  }
  if (cp == 0x178) return 0xFF;  // Y with diaeresis
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (cp >= 0x38E && cp <= 0x38F) return cp + 0x3F;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;  // Greek
  if (cp == 0x3C2) return 0x3C3;                                    // final sigma
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;                 // Cyrillic
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  return cp;
}

void append_folded(std::string& out, std::string_view element) {
  for (std::size_t i = 0; i < element.size(); ++i) {
    const auto lead = static_cast<unsigned char>(element[i]);
    if (lead >= 'A' && lead <= 'Z') {
      out += static_cast<char>(lead - 'A' + 'a');
    } else if (lead >= 0xC2 && lead <= 0xDF && i + 1 < element.size() &&
               (static_cast<unsigned char>(element[i + 1]) & 0xC0) == 0x80) {
      const auto trail = static_cast<unsigned char>(element[i + 1]);
      const char32_t folded =
          fold_two_byte(static_cast<char32_t>(((lead & 0x1F) << 6) | (trail & 0x3F)));
      out += static_cast<char>(0xC0 | (folded >> 6));
      out += static_cast<char>(0x80 | (folded & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(lead);
    }
  }
}

// Calls `visit` with each element of `local_path`, split at "/".
template <class Visit>
void for_each_element(std::string_view local_path, Visit visit) {
  std::size_t start = 0;
  while (start <= local_path.size()) {
    const std::size_t end = local_path.find(kSeparator, start);
    visit(local_path.substr(start,
                            end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The path as Windows resolves its elements ('\0' between them), folded or as written.
std::string normal_path(std::string_view local_path, bool fold) {
  std::string out;
  out.reserve(local_path.size());
  for_each_element(local_path, [&](std::string_view element) {
    if (element.empty() || element == ".") return;
    if (!out.empty()) out += '\0';
    if (fold) {
      append_folded(out, element);
    } else {
      out += element;
    }
  });
  return out;
}

std::string json_quoted(std::string_view text) { return utils::quote_json_string(text); }

std::string shown_prefix(std::string text, std::size_t length) {
  text.resize(length);
  std::replace(text.begin(), text.end(), '\0', '/');
  return text;
}

std::string collision_message(const std::vector<IndexEntry>& entries,
                              const WindowsCollision& collision) {
  const std::string& first = entries[collision.first].local_path;
  const std::string& second = entries[collision.second].local_path;
  const std::string where = " (entry " + std::to_string(collision.first) + ")";
  constexpr std::string_view kWhy = ": Windows does not tell names apart by case.";
  if (!collision.folder) {
    return "Local path " + json_quoted(second) + " names the same file on Windows as " +
           json_quoted(first) + where + std::string(kWhy);
  }
  const std::string first_normal = normal_path(first, false);
  const std::string second_normal = normal_path(second, false);
  if (first_normal.size() < second_normal.size()) {  // `first` is the file
    return "Local path " + json_quoted(second) + " needs the folder " +
           json_quoted(shown_prefix(second_normal, first_normal.size())) +
           ", which on Windows is the file " + json_quoted(first) + where + std::string(kWhy);
  }
  return "Local path " + json_quoted(second) + " names on Windows the folder " +
         json_quoted(shown_prefix(first_normal, second_normal.size())) + " of " +
         json_quoted(first) + where + std::string(kWhy);
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view element) {
  if (element.empty() || element == "." || element == "..") return std::nullopt;
  for (const char c : element) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return "holds the control character " + hex_code(byte);
    if (c == ':')
      return std::string("holds \":\", which Windows reads as an alternate data stream");
    if (kForbidden.find(c) != std::string_view::npos) {
      return "holds " + json_quoted(std::string_view(&c, 1)) + ", which Windows forbids in names";
    }
  }
  // Windows looks at the name up to its first dot, trailing spaces dropped: "con.txt" and
  // "COM1 .log" open the devices too.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (is_device_name(base)) return "names the device " + ascii_upper(base);
  if (element.back() == '.') return std::string("ends with a dot, which Windows drops");
  if (element.back() == ' ') return std::string("ends with a space, which Windows drops");
  return std::nullopt;
}

std::optional<std::string> windows_path_problem(std::string_view local_path) {
  std::optional<std::string> problem;
  for_each_element(local_path, [&](std::string_view element) {
    if (problem) return;
    if (auto reason = windows_name_problem(element)) problem = json_quoted(element) + " " + *reason;
  });
  return problem;
}

std::string windows_path_key(std::string_view local_path) { return normal_path(local_path, true); }

std::vector<WindowsCollision> find_windows_collisions(const std::vector<IndexEntry>& entries,
                                                      std::size_t limit) {
  std::vector<WindowsCollision> found;
  if (limit == 0) return found;
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const IndexEntry& entry : entries) keys.push_back(windows_path_key(entry.local_path));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable: within one key the entries stay in list order, so a group's first is its earliest.
  // With '\0' between elements the keys of the paths below a folder sort right after the
  // folder's own key: "a" < "a\0x" < "a!" and "a\0x" < "ab".
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  const auto add = [&](std::size_t a, std::size_t b, bool folder) {
    found.push_back({.first = std::min(a, b), .second = std::max(a, b), .folder = folder});
    return found.size() >= limit;
  };

  for (std::size_t g = 0; g < order.size();) {
    const std::string& key = keys[order[g]];
    const std::size_t head = order[g];
    const std::string written = normal_path(entries[head].local_path, false);
    std::size_t next = g + 1;
    for (; next < order.size() && keys[order[next]] == key; ++next) {
      if (normal_path(entries[order[next]].local_path, false) != written &&
          add(head, order[next], false)) {
        return found;
      }
    }
    // The paths that take this file's name as a folder follow at once; the first of them that
    // spells the folder another way collides (the same spelling is a file and a folder on any
    // system and is not this check's business).
    for (std::size_t below = next; below < order.size() && keys[order[below]].size() > key.size() &&
                                   keys[order[below]].compare(0, key.size(), key) == 0 &&
                                   keys[order[below]][key.size()] == '\0';
         ++below) {
      const std::string other = normal_path(entries[order[below]].local_path, false);
      if (other.compare(0, written.size(), written) != 0) {
        if (add(head, order[below], true)) return found;
        break;
      }
    }
    g = next;
  }
  std::sort(found.begin(), found.end(), [](const WindowsCollision& a, const WindowsCollision& b) {
    return std::pair(a.second, a.first) < std::pair(b.second, b.first);
  });
  return found;
}

std::vector<WindowsEntryProblem> windows_entry_problems(const std::vector<IndexEntry>& entries,
                                                        std::size_t limit) {
  std::vector<WindowsEntryProblem> problems;
  for (std::size_t i = 0; i < entries.size() && problems.size() < limit; ++i) {
    if (auto problem = windows_path_problem(entries[i].local_path)) {
      problems.push_back({.entry = i,
                          .message = "Local path " + json_quoted(entries[i].local_path) +
                                     " cannot be written on Windows: " + *problem + "."});
    }
  }
  if (problems.size() < limit) {
    for (const auto& collision : find_windows_collisions(entries, limit - problems.size())) {
      problems.push_back(
          {.entry = collision.second, .message = collision_message(entries, collision)});
    }
  }
  return problems;
}

void refuse_entries_windows_cannot_hold(const std::vector<IndexEntry>& entries) {
  const auto problems = windows_entry_problems(entries);
  if (problems.empty()) return;
  using utils::record::Json;
  Json by_entry = Json::object();
  for (const auto& problem : problems) {
    by_entry[std::to_string(problem.entry)]["local_path"].push_back(problem.message);
  }
  throw utils::record::ValidationError(Json{{"entries", std::move(by_entry)}});
}

}  // namespace asset_manager
