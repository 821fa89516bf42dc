// The records of the asset manager's answers and of an asset folder's state: the two
// enumerations (SuiteType, AssetType), BaseSuite and its assets and versions with and without
// each other, VersionDependency, VersionScripts and Lock, with their schemas (utils/record).
// Plain values: the enumeration tables are immutable and a record holds no shared state, so
// records are safe to read from any thread and may be handed between threads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/record.h"
#include "utils/utc_datetime.h"

namespace asset_manager {

// The two enumerations of the asset records: where a suite is kept (SuiteType) and how an
// asset's files are treated (AssetType), with their JSON values.
enum class SuiteType { GIT, VAM };

// VLF_SUITE: a Vorlan Functional suite whose SuiteInfo names helper suites; GENERIC: plain files.
enum class AssetType { GENERIC, VLF_SUITE };

// The default asset type wherever the client needs one.
constexpr AssetType default_asset_type() { return AssetType::VLF_SUITE; }

// JSON values, matched exactly (case matters).
inline constexpr utils::record::EnumMember<SuiteType> kSuiteTypeMembers[] = {
    {SuiteType::GIT, "GIT", "GIT"},
    {SuiteType::VAM, "VAM", "VAM"},
};
inline constexpr utils::record::EnumMember<AssetType> kAssetTypeMembers[] = {
    {AssetType::GENERIC, "GENERIC", "Generic"},
    {AssetType::VLF_SUITE, "VLF_SUITE", "VLF Suite"},
};

inline utils::record::EnumByValue<SuiteType> suite_type_field_kind() {
  return utils::record::enum_by_value(
      std::span<const utils::record::EnumMember<SuiteType>>(kSuiteTypeMembers));
}
inline utils::record::EnumByValue<AssetType> asset_type_field_kind() {
  return utils::record::enum_by_value(
      std::span<const utils::record::EnumMember<AssetType>>(kAssetTypeMembers));
}

// BaseSuite: the root of the asset records, naming where the suite is kept.
struct BaseSuiteSchema;

struct BaseSuite : utils::record::SerializableObject {
  using Schema = BaseSuiteSchema;

  SuiteType suite_type = SuiteType::VAM;

  auto registered() const { return std::tie(suite_type); }
};

struct BaseSuiteSchema : utils::record::CustomSchema<BaseSuite> {
  BaseSuiteSchema();
};

// VersionWithoutAsset: one version of an asset, without the asset.
struct VersionWithoutAssetSchema;

struct VersionWithoutAsset : utils::record::SerializableObject {
  using Schema = VersionWithoutAssetSchema;

  std::string name;
  std::string url;  // absolute, or relative beginning with "/"
  utils::UtcDateTime created;
  std::string user;  // who created the version

  VersionWithoutAsset() = default;
  VersionWithoutAsset(std::string name_, std::string url_, utils::UtcDateTime created_,
                      std::string user_);

  auto registered() const { return std::tie(name, url, created, user); }

  // The part of `url` after its last "/" (all of it when it holds none).
  std::string id() const;
  // `url` without its first character, normalised as a local path ("." and "x/.." elements and
  // repeated separators removed, platform separators); "." when nothing is left.
  std::string relative_path() const;
  // "VersionWithoutAsset<name>"
  std::string text() const;
};

// Ordered by creation time.
bool operator<(const VersionWithoutAsset& a, const VersionWithoutAsset& b);

struct VersionWithoutAssetSchema : utils::record::CustomSchema<VersionWithoutAsset> {
  VersionWithoutAssetSchema();
};

// AssetWithoutVersion: an asset of the Versioned Asset Manager without its latest version.
struct AssetWithoutVersionSchema;

struct AssetWithoutVersion : BaseSuite {
  using Schema = AssetWithoutVersionSchema;

  std::string name;
  std::optional<std::string> id;  // the asset's unique identifier; none for one made in code
  bool is_archived = false;       // archived assets can no longer be downloaded or modified
  AssetType asset_type = default_asset_type();

  AssetWithoutVersion() = default;
  explicit AssetWithoutVersion(std::string name_, std::optional<std::string> id_ = std::nullopt,
                               bool is_archived_ = false,
                               AssetType asset_type_ = default_asset_type(),
                               SuiteType suite_type_ = SuiteType::VAM);

  auto registered() const {
    return std::tuple_cat(BaseSuite::registered(), std::tie(name, id, is_archived, asset_type));
  }
  // "AssetWithoutVersion<name>"
  std::string text() const;
};

// Ordered by name, code point by code point.
bool operator<(const AssetWithoutVersion& a, const AssetWithoutVersion& b);

struct AssetWithoutVersionSchema : utils::record::CustomSchema<AssetWithoutVersion> {
  AssetWithoutVersionSchema();
};

// Asset: an asset of the Versioned Asset Manager with its latest version.
struct AssetSchema;

struct Asset : AssetWithoutVersion {
  using Schema = AssetSchema;

  std::optional<VersionWithoutAsset> latest_version;

  Asset() = default;
  explicit Asset(std::string name_, std::optional<std::string> id_ = std::nullopt,
                 bool is_archived_ = false, AssetType asset_type_ = default_asset_type(),
                 std::optional<VersionWithoutAsset> latest_version_ = std::nullopt,
                 SuiteType suite_type_ = SuiteType::VAM);

  auto registered() const {
    return std::tuple_cat(AssetWithoutVersion::registered(), std::tie(latest_version));
  }
  // "Asset<name>"
  std::string text() const;
};

struct AssetSchema : utils::record::CustomSchema<Asset> {
  AssetSchema();
};

// Version: one version of an asset, with its asset.
struct VersionSchema;

struct Version : VersionWithoutAsset {
  using Schema = VersionSchema;

  AssetWithoutVersion asset;

  Version() = default;
  Version(std::string name_, AssetWithoutVersion asset_, std::string url_,
          utils::UtcDateTime created_, std::string user_);

  auto registered() const {
    return std::tuple_cat(VersionWithoutAsset::registered(), std::tie(asset));
  }
  // "Version<asset name:version name>"
  std::string text() const;
};

// Versions of one asset (same asset name) by creation time, else by asset name: sorting groups
// versions by asset and orders each group from oldest to newest.
bool operator<(const Version& a, const Version& b);

struct VersionSchema : utils::record::CustomSchema<Version> {
  VersionSchema();
};

// VersionDependency: `version` depends on `depends_on_version`, a version of another asset.
struct VersionDependencySchema;

struct VersionDependency : utils::record::SerializableObject {
  using Schema = VersionDependencySchema;

  Version version;
  Version depends_on_version;

  auto registered() const { return std::tie(version, depends_on_version); }
};

struct VersionDependencySchema : utils::record::CustomSchema<VersionDependency> {
  VersionDependencySchema();
};

// VersionScripts: the script names found in one version.
struct VersionScriptsSchema;

struct VersionScripts : utils::record::SerializableObject {
  using Schema = VersionScriptsSchema;

  // Always set in a loaded record; optional only so that a load can tell that one is absent.
  std::optional<Version> version;
  std::optional<std::vector<std::string>> scripts;

  VersionScripts() = default;
  VersionScripts(Version version_, std::vector<std::string> scripts_);

  auto registered() const { return std::tie(version, scripts); }
  // The version's text form and the script names: "VersionScripts<Version<a:v>, ['x', 'y']>".
  std::string text() const;
};

// Both keys are declared optional, but a record needs both: one without either fails to load.
struct VersionScriptsSchema : utils::record::CustomSchema<VersionScripts> {
  VersionScriptsSchema();
  void instantiate_object(VersionScripts& record) const override;
};

// Lock: one user's editing lock on one asset, as the service saw it when the record was made.
struct LockSchema;

struct Lock : utils::record::SerializableObject {
  using Schema = LockSchema;

  std::string asset_name;
  std::string user;  // the holder
  utils::UtcDateTime created;
  utils::UtcDateTime last_accessed;
  utils::UtcDateTime expires;  // after it any user may unlock the asset

  Lock() = default;
  Lock(std::string asset_name_, std::string user_, utils::UtcDateTime created_,
       utils::UtcDateTime last_accessed_, utils::UtcDateTime expires_);

  // `expires` is not registered: two locks that differ only there are equal.
  auto registered() const { return std::tie(asset_name, user, created, last_accessed); }

  // True once the current UTC time is later than `expires`.
  bool has_expired() const;
  // "Lock<asset=name, user=holder>"
  std::string text() const;
};

struct LockSchema : utils::record::CustomSchema<Lock> {
  LockSchema();
};

}  // namespace asset_manager
