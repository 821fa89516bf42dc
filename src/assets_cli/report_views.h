// The two reports of the authoring commands in their printed forms: the change report of an asset
// folder (status) and the dependency report of a version (check-deps). The JSON forms always hold
// every list of the report, empty or not, so that a script can index them without a check. Pure
// functions; safe from any thread.
#pragma once

#include <string>

#include "asset_manager/client/asset_manager.h"
#include "assets_cli/output.h"
#include "utils/json_text.h"

namespace assets_cli {

// One line per changed file, the added files first, then the modified, then the deleted, each
// group in the report's order:
//   "added:    <path>", "modified: <path>", "deleted:  <path>"
// (the paths start in one column and are made printable). A report without changes gives the
// one line "nothing to save: the folder matches the latest version of <asset>".
std::string change_listing(const asset_manager::ChangeReport& report,
                           const std::string& asset_name);
// {"added": [...], "deleted": [...], "modified": [...]}.
utils::OrderedJson change_report_json(const asset_manager::ChangeReport& report);

// "existing", "required", "missing" and "extra", each the asset names joined by ", " or "-" for
// none.
Fields dependency_report_fields(const asset_manager::DependencyReport& report);
// {"existing_asset_dependencies": [...], "required_asset_dependencies": [...],
//  "missing_asset_dependencies": [...], "extra_asset_dependencies": [...]}.
utils::OrderedJson dependency_report_json(const asset_manager::DependencyReport& report);

}  // namespace assets_cli
