// The local index of an asset folder: IndexEntry (one file of a version), Index (a version's file
// list, compared with a folder by find_changes) and Changes (the result, which can be applied to
// an index or combined with later changes), and the index's JSON text read and written entry by
// entry. Plain values; find_changes only reads the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "asset_manager/common/ignored_files.h"
#include "utils/record.h"
#include "utils/stop_check.h"

namespace asset_manager {

// Local path of the ignore rules inside an asset folder.
inline constexpr std::string_view kVamIgnoreLocalPath = ".vamignore";

struct IndexEntrySchema;

struct IndexEntry : utils::record::SerializableObject {
  using Schema = IndexEntrySchema;

  std::string local_path;   // relative to the asset folder, "/" between elements
  std::string remote_path;  // version URL holding the content + "/files/" + local path
  std::int64_t size = 0;    // bytes
  std::string checksum;     // SHA-1, 40 lower-case hex digits

  IndexEntry() = default;
  IndexEntry(std::string local_path_, std::string remote_path_, std::int64_t size_,
             std::string checksum_);

  auto registered() const { return std::tie(local_path, remote_path, size, checksum); }

  // Whether the walked file differs: its size (following links) first, the checksum only when
  // the sizes agree. Throws std::filesystem::filesystem_error when the file cannot be read, and
  // utils::StoppedError once `stop` says so while the checksum is computed.
  bool is_modified(const std::filesystem::directory_entry& file,
                   const utils::StopCheck& stop = {}) const;
  // "IndexEntry<local path>"
  std::string text() const;
};

// Ordered by local path, code point by code point.
bool operator<(const IndexEntry& a, const IndexEntry& b);

// Refuses a local path that would lead outside the asset folder (absolute, or with "..").
struct IndexEntrySchema : utils::record::CustomSchema<IndexEntry> {
  IndexEntrySchema();
  void instantiate_object(IndexEntry& record) const override;
};

struct ChangesSchema;
struct CombinedChanges;

struct Changes : utils::record::SerializableObject {
  using Schema = ChangesSchema;

  std::vector<std::string> added;    // local paths in the folder and not in the index
  std::vector<IndexEntry> deleted;   // index entries the folder does not hold
  std::vector<IndexEntry> modified;  // index entries whose local content differs

  Changes() = default;
  Changes(std::vector<std::string> added_, std::vector<IndexEntry> deleted_,
          std::vector<IndexEntry> modified_);

  auto registered() const { return std::tie(added, deleted, modified); }

  std::vector<std::string> deleted_local_paths() const;
  std::vector<std::string> modified_local_paths() const;
  // The added, deleted and modified local paths together.
  std::set<std::string> all_paths() const;

  // This record's changes followed by `other`'s, as one step, with the local paths whose content
  // must be stored anew (add_to_s3) and those whose stored content must go (delete_from_s3).
  CombinedChanges combine(const Changes& other) const;
};

struct CombinedChanges {
  Changes changes;
  std::vector<std::string> add_to_s3;
  std::vector<std::string> delete_from_s3;
};

// Refuses added local paths that would lead outside the asset folder.
struct ChangesSchema : utils::record::CustomSchema<Changes> {
  ChangesSchema();
  void instantiate_object(Changes& record) const override;
};

struct IndexSchema;

struct Index : utils::record::SerializableObject {
  using Schema = IndexSchema;

  std::optional<std::string> asset_name;
  std::optional<std::string> version_url;  // the version this index describes
  std::vector<IndexEntry> entries;         // in the server's order, never sorted

  Index() = default;
  Index(std::string asset_name_, std::string version_url_, std::vector<IndexEntry> entries_);

  auto registered() const { return std::tie(asset_name, version_url, entries); }

  // Compares the folder with this index in one walk: files the rules leave out are skipped,
  // every other file is looked up once by local path; a file whose size differs is never read.
  // Throws std::filesystem::filesystem_error when a folder or file cannot be read (no partial
  // result), whatever the ignore rules throw, and utils::StoppedError once `stop` says so (it is
  // asked between files and during each checksum, also on the threads that compare files at
  // once, so it must be safe from any thread).
  // Memory beyond the result is one map entry per index entry; the result's entries are copies,
  // except from an index that is given up (std::move(index).find_changes(...)), whose entries
  // move into the result.
  Changes find_changes(const std::filesystem::path& path, const IgnoredFileFinder& ignore_rules,
                       const utils::StopCheck& stop = {}) const&;
  Changes find_changes(const std::filesystem::path& path, const IgnoredFileFinder& ignore_rules,
                       const utils::StopCheck& stop = {}) &&;

  // Makes this the index of the next version: new entries (remote paths under `version_url`) for
  // the added and modified paths, read from `changes_dir`, then the untouched entries. Throws
  // std::invalid_argument when a modified or deleted path is not in the index,
  // UnsafeLocalPathError for a path leading outside `changes_dir`, and
  // std::filesystem::filesystem_error for a missing file; the entries are then unchanged (the
  // version URL is already replaced).
  void apply_changes(const Changes& changes, const std::string& version_url,
                     const std::filesystem::path& changes_dir);

  // The first entry with exactly that local path.
  std::optional<IndexEntry> get_entry(std::string_view local_path) const;
  std::optional<IndexEntry> find_entry(std::string_view local_path) const;
  // The entry of ".vamignore".
  std::optional<IndexEntry> get_ignore_rules_entry() const;
};

struct IndexSchema : utils::record::CustomSchema<Index> {
  IndexSchema();
};

// ---- The index as JSON text, without a document in between: an index of a quarter of a million
// files is tens of MiB of text and as much again of entries, and a JSON document of it several
// times that.

// The index that `text` holds, read straight into the entries, with the checks and the errors of
// utils::record::loads<Index>: nlohmann::json::exception for text that is not JSON (parse_error,
// out_of_range for a number beyond a double), utils::JsonNestingError for nesting deeper than
// utils::kMaxJsonNesting, utils::record::ValidationError with the same messages for a missing
// key, a value of the wrong type, a version_url that is no URL or an unsafe local path. Keys the
// records do not define are skipped; for a repeated key the last one counts.
Index parse_index_json(std::string_view text);

// The same for the index stored in a file (UTF-8 JSON text), read in pieces: memory is the
// entries, not the text. Throws std::filesystem::filesystem_error when it cannot be opened or
// read, otherwise as parse_index_json.
Index load_index_file(const std::filesystem::path& path);
// The same from a seekable stream of `text_bytes` bytes (0 when unknown); `shown` names it in
// errors.
Index load_index_stream(std::istream& in, std::size_t text_bytes,
                        const std::filesystem::path& shown);

// Writes exactly utils::record::dumps(index) (one line, keys sorted, ", " and ": ", ASCII-only
// escapes, no line end) entry by entry, never holding the whole text. Throws
// std::ios_base::failure when the stream fails.
void write_index_json(std::ostream& out, const Index& index);

}  // namespace asset_manager
