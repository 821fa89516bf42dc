#include "asset_manager/common/version_without_asset.h"

#include <vector>

namespace asset_manager {

using namespace utils::record;

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool is_separator(char c) { return c == '/' || c == '\\'; }
#else
constexpr char kSeparator = '/';
bool is_separator(char c) { return c == '/'; }
#endif

}  // namespace

std::string normalise_path_text(std::string_view path) {
  if (path.empty()) return ".";
  // A leading separator makes the path absolute; POSIX keeps exactly two leading ones.
  std::size_t leading = 0;
  while (leading < path.size() && is_separator(path[leading])) ++leading;
#ifdef _WIN32
  const std::string root = leading > 0 ? std::string(1, kSeparator) : std::string();
#else
  const std::string root = leading == 2 ? "//" : leading > 0 ? "/" : "";
#endif
  std::vector<std::string_view> elements;
  std::size_t start = leading;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      // dropped
    } else if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (root.empty()) {
        elements.push_back(element);
      }
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string result = root;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) result += kSeparator;
    result += elements[i];
  }
  return result.empty() ? "." : result;
}

VersionWithoutAsset::VersionWithoutAsset(std::string name_, std::string url_,
                                         utils::UtcDateTime created_, std::string user_)
    : name(std::move(name_)), url(std::move(url_)), created(created_), user(std::move(user_)) {}

std::string VersionWithoutAsset::id() const {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string VersionWithoutAsset::relative_path() const {
  return normalise_path_text(url.empty() ? std::string_view() : std::string_view(url).substr(1));
}

std::string VersionWithoutAsset::text() const { return "VersionWithoutAsset<" + name + ">"; }

bool operator<(const VersionWithoutAsset& a, const VersionWithoutAsset& b) {
  return a.created < b.created;
}

VersionWithoutAssetSchema::VersionWithoutAssetSchema()
    : CustomSchema({field("name", &VersionWithoutAsset::name, text()).required(),
                    field("url", &VersionWithoutAsset::url, relative_url()).required(),
                    field("created", &VersionWithoutAsset::created, utc_datetime()).required(),
                    field("user", &VersionWithoutAsset::user, text()).required()}) {}

}  // namespace asset_manager
