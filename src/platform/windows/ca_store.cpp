#include "platform/ca_store.h"

// windows.h before wincrypt.h, which needs its types.
#include <windows.h>
// (keep the order)
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/thread_annotations.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/write_all.h"

namespace platform {
namespace {

using windows::narrow;
using windows::widen;
using namespace std::chrono_literals;

constexpr std::wstring_view kBundlePrefix = L"system-ca-bundle";
// Tries at publishing one bundle. Another program can delete a file between our rename and our
// hold only when it is older than kSweepAge, so one or two tries are all a healthy folder needs;
// the bound ends a loop against a folder that keeps changing under us.
constexpr int kPublishTries = 8;
constexpr auto kRetryPause = 20ms;
// A bundle or temporary file this old that no live program holds is left over from one that has
// ended (or was killed): the sweep removes it. A file is written, renamed and held within
// moments, so a younger one may be in between those steps and is left alone.
constexpr auto kSweepAge = std::chrono::minutes(10);

// The store's trusted roots as PEM text.
std::string store_certificates() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) throw std::runtime_error("Cannot open the ROOT certificate store");
  std::string out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    DWORD size = 0;
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                              nullptr, &size)) {
      continue;
    }
    std::string pem(size, '\0');
    if (CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                             pem.data(), &size)) {
      // Wine reports a length two bytes past the text for some roots, and OpenSSL stops reading
      // the bundle at the first NUL: the text ends at its first NUL (Windows writes none).
      pem.resize(std::min<std::size_t>(size, pem.find('\0')));
      out += pem;
    }
  }
  CertCloseStore(store, 0);
  return out;
}

// The PEM text of the user's bundle, ending with a line end.
std::string user_bundle(const std::string& file) {
  std::ifstream in(std::filesystem::path(widen(file)), std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open the CA bundle of SSL_CERT_FILE: " + file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read the CA bundle of SSL_CERT_FILE: " + file);
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// FNV-1a, 64 bits: names a bundle by its text. Not a security measure: a file under a name is
// always compared with the text it must hold before it is used.
std::wstring text_name(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  wchar_t hex[17];
  for (int i = 15; i >= 0; --i) {
    hex[i] = L"0123456789abcdef"[hash & 0xF];
    hash >>= 4;
  }
  hex[16] = L'\0';
  return std::wstring(kBundlePrefix) + L"-" + hex;
}

// The bundles this process holds open, by path, and the one it exported last. Each handle stays
// open until the process ends (the OS closes it then, also when the process is killed): it
// shares reading only, so no other program can replace or delete a bundle that this one trusts.
Mutex held_mutex;
std::map<std::wstring, HANDLE> held GUARDED_BY(held_mutex);
std::optional<std::string> last_export GUARDED_BY(held_mutex);

struct HandleCloser {
  explicit HandleCloser(HANDLE h) : handle(h) {}
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }

  HANDLE handle;
};

bool holds_text(HANDLE file, std::string_view text) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) != text.size()) {
    return false;
  }
  std::string read(text.size(), '\0');
  std::size_t done = 0;
  while (done < read.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(read.size() - done, 1u << 20));
    if (!ReadFile(file, read.data() + done, want, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return read == text;
}

enum class Hold { kHeld, kMissing, kOtherText, kBusy };

// Opens `path` for the rest of the process when it holds exactly `text`.
Hold hold_if_same(const std::filesystem::path& path, std::string_view text) {
  {
    MutexLock lock(held_mutex);
    if (held.contains(path.native())) return Hold::kHeld;  // verified when it was first held
  }
  HandleCloser file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Hold::kMissing;
    return Hold::kBusy;  // being written or replaced by a program that did not share it
  }
  if (!holds_text(file.handle, text)) return Hold::kOtherText;
  MutexLock lock(held_mutex);
  // Another thread may have held it meanwhile: then `file` closes its second handle.
  if (held.emplace(path.native(), file.handle).second) file.release();
  return Hold::kHeld;
}

// A complete, flushed copy of `text` under a name of this process and call only.
std::filesystem::path write_part(const std::filesystem::path& stem, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path part = stem;
  part +=
      L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++counter) + L".part";
  HandleCloser file{CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("Cannot create " + narrow(part.native()));
  }
  const bool ok =
      windows::write_all(file.handle, text) == ERROR_SUCCESS && FlushFileBuffers(file.handle);
  CloseHandle(file.release());
  if (!ok) {
    DeleteFileW(part.c_str());
    throw std::runtime_error("Cannot write " + narrow(part.native()));
  }
  return part;
}

// Moves a complete `part` to `path`; false when `path` could not be (re)placed, and `part` is
// then gone as well.
bool place(const std::filesystem::path& part, const std::filesystem::path& path, bool replace) {
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(part.c_str(), path.c_str(), flags)) return true;
  DeleteFileW(part.c_str());
  return false;
}

// Publishes `text` under `path` and holds it: true once this process holds `path` with exactly
// that text; false when another file stays there (another text that a live program holds).
bool publish(const std::filesystem::path& path, std::string_view text, bool replace_other) {
  for (int attempt = 0; attempt < kPublishTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
    switch (hold_if_same(path, text)) {
      case Hold::kHeld:
        return true;
      case Hold::kMissing:
        place(write_part(path, text), path, /*replace=*/false);  // lost a race: look again
        break;
      case Hold::kOtherText:
        if (!replace_other) return false;
        place(write_part(path, text), path, /*replace=*/true);  // fails while it is held
        break;
      case Hold::kBusy:
        break;
    }
  }
  return false;
}

// Removes what ended programs left in `folder`: bundles and temporary files of ours that are old
// enough and that no live program holds (the delete fails for those).
void sweep(const std::filesystem::path& folder) {
  const auto cutoff = std::filesystem::file_time_type::clock::now() - kSweepAge;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::wstring name = it->path().filename().native();
    if (!name.starts_with(kBundlePrefix)) continue;
    if (!name.ends_with(L".pem") && !name.ends_with(L".part")) continue;
    {
      MutexLock lock(held_mutex);
      if (held.contains(it->path().native())) continue;
    }
    std::error_code file_ec;
    const auto written = std::filesystem::last_write_time(it->path(), file_ec);
    if (file_ec || written > cutoff) continue;
    DeleteFileW(it->path().c_str());  // refused while a live program holds it
  }
}

}  // namespace

std::string publish_ca_bundle(const std::string& folder_text, const std::string& pem) {
  const std::filesystem::path folder(widen(folder_text));
  std::filesystem::create_directories(folder);
  const std::wstring name = text_name(pem);
  std::filesystem::path path = folder / (name + L".pem");
  // The shared name first: programs of the user that trust the same text share one file. Should
  // another text sit there under a live program's hold (two texts of one name), this process
  // keeps a bundle of its own, which the sweep of a later program removes once it has ended.
  if (!publish(path, pem, /*replace_other=*/true)) {
    path = folder / (name + L"." + std::to_wstring(GetCurrentProcessId()) + L".pem");
    if (!publish(path, pem, /*replace_other=*/true)) {
      throw std::runtime_error("Cannot replace " + narrow(path.native()));
    }
  }
  sweep(folder);
  return narrow(path.native());
}

void release_published_ca_bundles() {
  MutexLock lock(held_mutex);
  for (const auto& [path, handle] : held) CloseHandle(handle);
  held.clear();
}

std::optional<std::string> exported_certificates_file(const Environment& /*env*/) {
  MutexLock lock(held_mutex);
  return last_export;
}

std::optional<std::string> export_system_certificates(const Environment& env) {
  std::string pem = store_certificates();
  if (const auto user = ca_bundle_file(env)) pem += user_bundle(*user);
  const std::filesystem::path folder =
      std::filesystem::path(widen(user_log_dir("agent", "vorlan", env))).parent_path();
  std::string bundle = publish_ca_bundle(narrow(folder.native()), pem);
  MutexLock lock(held_mutex);
  last_export = bundle;
  return bundle;
}

}  // namespace platform
