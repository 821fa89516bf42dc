// The two enumerations of the asset records: where a suite is kept (SuiteType) and how an
// asset's files are treated (AssetType), with their JSON values. Immutable; safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "utils/record.h"

namespace asset_manager {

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

}  // namespace asset_manager
