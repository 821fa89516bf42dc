// The download road of the facade: choosing the version, its dependencies, bringing each asset
// folder up to date against its index, and re-pointing the helper suites of VLF suites.
#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "asset_manager/client/asset_folder.h"
#include "asset_manager/client/asset_manager.h"
#include "asset_manager/client/exceptions.h"
#include "asset_manager/client/ignore_rules.h"
#include "asset_manager/client/service_log.h"
#include "asset_manager/common/file_scan.h"
#include "asset_manager/common/suite_info.h"
#include "asset_manager/common/windows_names.h"
#include "platform/memory.h"
#include "utils/path_text.h"
#include "utils/record.h"

namespace asset_manager {

namespace fs = std::filesystem;
using utils::path_text::to_path;
using utils::path_text::to_text;
namespace http = utils::http;

namespace {

// Runs a step that talks to the service; a time-out or a failure to connect becomes the
// download's time-out naming `what`. HTTP status errors pass unchanged.
template <class Step>
auto timed_out_as_download(const std::string& what, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const http::ConnectError&) {
    std::throw_with_nested(TimeoutException("Failed to download asset " + what + ". Timed out"));
  } catch (const http::TimeoutError&) {
    std::throw_with_nested(TimeoutException("Failed to download asset " + what + ". Timed out"));
  }
}

// Deletes the local additions; a folder left with nothing in it at all goes too (only that
// folder, not its parents). Nothing is followed through a link.
void delete_additions(const AssetFolderWriter& folder, const std::vector<std::string>& added,
                      const utils::StopCheck& stop) {
  for (const auto& local_path : added) {
    utils::throw_if_stopped(stop);
    SPDLOG_LOGGER_DEBUG(service_logger(), "Deleting {}", local_path);
    folder.delete_addition(local_path);
  }
}

// A validation error's messages as plain words: "entries 3 local_path: Local path "../x" leads
// outside the asset folder." for each message, joined by "; ".
void plain_messages(const utils::record::Json& messages, const std::string& where,
                    std::string& out) {
  if (messages.is_object()) {
    for (const auto& [key, value] : messages.items()) {
      plain_messages(value, where.empty() ? key : where + " " + key, out);
    }
  } else if (messages.is_array()) {
    for (const auto& value : messages) plain_messages(value, where, out);
  } else {
    if (!out.empty()) out += "; ";
    out += where + ": " + (messages.is_string() ? messages.get<std::string>() : messages.dump());
  }
}

std::string failure_text(const Version& version, const std::vector<FileFailure>& failures) {
  const auto& first = failures.front();
  std::string text = "Failed to download " + first.local_path + " of asset " + version.asset.name +
                     " (" + first.reason + ")";
  if (failures.size() > 1) {
    text += " and " + std::to_string(failures.size() - 1) + " other file" +
            (failures.size() > 2 ? "s" : "");
  }
  return text;
}

// Called while `error` is being handled: the refusal of an index whose entries must not be used,
// with the validation error nested as its cause.
[[noreturn]] void refuse_index(const Version& version,
                               const utils::record::ValidationError& error) {
  std::string text;
  plain_messages(error.messages(), "", text);
  std::throw_with_nested(AssetManagerException("The index of version " + version.name +
                                               " of asset " + version.asset.name +
                                               " cannot be used: " + text));
}

}  // namespace

Index AssetManager::fetch_index(const Version& version) {
  const std::string& name = version.asset.name;
  Index index;
  try {
    index = client_.get_index(name, version.name);
  } catch (const utils::record::ValidationError& error) {
    refuse_index(version, error);
  }
  if (index.version_url != version.url) {
    throw AssetManagerException("The index of asset " + name + " is for version " +
                                index.version_url.value_or("(none)") + ", not " + version.url);
  }
  return index;
}

Index AssetManager::store_index(const Version& version, const AssetFolderWriter& folder) {
  Index index = fetch_index(version);
  SPDLOG_LOGGER_DEBUG(service_logger(), "Storing index.json for version {} in {}", version.url,
                      to_text(folder.vam().path()));
  folder.store_index(index);
  return index;
}

IgnoreRules AssetManager::store_ignore_rules(const Index& index, const AssetFolderWriter& folder,
                                             const utils::StopCheck& stop) {
  const std::string raw_rules = file_downloader_.get_ignore_rules(index, client_.stop_check());
  utils::throw_if_stopped(stop);
  AssetFolderWriter::write_whole(folder.folder(), kVamIgnoreLocalPath, /*hidden=*/true,
                                 [&](std::ostream& out) { out << raw_rules; });
  std::istringstream rules_text(raw_rules);
  return read_vam_ignore(rules_text);
}

// A version whose folder is locked, compared and cleaned, with the files it still has to fetch.
// The lock is held until the download of every version of the call has ended.
struct AssetManager::PreparedVersion {
  Version version;
  AssetFolderWriter folder;
  std::vector<IndexEntry> to_fetch;
};

Version AssetManager::choose_version(const DownloadRequest& request) {
  if (request.version_id) {
    return timed_out_as_download(
        *request.version_id, [&] { return client_.get_asset_version_by_id(*request.version_id); });
  }
  if (!request.asset_name) {
    throw std::invalid_argument("asset_name and version_id cannot both be None");
  }
  return timed_out_as_download(*request.asset_name, [&] {
    return request.version_name
               ? client_.get_asset_version(*request.asset_name, *request.version_name)
               : client_.get_latest_asset_version(*request.asset_name);
  });
}

AssetManager::PreparedVersion AssetManager::prepare_version(const Version& version,
                                                            const DownloadRequest& request,
                                                            DownloadProgressReport& report) {
  const std::string& name = version.asset.name;
  const utils::StopCheck stop =
      request.cancellation != nullptr ? request.cancellation->stop_check() : utils::StopCheck{};
  SPDLOG_LOGGER_INFO(service_logger(), "Downloading asset {} into {}", name,
                     to_text(request.assets_dir));
  report.on_start_download_version(version);
  AssetFolderWriter folder = AssetFolderWriter::open_in(request.assets_dir, name, /*create=*/true);
  folder.remove_stale_temporaries(stop);

  SPDLOG_LOGGER_DEBUG(service_logger(), "Version URL is {}", version.url);
  Index index = timed_out_as_download(name, [&] { return fetch_index(version); });
#if defined(_WIN32)
  // Names that Windows cannot hold (devices, trailing dots, streams, paths apart only by case)
  // are refused like "..": before the pending index or any file of this version is written.
  try {
    refuse_entries_windows_cannot_hold(index.entries);
  } catch (const utils::record::ValidationError& error) {
    refuse_index(version, error);
  }
#endif
  // Until every file is in place the new index stays under its pending name: the folder then
  // reads as an unfinished download of this version, never as the version itself.
  SPDLOG_LOGGER_DEBUG(service_logger(), "Storing index.json for version {} in {}", version.url,
                      to_text(folder.vam().path()));
  folder.store_pending_index(index);
  SPDLOG_LOGGER_DEBUG(service_logger(), "Index version URL is {}", index.version_url.value_or(""));
  const IgnoreRules rules =
      timed_out_as_download(name, [&] { return store_ignore_rules(index, folder, stop); });

  // The index is not needed past the comparison: its entries move into the changes, and from
  // there into the list to fetch, so a large index is held once.
  Changes changes = std::move(index).find_changes(folder.path(), rules, stop);
  PreparedVersion prepared{.version = version, .folder = std::move(folder), .to_fetch = {}};
  if (request.overwrite) {
    delete_additions(prepared.folder, changes.added, stop);
    prepared.to_fetch = std::move(changes.modified);
  }
  prepared.to_fetch.insert(prepared.to_fetch.end(),
                           std::make_move_iterator(changes.deleted.begin()),
                           std::make_move_iterator(changes.deleted.end()));
  report.on_start_download_files(prepared.to_fetch.size());
  return prepared;
}

void AssetManager::update_suite_info(const AssetFolderWriter& folder, const fs::path& assets_dir,
                                     const std::vector<Version>& versions) {
  std::set<std::string> downloaded;
  for (const auto& v : versions) downloaded.insert(v.asset.name);
  const auto repoint = [&](std::vector<std::string> paths) {
    for (auto& path : paths) {
      const std::string last = to_text(to_path(path).filename());
      if (downloaded.contains(last)) path = to_text(assets_dir / to_path(last));
    }
    return paths;
  };
  const fs::path suite_info = folder.path() / "SuiteInfo";
  SuiteInfoDict dict = ReadWriteSuiteInfo(suite_info).get_suite_info_dict();
  SuiteInfoModifier modifier(dict);
  const auto helpers =
      SuiteInfoModifier::replace_backslash_in_path_list(repoint(modifier.get_helper_suites()));
  const auto helped =
      SuiteInfoModifier::replace_backslash_in_path_list(repoint(modifier.get_helped_suites()));
  modifier.replace_help_suite_paths(helpers, helped);
  // Whole or not at all: a crash leaves the old SuiteInfo, never a cut one.
  AssetFolderWriter::write_whole(
      folder.folder(), "SuiteInfo", /*hidden=*/false,
      [&](std::ostream& out) { ReadWriteSuiteInfo::write_file_text(out, dict); });
}

Version AssetManager::download_asset_async(const DownloadRequest& request) {
  // A large index takes tens of MiB for a while; the agent lives for weeks.
  struct ReleaseMemory {
    ~ReleaseMemory() { platform::release_free_memory(); }
  } const release;
  // The requests of this download are given up as soon as it is cancelled, so that a cancel (or
  // the agent's stop) does not wait for an answer that is slow to come.
  if (const Cancellation* cancellation = request.cancellation) {
    client_.set_stop_check([cancellation] { return cancellation->cancelled(); });
  }
  struct ClearStopCheck {
    AssetManagerClient& client;
    ~ClearStopCheck() { client.set_stop_check(nullptr); }
  } const clear{client_};
  try {
    return download_versions(request);
  } catch (const http::HttpError&) {
    // A REST call given up because of the cancel: the download was cancelled, not failed.
    if (request.cancellation != nullptr) request.cancellation->throw_if_cancelled();
    throw;
  }
}

Version AssetManager::download_versions(const DownloadRequest& request) {
  DownloadProgressReport default_report;
  DownloadProgressReport& report =
      request.progress_report != nullptr ? *request.progress_report : default_report;
  const auto check_cancel = [&] {
    if (request.cancellation != nullptr) request.cancellation->throw_if_cancelled();
  };

  const Version chosen = choose_version(request);
  std::vector<Version> versions{chosen};
  if (request.download_dependencies) {
    const auto dependencies = list_dependencies(chosen.asset.name, chosen.name);
    versions.insert(versions.end(), dependencies.begin(), dependencies.end());
  }
  // Two versions of one asset would fetch into one folder at once.
  std::set<std::string> names;
  for (const auto& v : versions) {
    if (!names.insert(v.asset.name).second) {
      throw AssetManagerException("The download of " + chosen.text() + " lists asset " +
                                  v.asset.name + " twice");
    }
  }
  report.on_start(versions);

  std::vector<PreparedVersion> prepared;
  for (const auto& version : versions) {
    check_cancel();
    prepared.push_back(prepare_version(version, request, report));
  }
  std::vector<FileBatch> batches;
  for (const auto& p : prepared) {
    batches.push_back(
        {.entries = p.to_fetch, .target = p.folder.path(), .folder = &p.folder.folder()});
  }
  const BatchFailures failures =
      file_downloader_.download_batches(std::move(batches), report, request.cancellation);

  std::optional<std::string> first_failure;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (!failures[i].empty()) {
      if (!first_failure) first_failure = failure_text(prepared[i].version, failures[i]);
      continue;
    }
    // Every file of this version is in place and verified: only now does the folder's index
    // name it.
    prepared[i].folder.promote_pending_index(!prepared[i].to_fetch.empty());
    report.on_end_download_version(prepared[i].version);
  }
  if (first_failure) throw AssetManagerException(*first_failure);
  for (const auto& p : prepared) {
    if (p.version.asset.asset_type == AssetType::VLF_SUITE) {
      update_suite_info(p.folder, request.assets_dir, versions);
    }
  }
  return chosen;
}

Version AssetManager::download_asset(const DownloadRequest& request) {
  return translate_exceptions([&] {
    try {
      return download_asset_async(request);
    } catch (const http::TimeoutError&) {
      std::throw_with_nested(TimeoutException("Failed to download asset. Timed out"));
    }
  });
}

}  // namespace asset_manager
