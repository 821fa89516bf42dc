#include "platform/file_status.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/windows/long_path.h"

namespace platform {
namespace {

// The last write time of `path` in nanoseconds since the epoch, to the 100 ns that NTFS keeps;
// nothing when the attributes cannot be read (the caller keeps the C runtime's whole seconds).
std::optional<std::int64_t> modified_ns_of(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // FILETIME counts 100 ns units since 1601-01-01.
  constexpr std::int64_t kEpochIn100ns = 116444736000000000;
  const auto units =
      static_cast<std::int64_t>((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                data.ftLastWriteTime.dwLowDateTime);
  return (units - kEpochIn100ns) * 100;
}

}  // namespace

FileStatus file_status(const std::filesystem::path& path) {
  const std::wstring api = windows::long_path_form(path);
  if (api != path.native()) {
    // Too long for the C runtime's stat, which takes no "\\?\" form (its "?" reads as a
    // wildcard): the attributes say what it is (that form names no device).
    const DWORD attributes = GetFileAttributesW(api.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      throw std::system_error(error == ERROR_ACCESS_DENIED ? EACCES
                              : error == ERROR_DIRECTORY   ? ENOTDIR
                                                           : ENOENT,
                              std::generic_category());
    }
    FileStatus status;
    status.kind =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory : FileKind::kRegular;
    status.modified_ns = modified_ns_of(api).value_or(0);
    return status;
  }
  struct _stat64 st {};
  if (::_wstat64(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
  FileStatus status;
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
    status.kind = FileKind::kDirectory;
  } else if ((st.st_mode & _S_IFMT) == _S_IFREG) {
    status.kind = FileKind::kRegular;
  }
  status.modified_ns =
      modified_ns_of(path.native()).value_or(std::int64_t{st.st_mtime} * 1000000000);
  return status;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // The volume's serial number and the file's index, as POSIX has device and inode: opened
  // without any access (a folder too, through backup semantics) and on the long form, so a
  // folder deeper than MAX_PATH has an identity as well. The path's links are followed, as
  // stat follows them.
  const HANDLE file = CreateFileW(windows::long_path_form(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!read) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace platform
