#include "asset_manager/common/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "asset_manager/common/file_scan.h"
#include "utils/path_text.h"

namespace asset_manager {

using namespace utils::record;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnsafePathMessage = "Local path leads outside the asset folder.";

// Key under which walked and ignored paths meet: paths compare as the platform compares them,
// without regard to case on Windows.
std::string path_key(std::string local_path) {
#ifdef _WIN32
  for (char& c : local_path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
#endif
  return local_path;
}

// Local paths of walked files, cut from the walked path when it begins with the folder as given
// (the walk builds every path as folder / name / ...), which avoids a lexical relative-path
// computation per file.
class LocalPathMaker {
 public:
  explicit LocalPathMaker(const fs::path& folder)
      : folder_(folder), prefix_((folder / "").native()) {}

  std::string operator()(const fs::path& file) const {
    const auto& native = file.native();
    if (native.size() > prefix_.size() && native.compare(0, prefix_.size(), prefix_) == 0) {
      std::string local =
          utils::path_text::to_generic_text(fs::path(native.substr(prefix_.size())));
      for (char& c : local) {
        if (c == '\\') c = '/';
      }
      return local;
    }
    return get_local_path(file, folder_);
  }

 private:
  fs::path folder_;
  fs::path::string_type prefix_;
};

IndexEntry entry_for_file(const std::string& local_path, const std::string& version_url,
                          const fs::path& changes_dir) {
  const fs::path file = local_file_path(changes_dir, local_path);
  return IndexEntry(local_path, get_remote_path(local_path, version_url),
                    static_cast<std::int64_t>(fs::file_size(file)), calculate_checksum(file));
}

}  // namespace

// ---- IndexEntry

IndexEntry::IndexEntry(std::string local_path_, std::string remote_path_, std::int64_t size_,
                       std::string checksum_)
    : local_path(std::move(local_path_)),
      remote_path(std::move(remote_path_)),
      size(size_),
      checksum(std::move(checksum_)) {}

bool IndexEntry::is_modified(const fs::directory_entry& file) const {
  // file_size follows links; the checksum is computed only when the sizes agree.
  if (static_cast<std::int64_t>(file.file_size()) != size) return true;
  return calculate_checksum(file.path()) != checksum;
}

std::string IndexEntry::text() const { return "IndexEntry<" + local_path + ">"; }

bool operator<(const IndexEntry& a, const IndexEntry& b) { return a.local_path < b.local_path; }

IndexEntrySchema::IndexEntrySchema()
    : CustomSchema({field("local_path", &IndexEntry::local_path, text()).required(),
                    field("remote_path", &IndexEntry::remote_path, text()).required(),
                    field("size", &IndexEntry::size, integer()).required(),
                    field("checksum", &IndexEntry::checksum, text()).required()}) {}

void IndexEntrySchema::instantiate_object(IndexEntry& record) const {
  if (!is_safe_local_path(record.local_path)) {
    throw ValidationError(Json{{"local_path", Json::array({kUnsafePathMessage})}});
  }
}

// ---- Changes

Changes::Changes(std::vector<std::string> added_, std::vector<IndexEntry> deleted_,
                 std::vector<IndexEntry> modified_)
    : added(std::move(added_)), deleted(std::move(deleted_)), modified(std::move(modified_)) {}

std::vector<std::string> Changes::deleted_local_paths() const {
  std::vector<std::string> paths;
  paths.reserve(deleted.size());
  for (const IndexEntry& entry : deleted) paths.push_back(entry.local_path);
  return paths;
}

std::vector<std::string> Changes::modified_local_paths() const {
  std::vector<std::string> paths;
  paths.reserve(modified.size());
  for (const IndexEntry& entry : modified) paths.push_back(entry.local_path);
  return paths;
}

std::set<std::string> Changes::all_paths() const {
  std::set<std::string> paths(added.begin(), added.end());
  for (const IndexEntry& entry : deleted) paths.insert(entry.local_path);
  for (const IndexEntry& entry : modified) paths.insert(entry.local_path);
  return paths;
}

CombinedChanges Changes::combine(const Changes& other) const {
  const std::unordered_set<std::string> other_added(other.added.begin(), other.added.end());
  const std::vector<std::string> other_modified_list = other.modified_local_paths();
  const std::unordered_set<std::string> other_modified(other_modified_list.begin(),
                                                       other_modified_list.end());
  const std::vector<std::string> other_deleted_list = other.deleted_local_paths();
  const std::unordered_set<std::string> other_deleted(other_deleted_list.begin(),
                                                      other_deleted_list.end());
  const std::set<std::string> mine = all_paths();

  CombinedChanges result;
  Changes& combined = result.changes;
  // 1. Paths this step added.
  for (const std::string& path : added) {
    if (other_added.contains(path)) {
      combined.added.push_back(path);
    } else if (other_modified.contains(path)) {
      combined.added.push_back(path);
      result.add_to_s3.push_back(path);
    } else if (other_deleted.contains(path)) {
      result.delete_from_s3.push_back(path);
    } else {
      combined.added.push_back(path);
    }
  }
  // 2. Entries this step modified.
  for (const IndexEntry& entry : modified) {
    if (other_modified.contains(entry.local_path)) {
      combined.modified.push_back(entry);
      result.add_to_s3.push_back(entry.local_path);
    } else if (other_deleted.contains(entry.local_path)) {
      combined.deleted.push_back(entry);
      result.delete_from_s3.push_back(entry.local_path);
    } else {
      combined.modified.push_back(entry);
    }
  }
  // 3. Entries this step deleted: added back later means changed content.
  for (const IndexEntry& entry : deleted) {
    if (other_added.contains(entry.local_path)) {
      combined.modified.push_back(entry);
      result.add_to_s3.push_back(entry.local_path);
    } else {
      combined.deleted.push_back(entry);
    }
  }
  // 4. What only the later step touched.
  for (const std::string& path : other.added) {
    if (!mine.contains(path)) {
      combined.added.push_back(path);
      result.add_to_s3.push_back(path);
    }
  }
  for (const IndexEntry& entry : other.modified) {
    if (!mine.contains(entry.local_path)) {
      combined.modified.push_back(entry);
      result.add_to_s3.push_back(entry.local_path);
    }
  }
  for (const IndexEntry& entry : other.deleted) {
    if (!mine.contains(entry.local_path)) combined.deleted.push_back(entry);
  }
  return result;
}

ChangesSchema::ChangesSchema()
    : CustomSchema({field("added", &Changes::added, list_of(text())),
                    field("deleted", &Changes::deleted, nested_list<IndexEntry>()),
                    field("modified", &Changes::modified, nested_list<IndexEntry>())}) {}

void ChangesSchema::instantiate_object(Changes& record) const {
  Json errors = Json::object();
  for (std::size_t i = 0; i < record.added.size(); ++i) {
    if (!is_safe_local_path(record.added[i])) {
      errors[std::to_string(i)] = Json::array({kUnsafePathMessage});
    }
  }
  if (!errors.empty()) throw ValidationError(Json{{"added", std::move(errors)}});
}

// ---- Index

Index::Index(std::string asset_name_, std::string version_url_, std::vector<IndexEntry> entries_)
    : asset_name(std::move(asset_name_)),
      version_url(std::move(version_url_)),
      entries(std::move(entries_)) {}

namespace {

// Threads that compare files at once: hashing is CPU-bound and the files are independent.
constexpr unsigned kMaxCompareThreads = 8;

// is_modified of each listed file against its entry, on up to one thread per core; the first
// error of any file is thrown once all threads have stopped.
std::vector<char> compare_in_parallel(
    const std::vector<std::pair<std::size_t, fs::directory_entry>>& listed,
    const std::vector<IndexEntry>& entries) {
  std::vector<char> differs(listed.size(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;  // guards first_error
  const auto work = [&] {
    for (std::size_t i = next++; i < listed.size() && !failed; i = next++) {
      try {
        differs[i] = entries[listed[i].first].is_modified(listed[i].second) ? 1 : 0;
      } catch (...) {
        const std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
        failed = true;
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto helpers = static_cast<std::size_t>(std::min(cores, kMaxCompareThreads) - 1);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < std::min(helpers, listed.size() / 2); ++t)
      threads.emplace_back(work);
    work();
  }
  if (first_error) std::rethrow_exception(first_error);
  return differs;
}

}  // namespace

Changes Index::find_changes(const fs::path& path, const IgnoredFileFinder& ignore_rules) const {
  // Local path -> position of its entry; for a path listed twice the later entry wins.
  std::unordered_map<std::string_view, std::size_t> by_path;
  by_path.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) by_path[entries[i].local_path] = i;

  const LocalPathMaker local_path_of(path);
  std::unordered_set<std::string> ignored;
  for (const fs::path& file : ignore_rules.get_ignored_files(path)) {
    ignored.insert(path_key(local_path_of(file)));
  }

  Changes changes;
  std::vector<bool> seen(entries.size(), false);
  // Files that the index lists, in walk order; compared after the walk, several at a time.
  std::vector<std::pair<std::size_t, fs::directory_entry>> listed;
  scantree(path, [&](const fs::directory_entry& file) {
    std::string local = local_path_of(file.path());
    if (!ignored.empty() && ignored.contains(path_key(local))) return;
    const auto found = by_path.find(local);
    if (found == by_path.end()) {
      changes.added.push_back(std::move(local));
      return;
    }
    const std::size_t position = found->second;
    by_path.erase(found);
    seen[position] = true;
    listed.emplace_back(position, file);
  });
  const std::vector<char> differs = compare_in_parallel(listed, entries);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (differs[i] != 0) changes.modified.push_back(entries[listed[i].first]);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (seen[i]) continue;
    const auto left = by_path.find(entries[i].local_path);
    if (left != by_path.end() && left->second == i) changes.deleted.push_back(entries[i]);
  }
  return changes;
}

void Index::apply_changes(const Changes& changes, const std::string& version_url_,
                          const fs::path& changes_dir) {
  version_url = version_url_;
  // Local path -> position of its (last) entry, in the order each path first occurs.
  std::unordered_map<std::string_view, std::size_t> by_path;
  std::vector<std::string_view> first_order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto [it, inserted] = by_path.insert_or_assign(entries[i].local_path, i);
    if (inserted) first_order.push_back(entries[i].local_path);
  }
  std::vector<IndexEntry> updated;
  updated.reserve(entries.size() + changes.added.size());
  for (const std::string& local : changes.added) {
    updated.push_back(entry_for_file(local, version_url_, changes_dir));
  }
  for (const IndexEntry& entry : changes.modified) {
    if (by_path.erase(entry.local_path) == 0) {
      throw std::invalid_argument(
          fmt::format("Modified path {} is not in the index", entry.local_path));
    }
    updated.push_back(entry_for_file(entry.local_path, version_url_, changes_dir));
  }
  for (const IndexEntry& entry : changes.deleted) {
    if (by_path.erase(entry.local_path) == 0) {
      throw std::invalid_argument(
          fmt::format("Deleted path {} is not in the index", entry.local_path));
    }
  }
  for (const std::string_view local : first_order) {
    const auto left = by_path.find(local);
    if (left != by_path.end()) updated.push_back(entries[left->second]);
  }
  entries = std::move(updated);
}

std::optional<IndexEntry> Index::get_entry(std::string_view local_path) const {
  for (const IndexEntry& entry : entries) {
    if (entry.local_path == local_path) return entry;
  }
  return std::nullopt;
}

std::optional<IndexEntry> Index::find_entry(std::string_view local_path) const {
  return get_entry(local_path);
}

std::optional<IndexEntry> Index::get_ignore_rules_entry() const {
  return get_entry(kVamIgnoreLocalPath);
}

IndexSchema::IndexSchema()
    : CustomSchema({field("asset_name", &Index::asset_name, text()).required(),
                    field("version_url", &Index::version_url, relative_url()).required(),
                    field("entries", &Index::entries, nested_list<IndexEntry>()).required()}) {}

}  // namespace asset_manager
