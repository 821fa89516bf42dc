#include "asset_manager/common/file_scan.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_status.h"
#include "utils/path_text.h"

namespace asset_manager {
namespace {

// The stream reads from the file in blocks of this size, so hashing in 4096-byte chunks does not
// cost one system call per chunk.
constexpr std::size_t kStreamBufferSize = 64 * 1024;

std::filesystem::filesystem_error file_error(const char* what, const std::filesystem::path& path) {
  const int code = errno != 0 ? errno : EIO;
  return std::filesystem::filesystem_error(what, path,
                                           std::error_code(code, std::generic_category()));
}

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

std::string calculate_checksum(const std::filesystem::path& path) {
  std::vector<char> stream_buffer(kStreamBufferSize);
  std::ifstream file;
  file.rdbuf()->pubsetbuf(stream_buffer.data(), static_cast<std::streamsize>(stream_buffer.size()));
  errno = 0;
  file.open(path, std::ios::binary);
  if (!file) throw file_error("Cannot open file", path);

  Sha1Digest digest;
  try {
    read_chunks(file, [&](std::string_view chunk) { digest.update(chunk); });
  } catch (const std::ios_base::failure&) {
    throw file_error("Cannot read file", path);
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

void scantree(const std::filesystem::path& folder,
              const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  // recursive_directory_iterator descends depth-first at the place a folder is met and, without
  // follow_directory_symlink, never enters a link to a folder. A folder mounted inside itself
  // would still lead back onto the way down, so a folder that is already on it (same device and
  // inode) is not entered again. way_down[d] is the folder that holds the entries of depth d.
  std::vector<std::optional<platform::FileIdentity>> way_down = {platform::file_identity(folder)};
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::directory_entry& entry = *it;
    if (entry.is_symlink() || !entry.is_directory()) {
      visit(entry);
      continue;
    }
    way_down.resize(static_cast<std::size_t>(it.depth()) + 1);
    const std::optional<platform::FileIdentity> id = platform::file_identity(entry.path());
    if (id && std::find(way_down.begin(), way_down.end(), id) != way_down.end()) {
      it.disable_recursion_pending();
    } else {
      way_down.push_back(id);
    }
  }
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
