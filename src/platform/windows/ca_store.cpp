#include "platform/ca_store.h"

// windows.h before wincrypt.h, which needs its types.
#include <windows.h>
// (keep the order)
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/windows/wide_text.h"

namespace platform {
namespace {

using windows::narrow;
using windows::widen;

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

}  // namespace

std::optional<std::string> exported_certificates_file(const Environment& env) {
  const std::filesystem::path folder =
      std::filesystem::path(widen(user_log_dir("agent", "vorlan", env))).parent_path();
  return narrow((folder / L"system-ca-bundle.pem").native());
}

std::optional<std::string> export_system_certificates(const Environment& env) {
  std::string pem = store_certificates();
  if (const auto user = ca_bundle_file(env)) pem += user_bundle(*user);

  const std::filesystem::path bundle(widen(*exported_certificates_file(env)));
  std::filesystem::create_directories(bundle.parent_path());
  std::filesystem::path part = bundle;
  part += L"." + std::to_wstring(GetCurrentProcessId()) + L".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << pem;
    out.flush();
    if (!out) throw std::runtime_error("Cannot write " + narrow(part.native()));
  }
  std::error_code ec;
  std::filesystem::rename(part, bundle, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    throw std::runtime_error("Cannot replace " + narrow(bundle.native()));
  }
  return narrow(bundle.native());
}

}  // namespace platform
