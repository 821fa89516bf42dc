// File helpers of change detection: streamed SHA-1 checksums, the asset-folder walk, and the
// conversions between file paths, local paths ("/"-separated, relative to the asset folder) and
// remote paths. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace asset_manager {

inline constexpr std::size_t kChecksumChunkSize = 4096;  // bytes fed to SHA-1 at a time

// Calls `chunk` with successive pieces of at most `chunk_size` bytes until the end of `file`.
// Memory use is one chunk whatever the file size. A read error throws std::ios_base::failure.
void read_chunks(std::istream& file, const std::function<void(std::string_view)>& chunk,
                 std::size_t chunk_size = kChecksumChunkSize);

// SHA-1 over bytes given piece by piece (a file as it arrives from the network). One owner at a
// time; not copyable.
class Sha1Digest {
 public:
  Sha1Digest();
  ~Sha1Digest();
  Sha1Digest(const Sha1Digest&) = delete;
  Sha1Digest& operator=(const Sha1Digest&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far as 40 lower-case hexadecimal digits; ends the digest.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// SHA-1 of the file's bytes as 40 lower-case hexadecimal digits. Throws
// std::filesystem::filesystem_error when the file cannot be opened or read.
std::string calculate_checksum(const std::filesystem::path& path);

// Calls `visit` for every entry below `folder` that is not a folder, depth-first in the order
// the file system lists them; a folder's content comes where the folder is met. Symbolic links
// (to files or folders) are visited as files and never followed, and a folder already on the way
// down (a folder mounted inside itself) is not entered again. Throws
// std::filesystem::filesystem_error when a folder cannot be listed.
void scantree(const std::filesystem::path& folder,
              const std::function<void(const std::filesystem::directory_entry&)>& visit);

// `file` relative to `folder`, with "/" between its elements (a "\" also becomes "/").
std::string get_local_path(const std::filesystem::path& file, const std::filesystem::path& folder);

// version_url + "/files/" + local_path, joined as plain text.
std::string get_remote_path(std::string_view local_path, std::string_view version_url);

// A local path taken from a record that would name something outside its asset folder.
class UnsafeLocalPathError : public std::runtime_error {
 public:
  explicit UnsafeLocalPathError(std::string_view local_path);
};

// True when `local_path` stays inside the folder it is relative to: not empty, no NUL, not
// absolute (no leading "/" or "\"; on Windows no drive such as "C:"), and no ".." element with
// "/" or "\" as separator.
bool is_safe_local_path(std::string_view local_path);

// folder / local_path for a local path that passes is_safe_local_path; else UnsafeLocalPathError.
std::filesystem::path local_file_path(const std::filesystem::path& folder,
                                      std::string_view local_path);

}  // namespace asset_manager
