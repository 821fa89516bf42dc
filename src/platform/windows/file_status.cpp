#include "platform/file_status.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

namespace platform {

FileStatus file_status(const std::filesystem::path& path) {
  struct _stat64 st {};
  if (::_wstat64(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
  FileStatus status;
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
    status.kind = FileKind::kDirectory;
  } else if ((st.st_mode & _S_IFMT) == _S_IFREG) {
    status.kind = FileKind::kRegular;
  }
  status.modified_ns = std::int64_t{st.st_mtime} * 1000000000;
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
