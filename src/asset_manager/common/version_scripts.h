// VersionScripts: the script names found in one version. A plain value.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "asset_manager/common/version.h"

namespace asset_manager {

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

}  // namespace asset_manager
