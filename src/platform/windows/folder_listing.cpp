// Windows: FindFirstFileExW/FindNextFileW on the folder's long-path form, so a folder deeper than
// MAX_PATH is listed (the C runtime's _wopendir, under std::filesystem, lists another folder
// then). The kind comes from the attributes the listing gives, so listing costs no call per entry.
#include "platform/folder_listing.h"

#include <windows.h>

#include <cerrno>
#include <utility>

#include "platform/windows/long_path.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The Win32 errors a listing meets, as the errno values that callers compare against on every
// platform; any other keeps its Win32 code (and message).
std::error_code listing_error(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    case ERROR_INVALID_NAME:
      return std::make_error_code(std::errc::invalid_argument);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    case ERROR_TOO_MANY_OPEN_FILES:
      return std::make_error_code(std::errc::too_many_files_open);
    default:
      return std::error_code(static_cast<int>(error), std::system_category());
  }
}

ListedKind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ListedKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ListedKind::kFolder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return ListedKind::kDevice;
  return ListedKind::kFile;
}

}  // namespace

struct FolderListing::State {
  fs::path folder;
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = false;  // `data` holds an entry not given yet

  ~State() {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
};

FolderListing::FolderListing(const fs::path& folder) : state_(std::make_unique<State>()) {
  state_->folder = folder;
  // An empty path is the working directory, as for directory_iterator.
  const std::wstring full = windows::long_path_form(folder.empty() ? fs::path(L".") : folder);
  // A file named as the folder: FindFirstFileExW would list nothing, or the file itself.
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw fs::filesystem_error("Cannot list folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
  std::wstring pattern = full;
  // "C:" is the drive's working directory, not its root.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' &&
      pattern.back() != L':') {
    pattern += L'\\';
  }
  pattern += L'*';
  state_->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &state_->data,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (state_->find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A root with no entries at all (no "." either) lists nothing; the folder itself exists.
    if (error == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES) return;
    throw fs::filesystem_error("Cannot list folder", folder, listing_error(error));
  }
  state_->pending = true;
}

FolderListing::~FolderListing() = default;
FolderListing::FolderListing(FolderListing&& other) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&& other) noexcept = default;

std::optional<ListedEntry> FolderListing::next() {
  State& s = *state_;
  for (;;) {
    if (s.find == INVALID_HANDLE_VALUE) return std::nullopt;
    if (!s.pending) {
      if (!FindNextFileW(s.find, &s.data)) {
        const DWORD error = GetLastError();
        FindClose(std::exchange(s.find, INVALID_HANDLE_VALUE));
        if (error == ERROR_NO_MORE_FILES) return std::nullopt;
        throw fs::filesystem_error("Cannot list folder", s.folder, listing_error(error));
      }
    }
    s.pending = false;
    const std::wstring_view name(s.data.cFileName);
    if (name == L"." || name == L"..") continue;
    ListedEntry out;
    out.name = windows::narrow(name);
    out.path = s.folder / std::wstring(name);
    out.kind = kind_of(s.data.dwFileAttributes);
    return out;
  }
}

std::optional<ListedEntry> look_up(const fs::path& folder, std::string_view name) {
  // No name of a Windows folder holds these, and FindFirstFileExW reads them as wildcards.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\*?<>\"\0", 8)) != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path given = folder / windows::widen(name);
  WIN32_FIND_DATAW data{};
  const HANDLE find = FindFirstFileExW(windows::long_path_form(given).c_str(), FindExInfoBasic,
                                       &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(find);
  ListedEntry out;
  out.name = windows::narrow(data.cFileName);
  out.path = folder / std::wstring(data.cFileName);
  out.kind = kind_of(data.dwFileAttributes);
  return out;
}

}  // namespace platform
