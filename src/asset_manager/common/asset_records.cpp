// The records of the asset manager (assets, versions, locks, dependencies, scripts, suites): their
// members and schemas in one translation unit, since each is a few lines and the record base's
// templates are what compiling them costs.
#include "asset_manager/common/records.h"
#include "utils/path_text.h"
#include "utils/py_repr.h"

namespace asset_manager {

using namespace utils::record;

// ---- asset ----
Asset::Asset(std::string name_, std::optional<std::string> id_, bool is_archived_,
             AssetType asset_type_, std::optional<VersionWithoutAsset> latest_version_,
             SuiteType suite_type_)
    : AssetWithoutVersion(std::move(name_), std::move(id_), is_archived_, asset_type_, suite_type_),
      latest_version(std::move(latest_version_)) {}

std::string Asset::text() const { return "Asset<" + name + ">"; }

AssetSchema::AssetSchema()
    : CustomSchema(schema_of<AssetWithoutVersion>(),
                   {field("latest_version", &Asset::latest_version, nested<VersionWithoutAsset>())
                        .required()}) {}

// ---- asset_without_version ----
AssetWithoutVersion::AssetWithoutVersion(std::string name_, std::optional<std::string> id_,
                                         bool is_archived_, AssetType asset_type_,
                                         SuiteType suite_type_)
    : name(std::move(name_)),
      id(std::move(id_)),
      is_archived(is_archived_),
      asset_type(asset_type_) {
  suite_type = suite_type_;
}

std::string AssetWithoutVersion::text() const { return "AssetWithoutVersion<" + name + ">"; }

bool operator<(const AssetWithoutVersion& a, const AssetWithoutVersion& b) {
  return a.name < b.name;
}

AssetWithoutVersionSchema::AssetWithoutVersionSchema()
    : CustomSchema(schema_of<BaseSuite>(),
                   {field("name", &AssetWithoutVersion::name, text()).required(),
                    field("id", &AssetWithoutVersion::id, text()).required(),
                    field("is_archived", &AssetWithoutVersion::is_archived, boolean()),
                    field("asset_type", &AssetWithoutVersion::asset_type, asset_type_field_kind())
                        .required()}) {}

// ---- base_suite ----
BaseSuiteSchema::BaseSuiteSchema()
    : CustomSchema(
          {field("suite_type", &BaseSuite::suite_type, suite_type_field_kind()).required()}) {}

// ---- lock ----
Lock::Lock(std::string asset_name_, std::string user_, utils::UtcDateTime created_,
           utils::UtcDateTime last_accessed_, utils::UtcDateTime expires_)
    : asset_name(std::move(asset_name_)),
      user(std::move(user_)),
      created(created_),
      last_accessed(last_accessed_),
      expires(expires_) {}

bool Lock::has_expired() const { return utils::UtcDateTime::now() > expires; }

std::string Lock::text() const { return "Lock<asset=" + asset_name + ", user=" + user + ">"; }

LockSchema::LockSchema()
    : CustomSchema({field("asset_name", &Lock::asset_name, text()).required(),
                    field("user", &Lock::user, text()).required(),
                    field("created", &Lock::created, utc_datetime()).required(),
                    field("last_accessed", &Lock::last_accessed, utc_datetime()).required(),
                    field("expires", &Lock::expires, utc_datetime()).required()}) {}

// ---- version ----
Version::Version(std::string name_, AssetWithoutVersion asset_, std::string url_,
                 utils::UtcDateTime created_, std::string user_)
    : VersionWithoutAsset(std::move(name_), std::move(url_), created_, std::move(user_)),
      asset(std::move(asset_)) {}

std::string Version::text() const { return "Version<" + asset.name + ":" + name + ">"; }

bool operator<(const Version& a, const Version& b) {
  if (a.asset.name == b.asset.name) return a.created < b.created;
  return a.asset < b.asset;
}

VersionSchema::VersionSchema()
    : CustomSchema(schema_of<VersionWithoutAsset>(),
                   {field("asset", &Version::asset, nested<AssetWithoutVersion>()).required()}) {}

// ---- version_dependency ----
VersionDependencySchema::VersionDependencySchema()
    : CustomSchema(
          {field("version", &VersionDependency::version, nested<Version>()).required(),
           field("depends_on_version", &VersionDependency::depends_on_version, nested<Version>())
               .required()}) {}

// ---- version_scripts ----
VersionScripts::VersionScripts(Version version_, std::vector<std::string> scripts_)
    : version(std::move(version_)), scripts(std::move(scripts_)) {}

std::string VersionScripts::text() const {
  return "VersionScripts<" + (version ? version->text() : std::string("None")) + ", " +
         (scripts ? utils::py_list_repr(*scripts) : std::string("None")) + ">";
}

VersionScriptsSchema::VersionScriptsSchema()
    : CustomSchema({field("version", &VersionScripts::version, nested<Version>()),
                    field("scripts", &VersionScripts::scripts, list_of(text()))}) {}

void VersionScriptsSchema::instantiate_object(VersionScripts& record) const {
  Json missing = Json::object();
  if (!record.version) missing["version"] = Json::array({kMissingMessage});
  if (!record.scripts) missing["scripts"] = Json::array({kMissingMessage});
  if (!missing.empty()) throw ValidationError(std::move(missing));
}

// ---- version_without_asset ----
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
