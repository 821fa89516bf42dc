#include "asset_manager/common/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fstream>
#include <ios>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "asset_manager/common/file_scan.h"
#include "platform/thread_annotations.h"
#include "utils/json_text.h"
#include "utils/path_text.h"

namespace asset_manager {

using namespace utils::record;

namespace {

namespace fs = std::filesystem;

// The message for a local path that would lead outside its folder names the path itself (as a
// JSON string, so that no character of it can break the line it is shown on).
std::string unsafe_path_message(std::string_view local_path) {
  return "Local path " + utils::quote_json_string(std::string(local_path)) +
         " leads outside the asset folder.";
}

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

  // Whether the folder joined with `local` (made by operator() from `file`) is `file` itself.
  bool rebuilds(const fs::path& file, std::string_view local) const {
    const auto& native = file.native();
    if (native.size() <= prefix_.size() || native.compare(0, prefix_.size(), prefix_) != 0) {
      return false;
    }
#ifdef _WIN32
    // Only the separators changed, and both are separators to a Windows path.
    static_cast<void>(local);
    return true;
#else
    return std::string_view(native).substr(prefix_.size()) == local;
#endif
  }

 private:
  fs::path folder_;
  fs::path::string_type prefix_;
};

// Whether `file` differs from `entry`: the size (following links) first, the checksum (given up
// once `stop` says so) only when the sizes agree.
bool differs(const IndexEntry& entry, const fs::path& file, const utils::StopCheck& stop) {
  if (static_cast<std::int64_t>(fs::file_size(file)) != entry.size) return true;
  return calculate_checksum(file, stop) != entry.checksum;
}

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

bool IndexEntry::is_modified(const fs::directory_entry& file, const utils::StopCheck& stop) const {
  return differs(*this, file.path(), stop);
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
    throw ValidationError(
        Json{{"local_path", Json::array({unsafe_path_message(record.local_path)})}});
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
      errors[std::to_string(i)] = Json::array({unsafe_path_message(record.added[i])});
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

// What a comparison found, as positions in the index's entries, so that the caller decides
// whether the result's entries are copies or are moved out of the index.
struct FoundChanges {
  std::vector<std::string> added;
  std::vector<std::size_t> modified;  // in walk order
  std::vector<std::size_t> deleted;   // in index order
};

// The walked files that the index lists, in walk order, waiting for their comparison. Only the
// entry's position is kept: the file is the folder joined with the entry's local path, which is
// the walked path itself but for rare names (on POSIX a name holding "\", which the local path
// turns into "/"); those keep the walked path. A directory_entry per file would cost several
// hundred bytes each (its path and the path's element list) for every file of the folder.
struct ListedFiles {
  std::vector<std::size_t> positions;
  std::unordered_map<std::size_t, fs::path> walked_paths;  // by index into `positions`
};

// Compares every listed file with its entry, on up to one thread per core (each thread asks
// `stop` between files and during checksums); the first error of any file (a StoppedError
// included) is thrown once all threads have stopped.
std::vector<char> compare_in_parallel(const ListedFiles& listed,
                                      const std::vector<IndexEntry>& entries,
                                      const fs::path& folder, const utils::StopCheck& stop) {
  const std::size_t count = listed.positions.size();
  std::vector<char> result(count, 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  struct {
    platform::Mutex mutex;
    std::exception_ptr error GUARDED_BY(mutex);
  } first;  // the first error of any thread
  const auto work = [&] {
    for (std::size_t i = next++; i < count && !failed; i = next++) {
      try {
        utils::throw_if_stopped(stop);
        const IndexEntry& entry = entries[listed.positions[i]];
        const auto walked = listed.walked_paths.find(i);
        const fs::path file = walked != listed.walked_paths.end()
                                  ? walked->second
                                  : folder / utils::path_text::to_path(entry.local_path);
        result[i] = differs(entry, file, stop) ? 1 : 0;
      } catch (...) {
        const platform::MutexLock lock(first.mutex);
        if (!first.error) first.error = std::current_exception();
        failed = true;
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto helpers = static_cast<std::size_t>(std::min(cores, kMaxCompareThreads) - 1);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < std::min(helpers, count / 2); ++t) threads.emplace_back(work);
    work();
  }
  // Every thread has ended: the lock costs nothing and keeps the member's rule simple.
  const platform::MutexLock lock(first.mutex);
  if (first.error) std::rethrow_exception(first.error);
  return result;
}

FoundChanges compare_folder(const std::vector<IndexEntry>& entries, const fs::path& path,
                            const IgnoredFileFinder& ignore_rules, const utils::StopCheck& stop) {
  utils::throw_if_stopped(stop);
  // Local path -> position of its entry (a view of the entry's own text, no copy); for a path
  // listed twice the later entry wins.
  std::unordered_map<std::string_view, std::size_t> by_path;
  by_path.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) by_path[entries[i].local_path] = i;

  const LocalPathMaker local_path_of(path);
  std::unordered_set<std::string> ignored;
  for (const fs::path& file : ignore_rules.get_ignored_files(path, stop)) {
    ignored.insert(path_key(local_path_of(file)));
  }
  utils::throw_if_stopped(stop);

  FoundChanges found;
  std::vector<bool> seen(entries.size(), false);
  ListedFiles listed;
  listed.positions.reserve(entries.size());
  // The walk asks `stop` every few hundred entries, those that are no files of the asset included.
  scantree(
      path,
      [&](const fs::path& file) {
        std::string local = local_path_of(file);
        if (!ignored.empty() && ignored.contains(path_key(local))) return;
        const auto match = by_path.find(local);
        if (match == by_path.end()) {
          found.added.push_back(std::move(local));
          return;
        }
        const std::size_t position = match->second;
        by_path.erase(match);
        seen[position] = true;
        if (!local_path_of.rebuilds(file, local)) {
          listed.walked_paths.emplace(listed.positions.size(), file);
        }
        listed.positions.push_back(position);
      },
      stop);
  const std::vector<char> differ = compare_in_parallel(listed, entries, path, stop);
  for (std::size_t i = 0; i < listed.positions.size(); ++i) {
    if (differ[i] != 0) found.modified.push_back(listed.positions[i]);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (seen[i]) continue;
    const auto left = by_path.find(entries[i].local_path);
    if (left != by_path.end() && left->second == i) found.deleted.push_back(i);
  }
  return found;
}

// The result's entries taken from `entries`: copied, or moved when the index is given up (each
// position occurs once across both lists).
template <class Entries>
Changes changes_of(FoundChanges found, Entries&& entries) {
  const auto take = [&](const std::vector<std::size_t>& positions) {
    std::vector<IndexEntry> out;
    out.reserve(positions.size());
    for (const std::size_t i : positions) {
      if constexpr (std::is_const_v<std::remove_reference_t<Entries>>) {
        out.push_back(entries[i]);
      } else {
        out.push_back(std::move(entries[i]));
      }
    }
    return out;
  };
  std::vector<IndexEntry> deleted = take(found.deleted);
  std::vector<IndexEntry> modified = take(found.modified);
  return Changes(std::move(found.added), std::move(deleted), std::move(modified));
}

}  // namespace

Changes Index::find_changes(const fs::path& path, const IgnoredFileFinder& ignore_rules,
                            const utils::StopCheck& stop) const& {
  return changes_of(compare_folder(entries, path, ignore_rules, stop), std::as_const(entries));
}

Changes Index::find_changes(const fs::path& path, const IgnoredFileFinder& ignore_rules,
                            const utils::StopCheck& stop) && {
  FoundChanges found = compare_folder(entries, path, ignore_rules, stop);
  Changes changes = changes_of(std::move(found), entries);
  // What is left are the entries that matched their files; the index is given up.
  std::vector<IndexEntry>().swap(entries);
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

// ---- JSON text

namespace {

using SaxJson = nlohmann::json;

// The key every valid entry holds, written as the record writer writes it: counting it in a text
// gives the number of entries to make room for (a text that spells the key with escapes only
// makes the guess low, and the list then grows as usual).
constexpr std::string_view kLocalPathKeyText = "\"local_path\"";
// The shortest text of a valid entry with its separator ({"local_path":"a","remote_path":"",
// "size":0,"checksum":""},): no text of n bytes holds more entries than n / this, which bounds
// the room made for a text that repeats the key elsewhere.
constexpr std::size_t kMinEntryTextBytes = 60;

std::size_t count_key(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(kLocalPathKeyText); at != std::string_view::npos;
       at = text.find(kLocalPathKeyText, at + kLocalPathKeyText.size())) {
    ++count;
  }
  return count;
}

std::size_t entries_to_reserve(std::size_t key_count, std::size_t text_bytes) {
  return std::min(key_count, text_bytes / kMinEntryTextBytes + 1);
}

// One JSON scalar as the parser hands it over.
struct Scalar {
  enum class Type { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString };
  Type type;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  const std::string* text = nullptr;
};

// A field's outcome: not seen, a value, or the message of the record base's kind for it. For a
// repeated key each occurrence starts the field afresh (the last one counts, as in a document).
struct FieldState {
  bool seen = false;
  std::string_view error;  // empty: no error

  void value() {
    seen = true;
    error = {};
  }
  void fail(std::string_view message) {
    seen = true;
    error = message;
  }
  // Adds this field's message under `key`: its error, or the missing one.
  void report(std::string_view key, utils::record::Json& errors) const {
    if (!seen) {
      errors[std::string(key)] = utils::record::Json::array({utils::record::kMissingMessage});
    } else if (!error.empty()) {
      errors[std::string(key)] = utils::record::Json::array({error});
    }
  }
};

// A text field of the record base: a string, else "may not be null" / "not a valid string".
void load_text(const Scalar& scalar, std::string& target, FieldState& state) {
  if (scalar.type == Scalar::Type::kString) {
    target = std::string(*scalar.text);  // exactly the text's size, not the parser's buffer
    state.value();
  } else {
    state.fail(scalar.type == Scalar::Type::kNull ? utils::record::kNullMessage
                                                  : utils::record::kNotStringMessage);
  }
}

// The record base's integer kind: whole numbers in range, an integral real too; no booleans.
void load_integer(const Scalar& scalar, std::int64_t& target, FieldState& state) {
  using Type = Scalar::Type;
  switch (scalar.type) {
    case Type::kNull:
      state.fail(utils::record::kNullMessage);
      return;
    case Type::kInteger:
      target = scalar.integer;
      state.value();
      return;
    case Type::kUnsigned:
      if (std::in_range<std::int64_t>(scalar.unsigned_integer)) {
        target = static_cast<std::int64_t>(scalar.unsigned_integer);
        state.value();
        return;
      }
      break;
    case Type::kFloat: {
      const double d = scalar.real;
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
        target = static_cast<std::int64_t>(d);
        state.value();
        return;
      }
      break;
    }
    default:
      break;
  }
  state.fail(utils::record::kNotIntegerMessage);
}

// Fills an Index from parser events, following the schemas of Index and IndexEntry (the record
// base's load) without building a document: keys and values the records do not define are
// skipped as they pass. Messages are collected as the base collects them and thrown after the
// whole text has parsed, so that text that is not JSON is reported as such first.
class IndexReader {
 public:
  using number_integer_t = SaxJson::number_integer_t;
  using number_unsigned_t = SaxJson::number_unsigned_t;
  using number_float_t = SaxJson::number_float_t;
  using string_t = SaxJson::string_t;
  using binary_t = SaxJson::binary_t;

  IndexReader(std::size_t text_bytes, std::size_t entries_hint) : text_bytes_(text_bytes) {
    index_.entries.reserve(entries_hint);
  }

  bool null() { return scalar({.type = Scalar::Type::kNull}); }
  bool boolean(bool /*value*/) { return scalar({.type = Scalar::Type::kBoolean}); }
  bool number_integer(number_integer_t value) {
    return scalar({.type = Scalar::Type::kInteger, .integer = value});
  }
  bool number_unsigned(number_unsigned_t value) {
    return scalar({.type = Scalar::Type::kUnsigned, .unsigned_integer = value});
  }
  bool number_float(number_float_t value, const string_t& /*text*/) {
    return scalar({.type = Scalar::Type::kFloat, .real = value});
  }
  bool string(string_t& value) { return scalar({.type = Scalar::Type::kString, .text = &value}); }
  bool binary(binary_t& /*value*/) { return scalar({.type = Scalar::Type::kBoolean}); }
  bool start_object(std::size_t /*elements*/) { return start(true); }
  bool start_array(std::size_t /*elements*/) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(string_t& name);
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

  // The index, or the ValidationError of what the text held.
  Index take();

 private:
  enum class Where { kTop, kIndex, kEntries, kEntry, kDone };
  enum class Field { kOther, kAssetName, kVersionUrl, kEntries, kLocal, kRemote, kSize, kChecksum };

  bool scalar(const Scalar& value);
  bool start(bool object);
  bool end();
  // A value that is a container where the field wants a scalar, or the reverse: the field's
  // "wrong type" message (as for any non-null value of another type).
  void wrong_container(bool object);
  // The state of the text field being read (field_ is one of them).
  FieldState& text_field();
  void start_entry();
  void finish_entry();
  // The list's entries so far and their messages are dropped: the list as a whole is wrong, or
  // begins again.
  void drop_entries() {
    index_.entries.clear();
    entry_errors_ = utils::record::Json::object();
  }
  void element_error(utils::record::Json messages) {
    entry_errors_[std::to_string(element_)] = std::move(messages);
  }
  // An element of the list that is no object.
  void element_not_an_object() {
    element_error(
        utils::record::Json{{std::string(utils::record::kSchemaKey),
                             utils::record::Json::array({utils::record::kInvalidInputMessage})}});
  }

  std::size_t text_bytes_;
  std::size_t depth_ = 0;  // containers open, skipped ones included
  std::size_t skip_ = 0;   // > 0: inside a skipped value, this many containers deep
  Where where_ = Where::kTop;
  Field field_ = Field::kOther;  // the field of the key just read
  bool top_is_object_ = false;

  Index index_;
  FieldState asset_name_, version_url_, entries_;
  utils::record::Json entry_errors_ = utils::record::Json::object();  // by element position
  std::size_t element_ = 0;                                           // position in the list

  IndexEntry entry_;
  FieldState local_, remote_, size_, checksum_;
};

bool IndexReader::key(string_t& name) {
  if (skip_ > 0) return true;
  field_ = Field::kOther;
  if (where_ == Where::kIndex) {
    if (name == "asset_name") field_ = Field::kAssetName;
    if (name == "version_url") field_ = Field::kVersionUrl;
    if (name == "entries") field_ = Field::kEntries;
  } else if (where_ == Where::kEntry) {
    if (name == "local_path") field_ = Field::kLocal;
    if (name == "remote_path") field_ = Field::kRemote;
    if (name == "size") field_ = Field::kSize;
    if (name == "checksum") field_ = Field::kChecksum;
  }
  return true;
}

bool IndexReader::scalar(const Scalar& value) {
  using utils::record::Json;
  if (skip_ > 0) return true;
  switch (where_) {
    case Where::kTop:
      where_ = Where::kDone;  // a scalar text: no object
      break;
    case Where::kIndex:
      switch (field_) {
        case Field::kAssetName: {
          std::string name;
          load_text(value, name, asset_name_);
          if (asset_name_.error.empty()) index_.asset_name = std::move(name);
          break;
        }
        case Field::kVersionUrl: {
          std::string url;
          load_text(value, url, version_url_);
          if (!version_url_.error.empty()) break;
          if (utils::record::is_valid_url(url, /*relative=*/true)) {
            index_.version_url = std::move(url);
          } else {
            version_url_.fail(utils::record::kNotUrlMessage);
          }
          break;
        }
        case Field::kEntries:
          drop_entries();
          entries_.fail(value.type == Scalar::Type::kNull ? utils::record::kNullMessage
                                                          : utils::record::kNotListMessage);
          break;
        default:
          break;
      }
      break;
    case Where::kEntries:
      if (value.type == Scalar::Type::kNull) {
        element_error(Json::array({utils::record::kNullMessage}));
      } else {
        element_not_an_object();
      }
      ++element_;
      break;
    case Where::kEntry:
      switch (field_) {
        case Field::kLocal:
          load_text(value, entry_.local_path, local_);
          break;
        case Field::kRemote:
          load_text(value, entry_.remote_path, remote_);
          break;
        case Field::kChecksum:
          load_text(value, entry_.checksum, checksum_);
          break;
        case Field::kSize:
          load_integer(value, entry_.size, size_);
          break;
        default:
          break;
      }
      break;
    case Where::kDone:
      break;
  }
  return true;
}

bool IndexReader::start(bool object) {
  using utils::record::Json;
  if (++depth_ > utils::kMaxJsonNesting) {
    throw utils::JsonNestingError("JSON text of " + std::to_string(text_bytes_) +
                                  " bytes is nested deeper than " +
                                  std::to_string(utils::kMaxJsonNesting) + " levels");
  }
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  switch (where_) {
    case Where::kTop:
      if (object) {
        top_is_object_ = true;
        where_ = Where::kIndex;
        return true;
      }
      where_ = Where::kDone;
      break;
    case Where::kIndex:
      if (field_ == Field::kEntries && !object) {
        drop_entries();
        element_ = 0;
        entries_.value();
        where_ = Where::kEntries;
        return true;
      }
      wrong_container(object);
      break;
    case Where::kEntries:
      if (object) {
        start_entry();
        where_ = Where::kEntry;
        return true;
      }
      element_not_an_object();
      ++element_;
      break;
    case Where::kEntry:
      wrong_container(object);
      break;
    case Where::kDone:
      break;
  }
  skip_ = 1;
  return true;
}

bool IndexReader::end() {
  --depth_;
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  switch (where_) {
    case Where::kEntry:
      finish_entry();
      ++element_;
      where_ = Where::kEntries;
      break;
    case Where::kEntries:
      where_ = Where::kIndex;
      break;
    case Where::kIndex:
      where_ = Where::kDone;
      break;
    default:
      break;
  }
  return true;
}

void IndexReader::wrong_container(bool /*object*/) {
  switch (field_) {
    case Field::kEntries:  // an object where the list belongs
      drop_entries();
      entries_.fail(utils::record::kNotListMessage);
      return;
    case Field::kSize:
      size_.fail(utils::record::kNotIntegerMessage);
      return;
    case Field::kAssetName:
    case Field::kVersionUrl:
    case Field::kLocal:
    case Field::kRemote:
    case Field::kChecksum:
      text_field().fail(utils::record::kNotStringMessage);
      return;
    case Field::kOther:
      return;
  }
}

FieldState& IndexReader::text_field() {
  switch (field_) {
    case Field::kAssetName:
      return asset_name_;
    case Field::kVersionUrl:
      return version_url_;
    case Field::kLocal:
      return local_;
    case Field::kRemote:
      return remote_;
    default:
      return checksum_;
  }
}

void IndexReader::start_entry() {
  entry_ = IndexEntry();
  local_ = remote_ = size_ = checksum_ = FieldState();
}

void IndexReader::finish_entry() {
  using utils::record::Json;
  Json own = Json::object();
  local_.report("local_path", own);
  remote_.report("remote_path", own);
  size_.report("size", own);
  checksum_.report("checksum", own);
  if (own.empty() && !is_safe_local_path(entry_.local_path)) {
    own["local_path"] = Json::array({unsafe_path_message(entry_.local_path)});
  }
  if (!own.empty()) {
    element_error(std::move(own));
  } else if (entry_errors_.empty()) {
    index_.entries.push_back(std::move(entry_));
  }
}

Index IndexReader::take() {
  using utils::record::Json;
  if (!top_is_object_) {
    throw utils::record::ValidationError(
        Json{{std::string(utils::record::kSchemaKey),
              Json::array({utils::record::kInvalidInputMessage})}});
  }
  Json errors = Json::object();
  asset_name_.report("asset_name", errors);
  version_url_.report("version_url", errors);
  if (!entry_errors_.empty()) {
    errors["entries"] = std::move(entry_errors_);
  } else {
    entries_.report("entries", errors);
  }
  if (!errors.empty()) throw utils::record::ValidationError(std::move(errors));
  return std::move(index_);
}

}  // namespace

Index parse_index_json(std::string_view text) {
  IndexReader reader(text.size(), entries_to_reserve(count_key(text), text.size()));
  SaxJson::sax_parse(text.data(), text.data() + text.size(), &reader);
  return reader.take();
}

namespace {

// How many times the entry key occurs in the file, read in blocks (the file is read twice, the
// second time from the page cache, rather than held whole).
std::size_t count_key_in_file(std::istream& file) {
  constexpr std::size_t kBlockBytes = 1 << 16;
  const std::size_t overlap = kLocalPathKeyText.size() - 1;
  std::string block(kBlockBytes + overlap, '\0');
  std::size_t carried = 0;  // bytes kept from the previous block, at the start of `block`
  std::size_t count = 0;
  while (file) {
    file.read(block.data() + carried, static_cast<std::streamsize>(kBlockBytes));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) break;
    const std::size_t filled = carried + got;
    count += count_key(std::string_view(block.data(), filled));
    // A key cut by the block's end is found whole in the next one; a whole key among the kept
    // bytes is impossible (they are one byte shorter than the key), so nothing counts twice.
    carried = std::min(overlap, filled);
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(filled - carried),
              block.begin() + static_cast<std::ptrdiff_t>(filled), block.begin());
  }
  return count;
}

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

Index load_index_stream(std::istream& in, std::size_t text_bytes, const fs::path& shown) {
  const std::size_t keys = count_key_in_file(in);
  if (in.bad()) throw_file_error("cannot read index file", shown, EIO);
  in.clear();
  in.seekg(0);
  IndexReader reader(text_bytes, entries_to_reserve(keys, text_bytes));
  try {
    SaxJson::sax_parse(in, &reader);
  } catch (const SaxJson::exception&) {
    // A read that failed ends the text early: the file's error, not the text's.
    if (in.bad()) throw_file_error("cannot read index file", shown, EIO);
    throw;
  }
  if (in.bad()) throw_file_error("cannot read index file", shown, EIO);
  return reader.take();
}

Index load_index_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw_file_error("cannot open index file", path, errno);
  std::error_code size_error;
  const std::uintmax_t file_bytes = fs::file_size(path, size_error);
  return load_index_stream(file, size_error ? 0 : static_cast<std::size_t>(file_bytes), path);
}

namespace {

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  out += text ? utils::quote_json_string(*text) : "null";
}

}  // namespace

void write_index_json(std::ostream& out, const Index& index) {
  // The record text's key order: asset_name, entries, version_url; checksum, local_path,
  // remote_path, size. One entry's text at a time, in one reused buffer.
  std::string piece = "{\"asset_name\": ";
  append_text_or_null(piece, index.asset_name);
  piece += ", \"entries\": [";
  out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const IndexEntry& entry = index.entries[i];
    piece.clear();
    if (i > 0) piece += ", ";
    piece += "{\"checksum\": ";
    piece += utils::quote_json_string(entry.checksum);
    piece += ", \"local_path\": ";
    piece += utils::quote_json_string(entry.local_path);
    piece += ", \"remote_path\": ";
    piece += utils::quote_json_string(entry.remote_path);
    piece += ", \"size\": ";
    piece += std::to_string(entry.size);
    piece += '}';
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  piece = "], \"version_url\": ";
  append_text_or_null(piece, index.version_url);
  piece += '}';
  out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  if (!out) throw std::ios_base::failure("cannot write the index");
}

}  // namespace asset_manager
