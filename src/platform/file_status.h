// What the file system says about a path, following symbolic links: its kind, its modification
// time and its identity. Each call asks the file system anew; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace platform {

enum class FileKind { kRegular, kDirectory, kOther };

struct FileStatus {
  FileKind kind = FileKind::kOther;
  // Nanoseconds since the epoch (whole seconds where the platform keeps no finer time).
  std::int64_t modified_ns = 0;
};

// The status of `path`. Throws std::system_error whose code is the C library's errno value (in
// the generic category) when the path cannot be read (ENOENT, EACCES, ENOTDIR, ...).
FileStatus file_status(const std::filesystem::path& path);

// Equal for two paths that name the same file (device and inode on POSIX).
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// The identity of the file that `path` names; nothing when the path cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace platform
