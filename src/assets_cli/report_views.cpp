#include "assets_cli/report_views.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace assets_cli {
namespace {

using asset_manager::ChangeReport;
using asset_manager::DependencyReport;

// Report key and its label in the listing, in the order the listing shows them. The labels are
// padded so that the paths start in one column.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kChangeKinds = {{
    {"added", "added:    "},
    {"modified", "modified: "},
    {"deleted", "deleted:  "},
}};

// Report key and its short name in the readable form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDependencyLists = {{
    {"existing_asset_dependencies", "existing"},
    {"required_asset_dependencies", "required"},
    {"missing_asset_dependencies", "missing"},
    {"extra_asset_dependencies", "extra"},
}};

// The list under `key`; none counts as empty.
const std::vector<std::string>& list_of(const std::map<std::string, std::vector<std::string>>& map,
                                        std::string_view key) {
  static const std::vector<std::string> kNone;
  const auto found = map.find(std::string(key));
  return found == map.end() ? kNone : found->second;
}

}  // namespace

std::string change_listing(const ChangeReport& report, const std::string& asset_name) {
  std::string out;
  for (const auto& [key, label] : kChangeKinds) {
    for (const std::string& path : list_of(report, key)) {
      out.append(label);
      out += printable(path) + "\n";
    }
  }
  if (out.empty()) {
    out =
        "nothing to save: the folder matches the latest version of " + printable(asset_name) + "\n";
  }
  return out;
}

utils::OrderedJson change_report_json(const ChangeReport& report) {
  utils::OrderedJson json = utils::OrderedJson::object();
  for (const std::string_view key : {"added", "deleted", "modified"}) {
    json[std::string(key)] = list_of(report, key);
  }
  return json;
}

Fields dependency_report_fields(const DependencyReport& report) {
  Fields fields;
  for (const auto& [key, name] : kDependencyLists) {
    std::string names;
    for (const std::string& asset : list_of(report, key)) {
      if (!names.empty()) names += ", ";
      names += asset;
    }
    fields.emplace_back(std::string(name), names.empty() ? "-" : names);
  }
  return fields;
}

utils::OrderedJson dependency_report_json(const DependencyReport& report) {
  utils::OrderedJson json = utils::OrderedJson::object();
  for (const auto& [key, name] : kDependencyLists) json[std::string(key)] = list_of(report, key);
  return json;
}

}  // namespace assets_cli
