#include "asset_manager/client/upload_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "asset_manager/client/asset_folder.h"
#include "asset_manager/client/exceptions.h"
#include "asset_manager/common/file_scan.h"
#include "platform/text_locale.h"
#include "utils/path_text.h"

namespace asset_manager {

namespace fs = std::filesystem;

namespace {

// Read size of one member's content: memory per archive stays this small whatever the file size.
constexpr std::size_t kCopyChunkBytes = 256 * 1024;

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct DiskDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive's text with the system's reason, when it has one: its "Write error" alone does not
// say that the disk is full.
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  std::string out = text != nullptr ? text : "unknown archive error";
  const int error = archive_errno(a);
  if (error > 0) {
    const std::string reason = std::system_category().message(error);
    if (out.find(reason) == std::string::npos) out += ": " + reason;
  }
  return out;
}

[[noreturn]] void fail(const fs::path& archive_path, const std::string& what) {
  throw AssetManagerException("Cannot build the upload archive " +
                              utils::path_text::to_text(archive_path) + ": " + what);
}

std::unique_ptr<archive, WriterDeleter> open_writer(const fs::path& archive_path, int fd) {
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  if (!writer) fail(archive_path, "out of memory");
  if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK) {
    fail(archive_path, archive_text(writer.get()));
  }
  // Into a file we created ourselves, never through a name that a link may hold.
  if (archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK) {
    fail(archive_path, archive_text(writer.get()));
  }
  return writer;
}

// Reads entries from the file system as they are: links stay links, and nothing beyond the
// file's own stat (no extended attributes, ACLs or flags, no owner name lookups) goes in.
std::unique_ptr<archive, DiskDeleter> open_disk(const fs::path& archive_path) {
  std::unique_ptr<archive, DiskDeleter> disk(archive_read_disk_new());
  if (!disk) fail(archive_path, "out of memory");
  archive_read_disk_set_symlink_physical(disk.get());
  archive_read_disk_set_behavior(
      disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL | ARCHIVE_READDISK_NO_FFLAGS);
  return disk;
}

// Copies exactly the size the entry was stored with; a file that is shorter or longer by now
// changed while it was archived, and its member would not match its header.
void copy_content(archive* writer, const fs::path& file, la_int64_t size, const std::string& member,
                  const fs::path& archive_path) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail(archive_path, "cannot read " + member);
  std::unique_ptr<char[]> buffer(new char[kCopyChunkBytes]);
  la_int64_t copied = 0;
  while (copied < size) {
    const auto want =
        static_cast<std::streamsize>(std::min<la_int64_t>(size - copied, kCopyChunkBytes));
    in.read(buffer.get(), want);
    const std::streamsize got = in.gcount();
    if (got <= 0) fail(archive_path, member + " changed while it was archived");
    if (archive_write_data(writer, buffer.get(), static_cast<std::size_t>(got)) != got) {
      fail(archive_path, archive_text(writer));
    }
    copied += got;
  }
  if (in.peek() != std::ifstream::traits_type::eof()) {
    fail(archive_path, member + " changed while it was archived");
  }
}

void add_member(archive* writer, archive* disk, const fs::path& folder, const std::string& member,
                const fs::path& archive_path) {
  fs::path file;
  try {
    file = local_file_path(folder, member);
  } catch (const UnsafeLocalPathError&) {
    fail(archive_path, member + " is not a path inside " + utils::path_text::to_text(folder));
  }
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new2(disk));
#if defined(_WIN32)
  archive_entry_copy_sourcepath_w(entry.get(), file.c_str());
#else
  archive_entry_copy_sourcepath(entry.get(), file.c_str());
#endif
  if (archive_read_disk_entry_from_file(disk, entry.get(), -1, nullptr) != ARCHIVE_OK) {
    fail(archive_path, "cannot read " + member + ": " + archive_text(disk));
  }
  const auto type = archive_entry_filetype(entry.get());
  if (type != AE_IFREG && type != AE_IFLNK) {
    fail(archive_path, member + " is neither a file nor a symbolic link");
  }
#if defined(_WIN32)
  // The narrow form would be read in the ANSI code page; the member name is UTF-8.
  archive_entry_update_pathname_utf8(entry.get(), member.c_str());
#else
  archive_entry_copy_pathname(entry.get(), member.c_str());
#endif
  archive_entry_set_uname(entry.get(), nullptr);
  archive_entry_set_gname(entry.get(), nullptr);
  if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
    fail(archive_path, member + ": " + archive_text(writer));
  }
  if (type == AE_IFREG && archive_entry_size(entry.get()) > 0) {
    copy_content(writer, file, archive_entry_size(entry.get()), member, archive_path);
  }
  if (archive_write_finish_entry(writer) != ARCHIVE_OK) {
    fail(archive_path, member + ": " + archive_text(writer));
  }
}

void write_archive(const fs::path& archive_path, int fd, const fs::path& folder,
                   const std::vector<std::string>& members) {
  // Member names and link targets are UTF-8 and go into the pax headers as UTF-8; libarchive
  // converts them through the thread's locale, which must therefore be a UTF-8 one.
  const platform::UseUtf8Characters utf8;
  const auto writer = open_writer(archive_path, fd);
  const auto disk = open_disk(archive_path);
  for (const auto& member : members) {
    add_member(writer.get(), disk.get(), folder, member, archive_path);
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    fail(archive_path, archive_text(writer.get()));
  }
}

}  // namespace

UploadArchive::UploadArchive(const platform::SafeFolder& vam, const fs::path& folder,
                             const std::vector<std::string>& members)
    : vam_(vam.duplicate()),
      name_(utils::path_text::to_text(upload_archive_path(folder).filename())),
      path_(vam.path() / utils::path_text::to_path(name_)) {
  std::optional<platform::TempFile> file;
  try {
    file.emplace(vam_.create_temporary());
  } catch (const fs::filesystem_error& error) {
    fail(path_, error.code().message());
  }
  write_archive(path_, file->descriptor(), folder, members);
  try {
    file->commit(name_);  // a link under the name is replaced, not followed
  } catch (const fs::filesystem_error& error) {
    fail(path_, error.code().message());
  }
}

UploadArchive::~UploadArchive() {
  try {
    vam_.remove_file(name_);
  } catch (const std::exception&) {
    // A failure to remove must not hide the operation's own outcome.
  }
}

fs::path upload_archive_path(const fs::path& asset_dir) {
  return asset_dir / ".vam" / utils::path_text::to_path(folder_name(asset_dir) + ".tar.gz");
}

}  // namespace asset_manager
