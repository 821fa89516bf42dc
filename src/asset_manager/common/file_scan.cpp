#include "asset_manager/common/file_scan.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "asset_manager/common/constants.h"
#include "platform/file_status.h"
#include "platform/folder_listing.h"
#include "platform/private_files.h"
#include "utils/log.h"
#include "utils/path_text.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;

// The stream reads from the file in blocks of this size, so hashing in 4096-byte chunks does not
// cost one system call per chunk.
constexpr std::size_t kStreamBufferSize = 64 * 1024;

// Unreadable folders named in one log line; the rest are counted. A line names what to look at,
// not an inventory.
constexpr std::size_t kNamedUnreadableFolders = 10;

fs::filesystem_error file_error(const char* what, const fs::path& path) {
  const int code = errno != 0 ? errno : EIO;
  return fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

bool refused_for_lack_of_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// One walk of scantree: the folders on the way down, what was left out, the stop check's pace.
class AssetWalk {
 public:
  using Visit = std::function<void(const fs::path&)>;

  AssetWalk(const Visit& visit, const utils::StopCheck& stop) : visit_(visit), stop_(stop) {}

  LeftOutEntries run(const fs::path& folder) {
    utils::throw_if_stopped(stop_);
    platform::FolderListing listing(folder);  // throws: the walked folder must be listed
    way_down_.push_back(platform::file_identity(folder));
    walk(listing);
    return std::move(left_out_);
  }

 private:
  void walk(platform::FolderListing& listing) {
    while (const std::optional<platform::ListedEntry> entry = listing.next()) take(*entry);
  }

  void take(const platform::ListedEntry& entry) {
    if (++entries_ % kWalkEntriesPerStopCheck == 0) utils::throw_if_stopped(stop_);
    std::error_code ec;
    switch (entry.kind) {
      case platform::ListedKind::kFile:
        visit_(entry.path);
        break;
      case platform::ListedKind::kFolder:
        enter(entry.path);
        break;
      case platform::ListedKind::kLink:
        // stat, not open: a link to a FIFO is looked at without waiting on it.
        if (const fs::file_status target = fs::status(entry.path, ec);
            !ec && fs::is_regular_file(target)) {
          visit_(entry.path);
        } else {
          ++left_out_.links;
        }
        break;
      case platform::ListedKind::kFifo:
        ++left_out_.fifos;
        break;
      case platform::ListedKind::kSocket:
        ++left_out_.sockets;
        break;
      case platform::ListedKind::kDevice:
        ++left_out_.devices;
        break;
      case platform::ListedKind::kOther:
        ++left_out_.others;
        break;
      case platform::ListedKind::kUnknown:
        if (entry.error != std::errc::no_such_file_or_directory) {  // else gone since the listing
          throw fs::filesystem_error("Cannot read the type of", entry.path, entry.error);
        }
        break;
    }
  }

  void enter(const fs::path& dir) {
    const std::optional<platform::FileIdentity> id = platform::file_identity(dir);
    if (id && std::find(way_down_.begin(), way_down_.end(), id) != way_down_.end()) return;
    std::optional<platform::FolderListing> listing;
    std::error_code ec;
    try {
      listing.emplace(dir);
      // A folder that may be listed but not searched gives names whose files cannot be reached.
      static_cast<void>(platform::file_status(dir / "."));
    } catch (const std::system_error& e) {  // filesystem_error among them
      ec = e.code();
    }
    if (ec) {
      if (!refused_for_lack_of_permission(ec)) {
        throw fs::filesystem_error("Cannot list folder", dir, ec);
      }
      left_out_.unreadable_folders.push_back(dir);
      return;
    }
    way_down_.push_back(id);
    walk(*listing);
    way_down_.pop_back();
  }

  const Visit& visit_;
  const utils::StopCheck& stop_;
  std::size_t entries_ = 0;
  // The folders from the walked one down to the one being listed.
  std::vector<std::optional<platform::FileIdentity>> way_down_;
  LeftOutEntries left_out_;
};

}  // namespace

void read_chunks(std::istream& file, const std::function<void(std::string_view)>& chunk,
                 std::size_t chunk_size) {
  std::vector<char> buffer(chunk_size == 0 ? 1 : chunk_size);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto count = static_cast<std::size_t>(file.gcount());
    if (count == 0) break;
    chunk(std::string_view(buffer.data(), count));
  }
  if (file.bad()) throw std::ios_base::failure("read failed");
}

std::string calculate_checksum(const std::filesystem::path& path, const utils::StopCheck& stop) {
  utils::throw_if_stopped(stop);
  errno = 0;
  // Decided on what was opened: a FIFO (which could wait for a writer) or a device is refused.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      platform::open_regular_for_reading(path), &std::fclose);
  if (!file) throw file_error("Cannot open file", path);

  Sha1Digest digest;
  std::vector<char> buffer(kStreamBufferSize);
  std::size_t unchecked = 0;  // bytes hashed since the last stop check
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) {
      if (std::ferror(file.get()) != 0) throw file_error("Cannot read file", path);
      break;
    }
    digest.update(std::string_view(buffer.data(), got));
    unchecked += got;
    if (unchecked >= kChecksumBytesPerStopCheck) {
      unchecked = 0;
      utils::throw_if_stopped(stop);
    }
  }
  return digest.hex();
}

struct Sha1Digest::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha1Digest::Sha1Digest() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
}

Sha1Digest::~Sha1Digest() = default;

void Sha1Digest::update(std::string_view bytes) {
  EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size());
}

std::string Sha1Digest::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

bool LeftOutEntries::empty() const {
  return links == 0 && fifos == 0 && sockets == 0 && devices == 0 && others == 0 &&
         unreadable_folders.empty();
}

std::vector<std::string> LeftOutEntries::lines() const {
  std::vector<std::string> out;
  if (links > 0) {
    out.push_back(fmt::format("Leaving out {} that {} not lead to a file",
                              counted(links, "symbolic link", "symbolic links"),
                              links == 1 ? "does" : "do"));
  }
  if (fifos > 0) out.push_back("Leaving out " + counted(fifos, "FIFO", "FIFOs"));
  if (sockets > 0) out.push_back("Leaving out " + counted(sockets, "socket", "sockets"));
  if (devices > 0) out.push_back("Leaving out " + counted(devices, "device", "devices"));
  if (others > 0) {
    out.push_back("Leaving out " +
                  counted(others, "entry of another kind", "entries of another kind"));
  }
  if (!unreadable_folders.empty()) {
    const std::size_t count = unreadable_folders.size();
    std::string line =
        "Leaving out " + counted(count, "unreadable folder", "unreadable folders") + ": ";
    for (std::size_t i = 0; i < std::min(count, kNamedUnreadableFolders); ++i) {
      if (i > 0) line += ", ";
      line += utils::path_text::to_text(unreadable_folders[i]);
    }
    if (count > kNamedUnreadableFolders) {
      line += fmt::format(" and {} more", count - kNamedUnreadableFolders);
    }
    out.push_back(utils::log::cut(line));
  }
  return out;
}

LeftOutEntries scantree(const std::filesystem::path& folder,
                        const std::function<void(const std::filesystem::path&)>& visit,
                        const utils::StopCheck& stop) {
  LeftOutEntries left_out = AssetWalk(visit, stop).run(folder);
  if (!left_out.empty()) {
    const utils::log::Logger logger = utils::log::get(std::string(SERVICE_NAME));
    for (const std::string& line : left_out.lines()) SPDLOG_LOGGER_WARN(logger, "{}", line);
  }
  return left_out;
}

std::string get_local_path(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::string local = utils::path_text::to_generic_text(file.lexically_relative(folder));
  for (char& c : local) {
    if (c == '\\') c = '/';
  }
  return local;
}

std::string get_remote_path(std::string_view local_path, std::string_view version_url) {
  std::string remote;
  remote.reserve(version_url.size() + 7 + local_path.size());
  remote += version_url;
  remote += "/files/";
  remote += local_path;
  return remote;
}

UnsafeLocalPathError::UnsafeLocalPathError(std::string_view local_path)
    : std::runtime_error(
          fmt::format("Local path {} leads outside the asset folder", std::string(local_path))) {}

bool is_safe_local_path(std::string_view local_path) {
  if (local_path.empty() || local_path.front() == '/' || local_path.front() == '\\') return false;
  if (local_path.find('\0') != std::string_view::npos) return false;
#ifdef _WIN32
  if (local_path.size() >= 2 && local_path[1] == ':') return false;  // "C:" drive forms
#endif
  std::size_t start = 0;
  while (start <= local_path.size()) {
    const std::size_t end = local_path.find_first_of("/\\", start);
    const std::string_view element = local_path.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::filesystem::path local_file_path(const std::filesystem::path& folder,
                                      std::string_view local_path) {
  if (!is_safe_local_path(local_path)) throw UnsafeLocalPathError(local_path);
  return folder / utils::path_text::to_path(local_path);
}

}  // namespace asset_manager
