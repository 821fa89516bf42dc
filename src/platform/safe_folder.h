// Writing inside a folder tree that others may also write into, without ever following a link
// planted there: a SafeFolder is an open folder (a descriptor on POSIX), and everything below it
// is reached one name at a time from it, refusing a symbolic link at the moment of the open
// rather than after a look at a path. Files reach their final names only complete: they are
// written under a unique temporary name in the same folder and renamed over the final name.
// FolderLock is the one-writer-per-folder lock across processes.
//
// Thread-safety: a SafeFolder or TempFile belongs to one thread at a time; distinct objects may be
// used from different threads at once (they share nothing but the file system).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A write, folder creation or removal that would have gone through a symbolic link (or found
// something other than a folder where a folder was needed). Nothing was written.
class UnsafeWriteError : public std::runtime_error {
 public:
  UnsafeWriteError(const std::string& what, std::filesystem::path path)
      : std::runtime_error(what), path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What a name inside a folder is, looked at without following a link.
enum class EntryKind { kMissing, kFile, kFolder, kLink, kOther };

// The names that temporary files get: kTemporaryPrefix + 16 hexadecimal digits. Hidden by
// their leading dot, and recognisably ours, so that what a crash left behind can be found and
// removed.
inline constexpr std::string_view kTemporaryPrefix = ".nuv-tmp-";
bool is_temporary_name(std::string_view name);
// A fresh name of that form.
std::string new_temporary_name();

// How SafeFolder::child treats the name.
enum class ChildMode {
  kOpen,         // must exist as a folder
  kCreate,       // created when missing
  kReplaceLink,  // created when missing; a symbolic link under the name is removed first (for
                 // folders of our own, such as the client data folder, that must be real)
};

class TempFile;

class SafeFolder {
 public:
  // The folder at `path`, links on the way followed: it is the trusted root that the caller
  // names. Created with its parents when missing and `create` is set. Throws
  // std::filesystem::filesystem_error when it cannot be opened or made, or is not a folder.
  static SafeFolder open_root(const std::filesystem::path& path, bool create);

  SafeFolder(SafeFolder&& other) noexcept;
  SafeFolder& operator=(SafeFolder&& other) noexcept;
  SafeFolder(const SafeFolder&) = delete;
  SafeFolder& operator=(const SafeFolder&) = delete;
  ~SafeFolder();

  // A second handle on the same folder.
  SafeFolder duplicate() const;

  // The path this folder was reached by (for messages and for reading through paths).
  const std::filesystem::path& path() const { return path_; }

  // The folder `name` (one element, no separator) inside this one. A symbolic link or anything
  // else that is not a folder under that name throws UnsafeWriteError (kReplaceLink removes a
  // link first; anything else still throws). A folder created here has mode 0777 less the
  // umask; `created`, when given, says whether it was made by this call.
  SafeFolder child(std::string_view name, ChildMode mode, bool* created = nullptr) const;

  EntryKind kind(std::string_view name) const;
  // Size of the regular file `name` (links not followed); nothing when it is not one.
  std::optional<std::uint64_t> file_size(std::string_view name) const;
  // The names inside this folder, "." and ".." left out, in the order the system lists them.
  std::vector<std::string> list() const;

  // A new empty file under a fresh temporary name in this folder (mode 0666 less the umask),
  // created exclusively, never through a link.
  TempFile create_temporary() const;

  // Renames `from` to `to`, both inside this folder. A link under `to` is replaced, never
  // followed. Throws std::filesystem::filesystem_error.
  void rename(std::string_view from, std::string_view to) const;
  // Removes the file or link `name`; false when nothing had the name.
  bool remove_file(std::string_view name) const;
  // Removes the empty folder `name`; false when it is missing or not empty.
  bool remove_empty_folder(std::string_view name) const;
  // Removes the folder `name` when it holds nothing but folders (at any depth); false, with
  // nothing removed, when it holds anything else. Links are not followed.
  bool remove_tree_without_files(std::string_view name) const;

  // Makes what was written below this folder durable before a later rename depends on it (the
  // whole file system on Linux, one call; elsewhere the folder itself).
  void sync_file_system() const;

 private:
  SafeFolder(std::intptr_t handle, std::filesystem::path path);

  std::intptr_t handle_ = -1;  // a descriptor (POSIX), unused on Windows
  std::filesystem::path path_;

  friend class TempFile;
  friend class FolderLock;
};

// An open file under a temporary name; removed when it goes unless it was committed.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return folder_path_ / name_; }

  // Appends `bytes`. Throws std::filesystem::filesystem_error with the system's error (ENOSPC
  // reads "No space left on device") naming `shown_path`, the file this one stands for.
  void write(std::string_view bytes, const std::filesystem::path& shown_path);
  // Flushes the content to the disk (fsync).
  void sync(const std::filesystem::path& shown_path);
  // Marks the file hidden where the platform has the attribute (before it takes its name).
  void hide();
  // Closes the file and renames it over `final_name` in its folder (a link there is replaced).
  // A regular file it replaces passes on its permissions (POSIX).
  void commit(std::string_view final_name);
  // The descriptor, for writers that take one (POSIX); -1 once closed.
  int descriptor() const { return static_cast<int>(fd_); }

 private:
  friend class SafeFolder;
  TempFile(std::intptr_t folder, std::filesystem::path folder_path, std::string name,
           std::intptr_t fd);
  void close_quietly();
  // Closes the file and, unless it was committed, removes it (each platform's own calls).
  void discard();

  std::intptr_t folder_ = -1;  // the folder's descriptor, borrowed from its SafeFolder
  std::filesystem::path folder_path_;
  std::string name_;
  std::intptr_t fd_ = -1;
  bool committed_ = false;
};

// An exclusive lock on a lock file inside a folder, held while the object lives and released by
// the system when the process ends in any way. The lock file keeps the holder's process id.
class FolderLock {
 public:
  // The lock, or nothing when another holder has it; `holder` then gets its process id where
  // the file tells it. Throws std::filesystem::filesystem_error when the file cannot be opened
  // and UnsafeWriteError when a link has its name.
  static std::optional<FolderLock> try_acquire(const SafeFolder& folder, std::string_view name,
                                               std::optional<long>* holder = nullptr);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace platform
