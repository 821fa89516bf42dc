#include "utils/path_text.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "utils/utf8.h"

namespace utils::path_text {
namespace {

bool separator_of(char c, PathRules rules) {
  return c == '/' || (rules == PathRules::kWindows && c == '\\');
}

bool is_drive_letter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The length of what stands before the root under Windows rules: "C:" (2), or a UNC
// "\\server\share" (or "\\server" alone); 0 under POSIX rules and for other paths. A UNC
// prefix needs a server name: "\\\\x" is a rooted path, not a share.
std::size_t drive_length(std::string_view path, PathRules rules) {
  if (rules != PathRules::kWindows) return 0;
  if (is_drive_letter(path)) return 2;
  const auto sep = [](char c) { return separator_of(c, PathRules::kWindows); };
  if (path.size() < 3 || !sep(path[0]) || !sep(path[1]) || sep(path[2])) return 0;
  std::size_t end = 2;
  while (end < path.size() && !sep(path[end])) ++end;  // the server
  if (end == path.size()) return end;
  std::size_t share = end + 1;
  while (share < path.size() && !sep(path[share])) ++share;
  return share;
}

bool is_absolute(std::string_view path, PathRules rules = kNativeRules) {
  const std::size_t drive = drive_length(path, rules);
  if (drive > 2) return true;  // a UNC share is always absolute
  return drive < path.size() && separator_of(path[drive], rules);
}

std::vector<std::string> elements_of(std::string_view path, PathRules rules) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separator_of(path[i], rules)) {
      if (i > start) out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path to_path(std::string_view text) {
#if defined(_WIN32)
  const std::u16string wide = utf8::to_utf16(text);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::string to_text(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::wstring& wide = path.native();
  return utf8::from_utf16(std::u16string(wide.begin(), wide.end()));
#else
  return path.native();
#endif
}

std::string to_generic_text(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::wstring wide = path.generic_wstring();
  return utf8::from_utf16(std::u16string(wide.begin(), wide.end()));
#else
  return path.generic_string();
#endif
}

std::vector<std::string> elements(std::string_view path) { return elements_of(path, kNativeRules); }

bool is_separator(char c) { return separator_of(c, kNativeRules); }

std::pair<std::string, std::string> split(std::string_view path) {
  std::size_t cut = path.size();
  while (cut > 0 && !is_separator(path[cut - 1])) --cut;
  std::string_view head = path.substr(0, cut);
  const std::string_view tail = path.substr(cut);
  std::size_t keep = head.size();
  while (keep > 0 && is_separator(head[keep - 1])) --keep;
  if (keep > 0) head = head.substr(0, keep);
  return {std::string(head), std::string(tail)};
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() || is_absolute(b)) return std::string(b);
  std::string out(a);
  if (!is_separator(out.back())) out += kSeparator;
  out += b;
  return out;
}

std::string normalize(std::string_view path, Root root, PathRules rules) {
  if (path.empty()) return ".";
  const char separator = rules == PathRules::kWindows ? '\\' : '/';
  std::string drive(path.substr(0, drive_length(path, rules)));
  for (char& c : drive) {
    if (c == '/') c = separator;
  }
  const std::string_view rest = path.substr(drive.size());
  const bool absolute_path = !rest.empty() && separator_of(rest.front(), rules);
  const bool double_root = rules == PathRules::kPosix && root == Root::kPosix &&
                           rest.starts_with("//") && !rest.substr(2).starts_with('/');
  std::vector<std::string> kept;
  for (auto& e : elements_of(rest, rules)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (absolute_path) continue;  // nothing above the root
    }
    kept.push_back(std::move(e));
  }
  std::string out = drive;
  if (absolute_path) out.append(double_root ? 2 : 1, separator);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += separator;
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string absolute(std::string_view path) {
  if (is_absolute(path)) return normalize(path);
  std::error_code ec;
  const std::string cwd = to_text(std::filesystem::current_path(ec));
  return normalize(join(cwd, path));
}

std::string relative(std::string_view path, std::string_view start) {
  const auto to = elements(absolute(path));
  const auto from = elements(absolute(start));
  std::size_t common = 0;
  while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) out = join(out, "..");
  for (std::size_t i = common; i < to.size(); ++i) out = join(out, to[i]);
  return out.empty() ? "." : out;
}

std::string resolved(std::string_view path) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(to_path(absolute(path)), ec);
  return ec ? absolute(path) : normalize(to_text(p));
}

}  // namespace utils::path_text
