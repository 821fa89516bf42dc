#include "platform/safe_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string name_text(std::string_view name) {
  if (!is_single_name(name)) {
    throw std::invalid_argument("not a single file name: " + std::string(name));
  }
  return std::string(name);
}

int open_folder_at(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// True when the folder open at `fd` holds nothing but folders; links are not followed.
bool holds_only_folders(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);  // a duplicate shares the position of earlier listings
  bool only_folders = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int child = open_folder_at(fd, name);
    if (child < 0 || !holds_only_folders(child)) only_folders = false;
    if (child >= 0) ::close(child);
    if (!only_folders) break;
  }
  ::closedir(dir);
  return only_folders;
}

void remove_folders_below(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const int child = open_folder_at(fd, name);
    if (child < 0) continue;
    remove_folders_below(child);
    ::close(child);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SafeFolder::~SafeFolder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

SafeFolder SafeFolder::open_root(const fs::path& path, bool create) {
  if (create) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throw fs::filesystem_error("Cannot create folder", path, error);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("Cannot open folder", path, errno);
  return SafeFolder(fd, path);
}

SafeFolder SafeFolder::duplicate() const {
  const int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail("Cannot open folder", path_, errno);
  return SafeFolder(fd, path_);
}

SafeFolder SafeFolder::child(std::string_view name, ChildMode mode, bool* created) const {
  const std::string element = name_text(name);
  const fs::path shown = path_ / element;
  const int parent = static_cast<int>(handle_);
  if (created != nullptr) *created = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open_folder_at(parent, element);
    if (fd >= 0) return SafeFolder(fd, shown);
    const int error = errno;
    if (error == ENOENT && mode != ChildMode::kOpen) {
      if (::mkdirat(parent, element.c_str(), 0777) == 0) {
        if (created != nullptr) *created = true;
      } else if (errno != EEXIST) {
        fail("Cannot create folder", shown, errno);
      }
      continue;  // open what is there now, whoever made it
    }
    if (error == ELOOP || error == ENOTDIR) {
      const EntryKind found = kind(element);
      if (found == EntryKind::kLink && mode == ChildMode::kReplaceLink) {
        if (::unlinkat(parent, element.c_str(), 0) != 0 && errno != ENOENT) {
          fail("Cannot remove link", shown, errno);
        }
        continue;
      }
      if (found == EntryKind::kLink) {
        throw UnsafeWriteError("Refusing to write through the symbolic link " + shown.string(),
                               shown);
      }
      if (found != EntryKind::kMissing) {
        throw UnsafeWriteError(shown.string() + " is not a folder", shown);
      }
      continue;
    }
    fail("Cannot open folder", shown, error);
  }
  throw UnsafeWriteError(shown.string() + " keeps changing while it is opened", shown);
}

EntryKind SafeFolder::kind(std::string_view name) const {
  const std::string element = name_text(name);
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::kMissing;
    fail("Cannot read", path_ / element, errno);
  }
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

std::optional<std::uint64_t> SafeFolder::file_size(std::string_view name) const {
  const std::string element = name_text(name);
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::vector<std::string> SafeFolder::list() const {
  const int copy = ::dup(static_cast<int>(handle_));
  if (copy < 0) fail("Cannot list folder", path_, errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    fail("Cannot list folder", path_, error);
  }
  ::rewinddir(dir);  // the duplicate shares the position of earlier listings
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) fail("Cannot list folder", path_, error);
  return names;
}

TempFile SafeFolder::create_temporary() const {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = new_temporary_name();
    const int fd = ::openat(static_cast<int>(handle_), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(handle_, path_, std::move(name), fd);
    if (errno != EEXIST) fail("Cannot create file", path_ / name, errno);
  }
  fail("Cannot create a temporary file", path_, EEXIST);
}

void SafeFolder::rename(std::string_view from, std::string_view to) const {
  const std::string source = name_text(from);
  const std::string target = name_text(to);
  const int fd = static_cast<int>(handle_);
  if (::renameat(fd, source.c_str(), fd, target.c_str()) != 0) {
    fail("Cannot rename", path_ / target, errno);
  }
}

bool SafeFolder::remove_file(std::string_view name) const {
  const std::string element = name_text(name);
  if (::unlinkat(static_cast<int>(handle_), element.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  fail("Cannot remove", path_ / element, errno);
}

bool SafeFolder::remove_empty_folder(std::string_view name) const {
  const std::string element = name_text(name);
  if (::unlinkat(static_cast<int>(handle_), element.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) return false;
  fail("Cannot remove folder", path_ / element, errno);
}

bool SafeFolder::remove_tree_without_files(std::string_view name) const {
  const std::string element = name_text(name);
  const int fd = open_folder_at(static_cast<int>(handle_), element);
  if (fd < 0) return false;
  const bool only_folders = holds_only_folders(fd);
  if (only_folders) remove_folders_below(fd);
  ::close(fd);
  return only_folders && remove_empty_folder(element);
}

void SafeFolder::sync_file_system() const {
#if defined(__linux__)
  if (::syncfs(static_cast<int>(handle_)) != 0) fail("Cannot flush", path_, errno);
#else
  if (::fsync(static_cast<int>(handle_)) != 0) fail("Cannot flush", path_, errno);
#endif
}

void TempFile::discard() {
  close_quietly();
  if (!committed_) ::unlinkat(static_cast<int>(folder_), name_.c_str(), 0);
  committed_ = true;
}

void TempFile::close_quietly() {
  if (fd_ >= 0) ::close(static_cast<int>(std::exchange(fd_, -1)));
}

void TempFile::write(std::string_view bytes, const fs::path& shown_path) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(static_cast<int>(fd_), bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write file", shown_path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void TempFile::sync(const fs::path& shown_path) {
  if (::fsync(static_cast<int>(fd_)) != 0) fail("Cannot write file", shown_path, errno);
}

void TempFile::hide() {
  // A leading "." hides the name by convention; there is no attribute to set.
}

void TempFile::commit(std::string_view final_name) {
  const std::string target = name_text(final_name);
  // close reports the last delayed write errors of some file systems (NFS, full quota).
  const int folder = static_cast<int>(folder_);
  // The file it replaces keeps its permissions (an executable script stays executable), as if
  // only its content had changed.
  struct stat replaced {};
  if (fd_ >= 0 && ::fstatat(folder, target.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(replaced.st_mode)) {
    ::fchmod(static_cast<int>(fd_), replaced.st_mode & 07777);
  }
  const int fd = static_cast<int>(std::exchange(fd_, -1));
#if defined(__linux__)
  // Starts the write-back now, without waiting for it, so that a later sync_file_system (before
  // an index names the file) finds little left to write.
  if (fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  if (fd >= 0 && ::close(fd) != 0) fail("Cannot write file", folder_path_ / target, errno);
  if (::renameat(folder, name_.c_str(), folder, target.c_str()) != 0) {
    fail("Cannot rename", folder_path_ / target, errno);
  }
  committed_ = true;
}

std::optional<FolderLock> FolderLock::try_acquire(const SafeFolder& folder, std::string_view name,
                                                  std::optional<long>* holder) {
  const std::string element = name_text(name);
  const fs::path shown = folder.path() / element;
  const int fd = ::openat(static_cast<int>(folder.handle_), element.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) {
      throw UnsafeWriteError("Refusing to write through the symbolic link " + shown.string(),
                             shown);
    }
    fail("Cannot open lock file", shown, errno);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK && holder != nullptr) {
      std::array<char, 32> text{};
      const ssize_t got = ::pread(fd, text.data(), text.size() - 1, 0);
      char* end = nullptr;
      const long pid = got > 0 ? std::strtol(text.data(), &end, 10) : 0;
      if (pid > 0) *holder = pid;
    }
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    fail("Cannot lock", shown, error);
  }
  // Who holds it, for the message a second writer gets; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t wrote = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  // Closing the descriptor releases the lock; the file stays for the next holder.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace platform
