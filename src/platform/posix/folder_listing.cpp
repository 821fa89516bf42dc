// POSIX: std::filesystem's directory_iterator (readdir, with d_type where the file system gives
// it) behind the platform's interface. It takes paths of any length here, and keeping it keeps
// the order, the error codes and the kinds exactly what the walks had before the listing was
// the platform's own.
#include "platform/folder_listing.h"

#include <utility>

namespace platform {

namespace fs = std::filesystem;

struct FolderListing::State {
  fs::path folder;
  fs::directory_iterator it;
  bool started = false;
};

namespace {

ListedKind kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return ListedKind::kFile;
    case fs::file_type::directory:
      return ListedKind::kFolder;
    case fs::file_type::symlink:
      return ListedKind::kLink;
    case fs::file_type::fifo:
      return ListedKind::kFifo;
    case fs::file_type::socket:
      return ListedKind::kSocket;
    case fs::file_type::block:
    case fs::file_type::character:
      return ListedKind::kDevice;
    case fs::file_type::not_found:
    case fs::file_type::none:
      return ListedKind::kUnknown;
    default:
      return ListedKind::kOther;
  }
}

}  // namespace

FolderListing::FolderListing(const fs::path& folder) : state_(std::make_unique<State>()) {
  state_->folder = folder;
  std::error_code ec;
  state_->it = fs::directory_iterator(folder, ec);
  if (ec) throw fs::filesystem_error("Cannot list folder", folder, ec);
}

FolderListing::~FolderListing() = default;
FolderListing::FolderListing(FolderListing&& other) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&& other) noexcept = default;

std::optional<ListedEntry> FolderListing::next() {
  std::error_code ec;
  if (state_->started) state_->it.increment(ec);
  state_->started = true;
  if (ec) throw fs::filesystem_error("Cannot list folder", state_->folder, ec);
  if (state_->it == fs::directory_iterator()) return std::nullopt;
  const fs::directory_entry& entry = *state_->it;
  ListedEntry out;
  out.path = entry.path();
  out.name = out.path.filename().string();
  const fs::file_type type = entry.symlink_status(ec).type();
  out.kind = kind_of(type);
  if (ec) {
    out.kind = ListedKind::kUnknown;
    out.error = ec;
  } else if (out.kind == ListedKind::kUnknown) {
    out.error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return out;
}

std::optional<ListedEntry> look_up(const fs::path& folder, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  ListedEntry out;
  out.name = std::string(name);
  out.path = folder / out.name;
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(out.path, ec).type();
  if (type == fs::file_type::not_found) return std::nullopt;
  out.kind = kind_of(type);
  if (ec) {
    out.kind = ListedKind::kUnknown;
    out.error = ec;
  }
  return out;
}

}  // namespace platform
