#include "asset_manager/client/asset_folder.h"

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>
#include <streambuf>
#include <system_error>

#include "asset_manager/client/exceptions.h"
#include "asset_manager/client/ignore_rules.h"
#include "asset_manager/client/service_log.h"
#include "asset_manager/common/file_scan.h"
#include "asset_manager/common/suite_info.h"
#include "asset_manager/common/windows_names.h"
#include "utils/path_text.h"
#include "utils/record.h"

namespace asset_manager {

namespace fs = std::filesystem;
using utils::path_text::to_path;
using utils::path_text::to_text;

namespace {

// An output stream buffer over a temporary file: whole files are written through it without
// being held in memory. An error of the file comes out of the stream (badbit is an exception).
class TempFileBuffer : public std::streambuf {
 public:
  TempFileBuffer(platform::TempFile& file, fs::path shown) : file_(file), shown_(std::move(shown)) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  void flush_all() { drain(); }

 protected:
  int_type overflow(int_type c) override {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    drain();
    return 0;
  }

 private:
  void drain() {
    const auto length = static_cast<std::size_t>(pptr() - pbase());
    if (length > 0) file_.write(std::string_view(pbase(), length), shown_);
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  platform::TempFile& file_;
  fs::path shown_;
  std::array<char, 64 * 1024> buffer_{};
};

[[noreturn]] void unsafe(const platform::UnsafeWriteError& error) {
  std::throw_with_nested(AssetManagerException(error.what()));
}

platform::SafeFolder open_vam(const platform::SafeFolder& folder) {
  bool created = false;
  platform::SafeFolder vam = folder.child(".vam", platform::ChildMode::kReplaceLink, &created);
  if (created) hide_file_or_dir(vam.path());
  return vam;
}

AssetFolderWriter locked(platform::SafeFolder folder) {
  platform::SafeFolder vam = open_vam(folder);
  std::optional<long> holder;
  auto lock = platform::FolderLock::try_acquire(vam, kLockFileName, &holder);
  if (!lock) {
    throw AssetFolderBusyException(
        to_text(folder.path()) + " is in use by another download or authoring operation" +
        (holder ? " (process " + std::to_string(*holder) + ")" : std::string()) +
        "; try again when it has finished");
  }
  return AssetFolderWriter::adopt(std::move(folder), std::move(vam), std::move(*lock));
}

void remove_temporaries_below(const platform::SafeFolder& folder, const utils::StopCheck& stop) {
  for (const std::string& name : folder.list()) {
    utils::throw_if_stopped(stop);
    switch (folder.kind(name)) {
      case platform::EntryKind::kFile:
        if (platform::is_temporary_name(name)) folder.remove_file(name);
        break;
      case platform::EntryKind::kFolder:
        try {
          remove_temporaries_below(folder.child(name, platform::ChildMode::kOpen), stop);
        } catch (const fs::filesystem_error&) {
          // A folder we may not read holds nothing that we wrote.
        } catch (const platform::UnsafeWriteError&) {
          // Swapped for a link since it was listed: not ours to walk.
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::vector<std::string> path_elements(std::string_view local_path) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start <= local_path.size()) {
    std::size_t end = start;
#ifdef _WIN32
    while (end < local_path.size() && local_path[end] != '/' && local_path[end] != '\\') ++end;
#else
    while (end < local_path.size() && local_path[end] != '/') ++end;
#endif
    const std::string_view element = local_path.substr(start, end - start);
    if (!element.empty() && element != ".") elements.emplace_back(element);
    start = end + 1;
  }
  return elements;
}

platform::SafeFolder open_parent(const platform::SafeFolder& root,
                                 const std::vector<std::string>& elements, bool create) {
  const auto mode = create ? platform::ChildMode::kCreate : platform::ChildMode::kOpen;
  if (elements.size() <= 1) return root.duplicate();
  platform::SafeFolder folder = root.child(elements.front(), mode);
  for (std::size_t i = 1; i + 1 < elements.size(); ++i) folder = folder.child(elements[i], mode);
  return folder;
}

AssetFolderWriter AssetFolderWriter::adopt(platform::SafeFolder folder, platform::SafeFolder vam,
                                           platform::FolderLock lock) {
  return AssetFolderWriter(std::move(folder), std::move(vam), std::move(lock));
}

AssetFolderWriter AssetFolderWriter::open(const fs::path& asset_dir, bool create) {
  try {
    return locked(platform::SafeFolder::open_root(asset_dir, create));
  } catch (const platform::UnsafeWriteError& error) {
    unsafe(error);
  }
}

AssetFolderWriter AssetFolderWriter::open_in(const fs::path& assets_dir,
                                             const std::string& asset_name, bool create) {
  asset_folder_of(assets_dir, asset_name);  // refuses a name that leads elsewhere
  try {
    const auto mode = create ? platform::ChildMode::kCreate : platform::ChildMode::kOpen;
    platform::SafeFolder folder = platform::SafeFolder::open_root(assets_dir, create);
    for (const auto& element : path_elements(asset_name)) folder = folder.child(element, mode);
    return locked(std::move(folder));
  } catch (const platform::UnsafeWriteError& error) {
    unsafe(error);
  }
}

void AssetFolderWriter::remove_stale_temporaries(const utils::StopCheck& stop) const {
  remove_temporaries_below(folder_, stop);
}

void AssetFolderWriter::write_whole(const platform::SafeFolder& folder, std::string_view name,
                                    bool hidden, const std::function<void(std::ostream&)>& fill) {
  const fs::path shown = folder.path() / to_path(name);
  platform::TempFile file = folder.create_temporary();
  {
    TempFileBuffer buffer(file, shown);
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit);
    fill(out);
    out.flush();
  }
  file.sync(shown);
  if (hidden) file.hide();
  file.commit(name);
}

void AssetFolderWriter::store_pending_index(const Index& index) const {
  write_whole(vam_, kPendingIndexFileName, false,
              [&](std::ostream& out) { write_index_json(out, index); });
}

void AssetFolderWriter::promote_pending_index(bool files_renamed) const {
  // Every file renamed into place must be on the disk before the index says so. (Whole files
  // written by write_whole are flushed by it already.)
  if (files_renamed) folder_.sync_file_system();
  vam_.rename(kPendingIndexFileName, kIndexFileName);
}

void AssetFolderWriter::store_index(const Index& index) const {
  write_whole(vam_, kIndexFileName, false,
              [&](std::ostream& out) { write_index_json(out, index); });
  vam_.remove_file(kPendingIndexFileName);
}

void AssetFolderWriter::delete_addition(const std::string& local_path) const {
  const auto elements = path_elements(local_path);
  if (elements.empty()) return;
  try {
    if (elements.size() == 1) {
      folder_.remove_file(elements.back());
      return;
    }
    // The folder above the one that held the file, so that the emptied one can be removed.
    std::vector<std::string> up(elements.begin(), elements.end() - 1);
    const platform::SafeFolder grand = open_parent(folder_, up, false);
    {
      const platform::SafeFolder parent = grand.child(up.back(), platform::ChildMode::kOpen);
      parent.remove_file(elements.back());
    }
    grand.remove_empty_folder(up.back());
  } catch (const platform::UnsafeWriteError& error) {
    unsafe(error);
  }
}

std::optional<std::string> unfinished_download(const fs::path& asset_dir) {
  const fs::path pending = asset_dir / ".vam" / to_path(kPendingIndexFileName);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(pending, error))) return std::nullopt;
  try {
    return load_index_file(pending).version_url.value_or("(unknown)");
  } catch (const std::exception&) {
    return std::string("(unknown)");
  }
}

void require_finished_download(const fs::path& asset_dir) {
  if (const auto version = unfinished_download(asset_dir)) {
    throw UnfinishedDownloadException(to_text(asset_dir) +
                                      " holds an unfinished download of version " + *version +
                                      ": its files are not one version's; run the download again");
  }
}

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
#if defined(_WIN32)
  if (const auto problem = windows_path_problem(asset_name)) {
    throw AssetManagerException("Asset name " + asset_name + " cannot name a folder inside " +
                                to_text(assets_dir) + " on Windows: " + *problem);
  }
#endif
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
  require_finished_download(asset_dir);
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
    return load_index_file(index_path);
  } catch (const std::exception& error) {
    std::throw_with_nested(AssetManagerException(error.what()));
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
