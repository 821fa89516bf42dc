#include "utils/path_text.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace utils::path_text {
namespace {

bool is_absolute(std::string_view path) { return !path.empty() && is_separator(path.front()); }

}  // namespace

std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool is_separator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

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

std::string normalize(std::string_view path, Root root) {
  if (path.empty()) return ".";
  const bool absolute_path = is_absolute(path);
#if defined(_WIN32)
  const bool double_root = false;
#else
  const bool double_root =
      root == Root::kPosix && path.starts_with("//") && !path.substr(2).starts_with('/');
#endif
  std::vector<std::string> kept;
  for (auto& e : elements(path)) {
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
  std::string out = absolute_path ? std::string(double_root ? 2 : 1, kSeparator) : std::string();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string absolute(std::string_view path) {
  if (is_absolute(path)) return normalize(path);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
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
  const auto p = std::filesystem::weakly_canonical(std::filesystem::path(absolute(path)), ec);
  return ec ? absolute(path) : normalize(p.string());
}

}  // namespace utils::path_text
