#include "platform/file_status.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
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
  // The C runtime reports no inode numbers; the canonical path stands for the file instead.
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return FileIdentity{std::hash<std::wstring>{}(canonical.native()), 0};
}

}  // namespace platform
