// The entries of one folder, listed by the platform's own calls: readdir through
// std::filesystem on POSIX, FindFirstFileExW/FindNextFileW on Windows. MinGW-w64's
// std::filesystem::directory_iterator builds a folder's absolute path in a MAX_PATH (260
// character) buffer and, for a longer one, lists another folder without any error; this listing
// takes a folder of any length there (through the "\\?\" form of its absolute path). A listing
// belongs to one thread at a time; distinct listings share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// What an entry is, links not followed.
enum class ListedKind {
  kFile,
  kFolder,
  kLink,  // a symbolic link; on Windows any reparse point (a junction among them)
  kFifo,
  kSocket,
  kDevice,   // block or character device
  kOther,    // a kind the system names none of the above
  kUnknown,  // the kind could not be read: ListedEntry::error says why
};

struct ListedEntry {
  std::string name;            // UTF-8 (on POSIX the name's bytes as they are)
  std::filesystem::path path;  // the listed folder as given, joined with the exact native name
  ListedKind kind = ListedKind::kUnknown;
  std::error_code error;  // with kUnknown only; no_such_file_or_directory: gone since
};

// One pass over a folder's entries, "." and ".." left out, in the order the system lists them.
class FolderListing {
 public:
  // Opens the listing. Throws std::filesystem::filesystem_error ("Cannot list folder") when
  // the folder cannot be listed; its code compares equal to std::errc values
  // (permission_denied, no_such_file_or_directory, not_a_directory, ...) on every platform.
  explicit FolderListing(const std::filesystem::path& folder);
  ~FolderListing();
  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&& other) noexcept;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // The next entry; nothing at the end. Throws std::filesystem::filesystem_error when the
  // listing fails part-way (what was given so far is not the whole folder).
  std::optional<ListedEntry> next();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The entry that `name` (one element, no separator) names inside `folder`, as the folder holds
// it: on a volume that ignores case (Windows) `name` may be spelt otherwise, and the entry's
// name is the folder's own spelling; elsewhere it is `name`. Nothing when there is no such entry
// or it cannot be looked at (a kind that cannot be read comes back as kUnknown, as in a
// listing). Takes folders of any length, like the listing. "." and ".." are no entries.
std::optional<ListedEntry> look_up(const std::filesystem::path& folder, std::string_view name);

}  // namespace platform
