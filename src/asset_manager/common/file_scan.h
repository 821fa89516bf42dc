// File helpers of change detection: streamed SHA-1 checksums, the asset-folder walk (which also
// decides what a file of an asset is, for change detection and for create alike), and the
// conversions between file paths, local paths ("/"-separated, relative to the asset folder) and
// remote paths. Stateless (the walk's summary is the caller's value); safe from any thread. The
// walk logs what it leaves out on the "versioned-asset-manager" logger.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/stop_check.h"

namespace asset_manager {

inline constexpr std::size_t kChecksumChunkSize = 4096;  // bytes fed to SHA-1 at a time
// Bytes hashed between two stop checks: a fraction of a second of reading and hashing.
inline constexpr std::size_t kChecksumBytesPerStopCheck = 1024 * 1024;
// Entries the walk looks at between two stop checks (each costs a few microseconds at most).
inline constexpr std::size_t kWalkEntriesPerStopCheck = 256;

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

// SHA-1 of the file's bytes (following links) as 40 lower-case hexadecimal digits. Throws
// std::filesystem::filesystem_error when the file cannot be opened or read, or is no regular file
// (a FIFO or device is never opened, so the call does not wait on one), and utils::StoppedError
// once `stop` says so (asked every kChecksumBytesPerStopCheck bytes).
std::string calculate_checksum(const std::filesystem::path& path,
                               const utils::StopCheck& stop = {});

// What a walk of an asset folder passed over because it is not a file of the asset.
struct LeftOutEntries {
  std::size_t links = 0;  // symbolic links that lead to no regular file (dangling, to a folder)
  std::size_t fifos = 0;
  std::size_t sockets = 0;
  std::size_t devices = 0;  // block and character devices
  std::size_t others = 0;   // entries of a kind the system names none of the above
  std::vector<std::filesystem::path> unreadable_folders;  // refused for lack of permission

  bool empty() const;
  // One line per kind met, with its count: "Leaving out 2 symbolic links that do not lead to a
  // file", "Leaving out 1 FIFO", "Leaving out 1 unreadable folder: <path>", ...
  std::vector<std::string> lines() const;
};

// The files of an asset, for change detection and create alike: regular files, and symbolic links
// that lead to a regular file (an upload stores those as links). Nothing else belongs to an asset:
// not FIFOs, sockets or devices, not links that lead nowhere or to a folder, and not what lies in
// a folder that may not be read.
//
// Calls `visit` for every file of the asset below `folder`, depth-first in the order the file
// system lists them; a folder's content comes where the folder is met. Folders are entered, links
// to folders never, and a folder already on the way down (a folder mounted inside itself) is not
// entered again. A folder below `folder` that may not be read (listed or searched) for lack of
// permission is passed over. Nothing is opened but folders, so no FIFO or device is waited on.
// What was passed over is logged, one WARNING line per kind (LeftOutEntries::lines), and given
// back. `stop` is asked every kWalkEntriesPerStopCheck entries (utils::StoppedError). Throws
// std::filesystem::filesystem_error when `folder` cannot be listed, or a folder below it cannot
// for a reason other than permission (a partial walk would pass for a whole one). Folders are
// listed by the platform's own listing (platform::FolderListing), so a folder deeper than
// MAX_PATH on Windows is walked like any other.
LeftOutEntries scantree(const std::filesystem::path& folder,
                        const std::function<void(const std::filesystem::path&)>& visit,
                        const utils::StopCheck& stop = {});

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
