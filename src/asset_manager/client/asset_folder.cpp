#include "asset_manager/client/asset_folder.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "asset_manager/client/exceptions.h"
#include "asset_manager/client/ignore_rules.h"
#include "asset_manager/client/service_log.h"
#include "asset_manager/common/file_scan.h"
#include "asset_manager/common/suite_info.h"
#include "utils/path_text.h"
#include "utils/record.h"

namespace asset_manager {

namespace fs = std::filesystem;
using utils::path_text::to_path;
using utils::path_text::to_text;

std::string folder_name(const fs::path& folder) {
  fs::path normal = fs::absolute(folder).lexically_normal();
  if (normal.filename().empty() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();  // "a/b/" normalises to "a/b/", whose filename is empty
  }
  return to_text(normal.filename());
}

fs::path asset_folder_of(const fs::path& assets_dir, const std::string& asset_name) {
  // The folder is named as the asset: a name that would lead elsewhere is never used as a path.
  if (!is_safe_local_path(asset_name) || asset_name == ".") {
    throw AssetManagerException("Asset name " + asset_name + " cannot name a folder inside " +
                                to_text(assets_dir));
  }
  return assets_dir / to_path(asset_name);
}

fs::path find_asset_dir(const fs::path& assets_dir, const std::string& asset_name) {
  const fs::path asset_dir = asset_folder_of(assets_dir, asset_name);
  if (!fs::is_directory(asset_dir)) {
    throw AssetManagerException(to_text(asset_dir) + " is not a directory");
  }
  return asset_dir;
}

Index load_local_index(const fs::path& asset_dir) {
  const fs::path vam_dir = asset_dir / ".vam";
  if (!fs::is_directory(vam_dir)) {
    throw AssetManagerException("Invalid asset path: " + to_text(asset_dir));
  }
  const fs::path index_path = vam_dir / "index.json";
  if (!fs::exists(index_path)) {
    throw AssetManagerException("No index found in path " + to_text(vam_dir));
  }
  SPDLOG_LOGGER_DEBUG(service_logger(), "Loading index from {}", to_text(index_path));
  try {
    return utils::record::load_from_file_path<Index>(index_path);
  } catch (const std::exception& error) {
    std::throw_with_nested(AssetManagerException(error.what()));
  }
}

void ensure_hidden_folder(const fs::path& folder) {
  if (fs::is_directory(folder)) return;
  fs::create_directories(folder);
  hide_file_or_dir(folder);
}

void write_file_bytes(const fs::path& path, const std::string& bytes) {
  auto file = open_file_for_writing(path, /*raw=*/true);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    throw fs::filesystem_error("Cannot write file", path,
                               std::make_error_code(std::errc::io_error));
  }
}

std::vector<std::string> helper_suite_names(const fs::path& asset_dir) {
  const fs::path suite_info = asset_dir / "SuiteInfo";
  if (!fs::exists(suite_info)) return {};
  SuiteInfoDict dict = ReadWriteSuiteInfo(suite_info).get_suite_info_dict();
  // A suite written on Windows names its helpers with "\" between elements.
  const auto paths = SuiteInfoModifier::replace_backslash_in_path_list(
      SuiteInfoModifier(dict).get_helper_suites());
  std::vector<std::string> names;
  for (const auto& path : paths) {
    std::string name = to_text(to_path(path).filename());
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace asset_manager
