#include "platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace platform {

FileStatus file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
  FileStatus status;
  if (S_ISDIR(st.st_mode)) {
    status.kind = FileKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    status.kind = FileKind::kRegular;
  }
#if defined(__APPLE__)
  const timespec& modified = st.st_mtimespec;
#else
  const timespec& modified = st.st_mtim;
#endif
  status.modified_ns = std::int64_t{modified.tv_sec} * 1000000000 + modified.tv_nsec;
  return status;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace platform
