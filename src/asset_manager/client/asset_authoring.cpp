// The authoring operations of the facade that work on a local asset folder: create, lock, unlock,
// save, save-and-publish, the change and dependency reports and the current client version.
#include <algorithm>
#include <exception>
#include <set>
#include <sstream>
#include <string>

#include "asset_manager/client/asset_folder.h"
#include "asset_manager/client/asset_manager.h"
#include "asset_manager/client/exceptions.h"
#include "asset_manager/client/ignore_rules.h"
#include "asset_manager/client/service_log.h"
#include "asset_manager/client/upload_archive.h"
#include "utils/path_text.h"
#include "utils/record.h"
#include "utils/text.h"

namespace asset_manager {

namespace fs = std::filesystem;
using utils::path_text::to_generic_text;
using utils::path_text::to_text;

namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // std::string compares by code unit: code-point order
  return names;
}

std::vector<std::string> sorted(const std::set<std::string>& names) {
  return {names.begin(), names.end()};
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> rest;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(rest, rest.end()));
  return rest;
}

// The local paths ("/" form) of files found below `asset_dir`.
std::vector<std::string> local_paths(const std::set<fs::path>& files, const fs::path& asset_dir) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& file : files)
    paths.push_back(to_generic_text(file.lexically_relative(asset_dir)));
  return paths;
}

// The members of a changes archive: the added files, then the modified ones. Deleted files travel
// in the changes record only.
std::vector<std::string> changed_members(const Changes& changes) {
  std::vector<std::string> members = changes.added;
  const auto modified = changes.modified_local_paths();
  members.insert(members.end(), modified.begin(), modified.end());
  return members;
}

fs::path write_changes(const Changes& changes, const AssetFolderWriter& folder) {
  AssetFolderWriter::write_whole(folder.vam(), "changes.json", /*hidden=*/false,
                                 [&](std::ostream& out) { out << utils::record::dumps(changes); });
  return folder.vam().path() / "changes.json";
}

// The .vamignore text of `rules` with the platform's line ends.
std::string vam_ignore_text(const IgnoreRules& rules) {
  std::ostringstream text;
  rules.write_vam_ignore(text);
  std::string out;
  for (const char c : text.str()) {
    if (c == '\n') {
      out += utils::text::kLineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> current_client_version(const fs::path& asset_dir) {
  return load_local_index(asset_dir).version_url;
}

// The current client version, which the lock and the combined save name as the base of the
// change; an index without one cannot serve as a base.
std::string required_client_version(const fs::path& asset_dir) {
  auto url = current_client_version(asset_dir);
  if (!url) {
    throw AssetManagerException("The index in " + to_text(asset_dir / ".vam") +
                                " names no version");
  }
  return *url;
}

// A folder that no download, create or save has brought to a version is no asset folder: comparing
// it would write .vam and .vamignore into it, and saving would upload it whole as the next version.
void require_asset_folder(const fs::path& asset_dir) { load_local_index(asset_dir); }

}  // namespace

Changes AssetManager::changes_of(const std::string& asset_name, const AssetFolderWriter& folder) {
  const Version latest = client_.get_latest_asset_version(asset_name);
  const Index index = store_index(latest, folder);
  const IgnoreRules rules = store_ignore_rules(index, folder);
  return index.find_changes(folder.path(), rules);
}

std::vector<std::string> AssetManager::dependencies_of(AssetType asset_type,
                                                       const fs::path& asset_dir) {
  if (asset_type != AssetType::VLF_SUITE) return {};
  return helper_suite_names(asset_dir);
}

Version AssetManager::create_asset(const fs::path& asset_dir, const IgnoreRules& ignore_rules,
                                   const std::string& version_name, AssetType asset_type,
                                   const std::optional<std::string>& asset_name) {
  return translate_exceptions([&] {
    if (!fs::is_directory(asset_dir)) {
      throw AssetManagerException(to_text(asset_dir) + " is not a directory");
    }
    const std::string name =
        asset_name && !asset_name->empty() ? *asset_name : folder_name(asset_dir);
    if (!is_legal_directory_name(name)) {
      throw IllegalAssetNameException(name +
                                      " is not a legal directory name on all supported systems");
    }
    SPDLOG_LOGGER_INFO(service_logger(), "Creating asset {} in directory {}", name,
                       to_text(asset_dir));
    const AssetFolderWriter folder = AssetFolderWriter::open(asset_dir, /*create=*/false);
    folder.remove_stale_temporaries();
    AssetFolderWriter::write_whole(
        folder.folder(), kVamIgnoreLocalPath, /*hidden=*/true,
        [&](std::ostream& out) { out << vam_ignore_text(ignore_rules); });

    Version created;
    {
      const UploadArchive archive(
          folder.vam(), asset_dir,
          local_paths(ignore_rules.get_noticed_files(asset_dir), asset_dir));
      const auto dependencies = dependencies_of(asset_type, asset_dir);
      created = client_.create_asset(name, version_name, asset_type, dependencies, archive.path());
    }
    SPDLOG_LOGGER_INFO(service_logger(), "Created asset {}, version URL={}", name, created.url);
    store_index(created, folder);
    return created;
  });
}

Lock AssetManager::lock_asset(const std::string& asset_name, const fs::path& assets_dir) {
  return translate_exceptions([&] {
    const fs::path asset_dir = find_asset_dir(assets_dir, asset_name);
    SPDLOG_LOGGER_INFO(service_logger(), "Locking asset {} in {}", asset_name, to_text(asset_dir));
    const std::string version_url = required_client_version(asset_dir);
    SPDLOG_LOGGER_DEBUG(service_logger(), "Current client version URL is {}", version_url);
    return client_.lock_asset(asset_name, version_url);
  });
}

void AssetManager::unlock_asset(const std::string& asset_name, const fs::path& assets_dir) {
  translate_exceptions([&] {
    const fs::path asset_dir = find_asset_dir(assets_dir, asset_name);
    SPDLOG_LOGGER_INFO(service_logger(), "Unlocking asset {} in {}", asset_name,
                       to_text(assets_dir));
    const AssetFolderWriter folder = AssetFolderWriter::open_in(assets_dir, asset_name, false);
    // Its files are not one version's: naming the latest version in its index would be a lie.
    require_finished_download(asset_dir);
    client_.unlock_asset(asset_name);
    store_index(client_.get_latest_asset_version(asset_name), folder);
  });
}

Version AssetManager::save_asset(const std::string& asset_name, const fs::path& assets_dir) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Saving changes to asset {} in {}", asset_name,
                       to_text(assets_dir));
    const fs::path asset_dir = find_asset_dir(assets_dir, asset_name);
    require_asset_folder(asset_dir);
    const AssetFolderWriter folder = AssetFolderWriter::open_in(assets_dir, asset_name, false);
    require_finished_download(asset_dir);  // again, now that no download can start
    folder.remove_stale_temporaries();
    const Changes changes = changes_of(asset_name, folder);
    const fs::path changes_path = write_changes(changes, folder);
    Version saved;
    {
      const UploadArchive archive(folder.vam(), asset_dir, changed_members(changes));
      saved = client_.save_asset(asset_name, changes_path, archive.path());
    }
    store_index(saved, folder);
    return saved;
  });
}

Version AssetManager::save_and_publish_new_asset_version(const std::string& asset_name,
                                                         const fs::path& assets_dir,
                                                         const std::string& new_version_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Saving changes to asset {} in {}", asset_name,
                       to_text(assets_dir));
    const fs::path asset_dir = find_asset_dir(assets_dir, asset_name);
    // Read before the change calculation replaces the local index with the latest one.
    const std::string version_url = required_client_version(asset_dir);
    const AssetFolderWriter folder = AssetFolderWriter::open_in(assets_dir, asset_name, false);
    require_finished_download(asset_dir);  // again, now that no download can start
    folder.remove_stale_temporaries();
    const Changes changes = changes_of(asset_name, folder);
    const fs::path changes_path = write_changes(changes, folder);
    Version published;
    {
      const UploadArchive archive(folder.vam(), asset_dir, changed_members(changes));
      const Asset asset = get_asset(asset_name);
      const auto dependencies = dependencies_of(asset.asset_type, asset_dir);
      published = client_.save_and_publish_new_asset_version(
          asset_name, version_url, new_version_name, dependencies, changes_path, archive.path());
    }
    store_index(published, folder);
    return published;
  });
}

ChangeReport AssetManager::report_changes(const std::string& asset_name,
                                          const fs::path& assets_dir) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Reporting changes to asset {} in directory {}",
                       asset_name, to_text(assets_dir));
    const fs::path asset_dir = find_asset_dir(assets_dir, asset_name);
    require_asset_folder(asset_dir);
    const AssetFolderWriter folder = AssetFolderWriter::open_in(assets_dir, asset_name, false);
    require_finished_download(asset_dir);  // again, now that no download can start
    folder.remove_stale_temporaries();
    const Changes changes = changes_of(asset_name, folder);
    return ChangeReport{
        {"added", sorted(changes.added)},
        {"deleted", sorted(changes.deleted_local_paths())},
        {"modified", sorted(changes.modified_local_paths())},
    };
  });
}

DependencyReport AssetManager::check_dependencies(const std::string& asset_name,
                                                  const std::string& version_name,
                                                  const fs::path& assets_dir) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Checking dependencies for asset {}, version {}",
                       asset_name, version_name);
    std::set<std::string> existing;
    for (const auto& v : client_.list_dependencies(asset_name, version_name)) {
      existing.insert(v.asset.name);
    }
    const Version version = client_.get_asset_version(asset_name, version_name);
    std::set<std::string> required;
    if (version.asset.asset_type == AssetType::VLF_SUITE) {
      const auto names = helper_suite_names(asset_folder_of(assets_dir, asset_name));
      required.insert(names.begin(), names.end());
    }
    return DependencyReport{
        {"existing_asset_dependencies", sorted(existing)},
        {"required_asset_dependencies", sorted(required)},
        {"missing_asset_dependencies", sorted(minus(required, existing))},
        {"extra_asset_dependencies", version.asset.asset_type == AssetType::VLF_SUITE
                                         ? sorted(minus(existing, required))
                                         : std::vector<std::string>{}},
    };
  });
}

std::optional<std::string> AssetManager::get_current_version(const std::string& asset_name,
                                                             const fs::path& assets_dir) {
  try {
    return current_client_version(find_asset_dir(assets_dir, asset_name));
  } catch (const UnfinishedDownloadException&) {
    throw;  // the folder is no version at all: "none" would hide that
  } catch (const AssetManagerException&) {
    return std::nullopt;
  }
}

}  // namespace asset_manager
