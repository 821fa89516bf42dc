// The local side of an asset folder that the download and authoring operations share: where an
// asset's folder is, its stored index, its hidden client folder, and the helper suites it names.
// Plain functions over the file system; no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "asset_manager/common/index.h"

namespace asset_manager {

// The folder's own name: the last element of its absolute, normalised path, so that "." and a
// trailing separator name the folder itself.
std::string folder_name(const std::filesystem::path& folder);

// assets_dir / asset_name, for a name that stays inside the assets folder (not empty, not ".",
// not absolute, no ".." element, no NUL); else AssetManagerException. Tests nothing on disk.
std::filesystem::path asset_folder_of(const std::filesystem::path& assets_dir,
                                      const std::string& asset_name);

// The asset's existing folder inside the assets folder; AssetManagerException "{} is not a
// directory" when there is none.
std::filesystem::path find_asset_dir(const std::filesystem::path& assets_dir,
                                     const std::string& asset_name);

// The index that the folder was last brought to (.vam/index.json). AssetManagerException "Invalid
// asset path: {}" without .vam, "No index found in path {}" without index.json, and with the
// loader's own text when the index cannot be read or is not a valid index.
Index load_local_index(const std::filesystem::path& asset_dir);

// Creates the folder (and its parents) when missing; a folder created here is hidden.
void ensure_hidden_folder(const std::filesystem::path& folder);

// Replaces the file's content with `bytes` in place (its attributes stay).
void write_file_bytes(const std::filesystem::path& path, const std::string& bytes);

// The names of the assets that a VLF suite depends on: the last element of each enabled helper
// suite path of its SuiteInfo, first occurrence kept; none when the suite has no SuiteInfo.
std::vector<std::string> helper_suite_names(const std::filesystem::path& asset_dir);

}  // namespace asset_manager
