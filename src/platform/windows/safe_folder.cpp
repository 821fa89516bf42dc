// Windows: the folders are reached by path, and each element is checked for a reparse point
// (a symbolic link or junction) right before it is used. Unlike the POSIX side, a swap between
// that check and the use is not excluded; what remains of that window is noted in the project's
// Windows notes.
#include "platform/safe_folder.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/folder_listing.h"
#include "platform/windows/long_path.h"
#include "platform/windows/write_all.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail_win32(const char* what, const fs::path& path) {
  throw fs::filesystem_error(
      what, path, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

std::wstring name_text(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("not a single file name: " + std::string(name));
  }
  return fs::path(std::u8string(name.begin(), name.end())).wstring();
}

// Every path below reaches the Win32 API in this form, so a folder deeper than MAX_PATH is
// written, renamed and removed like any other.
std::wstring api(const fs::path& path) { return windows::long_path_form(path); }

EntryKind kind_of(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(api(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kMissing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  return EntryKind::kFile;
}

// Through the platform's own listing: std::filesystem's lists another folder for a path longer
// than MAX_PATH (and its remove_all then removes what it finds there).
bool holds_only_folders(const fs::path& folder) {
  try {
    FolderListing listing(folder);
    while (const std::optional<ListedEntry> entry = listing.next()) {
      if (entry->kind != ListedKind::kFolder || !holds_only_folders(entry->path)) return false;
    }
    return true;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

// Removes `folder` and the folders below it (holds_only_folders said there is nothing else);
// false when any of them cannot be removed.
bool remove_folders(const fs::path& folder) {
  try {
    FolderListing listing(folder);
    while (const std::optional<ListedEntry> entry = listing.next()) {
      if (entry->kind != ListedKind::kFolder || !remove_folders(entry->path)) return false;
    }
  } catch (const fs::filesystem_error&) {
    return false;
  }
  return RemoveDirectoryW(api(folder).c_str()) != 0;
}

}  // namespace

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  path_ = std::move(other.path_);
  return *this;
}
SafeFolder::~SafeFolder() = default;

SafeFolder SafeFolder::open_root(const fs::path& path, bool create) {
  std::error_code error;
  if (create) fs::create_directories(path, error);
  if (error) throw fs::filesystem_error("Cannot create folder", path, error);
  if (!fs::is_directory(path, error)) {
    fail("Cannot open folder", path, error ? error.value() : ENOTDIR);
  }
  return SafeFolder(-1, path);
}

SafeFolder SafeFolder::duplicate() const { return SafeFolder(-1, path_); }

SafeFolder SafeFolder::child(std::string_view name, ChildMode mode, bool* created) const {
  const fs::path shown = path_ / name_text(name);
  if (created != nullptr) *created = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    switch (kind_of(shown)) {
      case EntryKind::kFolder:
        return SafeFolder(-1, shown);
      case EntryKind::kMissing:
        if (mode == ChildMode::kOpen) fail("Cannot open folder", shown, ENOENT);
        if (CreateDirectoryW(api(shown).c_str(), nullptr)) {
          if (created != nullptr) *created = true;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
          fail_win32("Cannot create folder", shown);
        }
        continue;
      case EntryKind::kLink:
        if (mode == ChildMode::kReplaceLink) {
          // A link to a folder is removed as a folder, a link to a file as a file.
          if (!RemoveDirectoryW(api(shown).c_str()) && !DeleteFileW(api(shown).c_str())) {
            fail_win32("Cannot remove link", shown);
          }
          continue;
        }
        throw UnsafeWriteError("Refusing to write through the symbolic link " + shown.string(),
                               shown);
      default:
        throw UnsafeWriteError(shown.string() + " is not a folder", shown);
    }
  }
  throw UnsafeWriteError(shown.string() + " keeps changing while it is opened", shown);
}

EntryKind SafeFolder::kind(std::string_view name) const { return kind_of(path_ / name_text(name)); }

std::optional<std::uint64_t> SafeFolder::file_size(std::string_view name) const {
  const fs::path path = path_ / name_text(name);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(api(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

std::vector<std::string> SafeFolder::list() const {
  std::vector<std::string> names;
  FolderListing listing(path_);
  while (std::optional<ListedEntry> entry = listing.next()) names.push_back(std::move(entry->name));
  return names;
}

TempFile SafeFolder::create_temporary() const {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = new_temporary_name();
    const fs::path path = path_ / name_text(name);
    int fd = -1;
    const errno_t error =
        _wsopen_s(&fd, api(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (error == 0) return TempFile(-1, path_, std::move(name), fd);
    if (error != EEXIST) fail("Cannot create file", path, error);
  }
  fail("Cannot create a temporary file", path_, EEXIST);
}

void SafeFolder::rename(std::string_view from, std::string_view to) const {
  const fs::path target = path_ / name_text(to);
  if (!MoveFileExW(api(path_ / name_text(from)).c_str(), api(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    fail_win32("Cannot rename", target);
  }
}

bool SafeFolder::remove_file(std::string_view name) const {
  const fs::path path = path_ / name_text(name);
  if (kind_of(path) == EntryKind::kMissing) return false;
  if (DeleteFileW(api(path).c_str())) return true;
  // A link to a folder is removed as a folder.
  if (kind_of(path) == EntryKind::kLink && RemoveDirectoryW(api(path).c_str())) return true;
  fail_win32("Cannot remove", path);
}

bool SafeFolder::remove_empty_folder(std::string_view name) const {
  const fs::path path = path_ / name_text(name);
  if (kind_of(path) != EntryKind::kFolder) return false;
  return RemoveDirectoryW(api(path).c_str()) != 0;
}

bool SafeFolder::remove_tree_without_files(std::string_view name) const {
  const fs::path path = path_ / name_text(name);
  return kind_of(path) == EntryKind::kFolder && holds_only_folders(path) && remove_folders(path);
}

void SafeFolder::sync_file_system() const {
  // Each whole-file write is flushed by its writer; NTFS keeps renames in its journal.
}

void TempFile::discard() {
  close_quietly();
  if (!committed_) DeleteFileW(api(folder_path_ / name_text(name_)).c_str());
  committed_ = true;
}

void TempFile::close_quietly() {
  if (fd_ >= 0) _close(static_cast<int>(std::exchange(fd_, -1)));
}

void TempFile::write(std::string_view bytes, const fs::path& shown_path) {
  // WriteFile on the descriptor's handle (a binary one, so the bytes are the same), not the C
  // runtime's _write: errno is the runtime's guess at the cause, and a disk that fills part-way
  // through a piece came back as EINVAL under Wine. A full disk is named as on every platform.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(static_cast<int>(fd_)));
  if (handle == INVALID_HANDLE_VALUE) fail("Cannot write file", shown_path, EBADF);
  const DWORD error = windows::write_all(handle, bytes);
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
    fail("Cannot write file", shown_path, ENOSPC);
  }
  // A write that took nothing without an error ends here instead of looping.
  if (error == ERROR_WRITE_FAULT) fail("Cannot write file", shown_path, EIO);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    fail_win32("Cannot write file", shown_path);
  }
}

void TempFile::sync(const fs::path& shown_path) {
  if (_commit(static_cast<int>(fd_)) != 0) fail("Cannot write file", shown_path, errno);
}

void TempFile::hide() {
  const fs::path path = folder_path_ / name_text(name_);
  const DWORD attributes = GetFileAttributesW(api(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(api(path).c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
  }
}

void TempFile::commit(std::string_view final_name) {
  const fs::path target = folder_path_ / name_text(final_name);
  const int fd = static_cast<int>(std::exchange(fd_, -1));
  if (fd >= 0 && _close(fd) != 0) fail("Cannot write file", target, errno);
  if (!MoveFileExW(api(folder_path_ / name_text(name_)).c_str(), api(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    fail_win32("Cannot rename", target);
  }
  committed_ = true;
}

std::optional<FolderLock> FolderLock::try_acquire(const SafeFolder& folder, std::string_view name,
                                                  std::optional<long>* holder) {
  const fs::path path = folder.path() / name_text(name);
  if (kind_of(path) == EntryKind::kLink) {
    throw UnsafeWriteError("Refusing to write through the symbolic link " + path.string(), path);
  }
  HANDLE file = CreateFileW(api(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail_win32("Cannot open lock file", path);
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION && holder != nullptr) {
      // The holder's id is written past the locked byte, which stays readable.
      char text[32] = {};
      DWORD got = 0;
      OVERLAPPED at{};
      at.Offset = 1;
      if (ReadFile(file, text, sizeof(text) - 1, &got, &at) && got > 0) {
        const long pid = std::strtol(text, nullptr, 10);
        if (pid > 0) *holder = pid;
      }
    }
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION) return std::nullopt;
    SetLastError(error);
    fail_win32("Cannot lock", path);
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD wrote = 0;
  OVERLAPPED at{};
  at.Offset = 1;
  WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &wrote, &at);
  return FolderLock(reinterpret_cast<std::intptr_t>(file));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace platform
