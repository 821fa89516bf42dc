#include "asset_manager/common/version_scripts.h"

#include "utils/py_repr.h"

namespace asset_manager {

using namespace utils::record;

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

}  // namespace asset_manager
