#include "asset_manager/common/version_without_asset.h"

#include "utils/path_text.h"

namespace asset_manager {

using namespace utils::record;

VersionWithoutAsset::VersionWithoutAsset(std::string name_, std::string url_,
                                         utils::UtcDateTime created_, std::string user_)
    : name(std::move(name_)), url(std::move(url_)), created(created_), user(std::move(user_)) {}

std::string VersionWithoutAsset::id() const {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string VersionWithoutAsset::relative_path() const {
  // The text after the first character, normalised as posixpath.normpath does: a url that begins
  // with "///" keeps its two leading separators.
  return utils::path_text::normalize(
      url.empty() ? std::string_view() : std::string_view(url).substr(1),
      utils::path_text::Root::kPosix);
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
