#include "platform/ca_store.h"

#include <wincrypt.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace platform {

std::optional<std::string> export_system_certificates(const Environment& env) {
  const std::filesystem::path folder =
      std::filesystem::path(user_log_dir("agent", "vorlan", env)).parent_path();
  std::filesystem::create_directories(folder);
  const std::filesystem::path bundle = folder / "system-ca-bundle.pem";

  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) throw std::runtime_error("Cannot open the ROOT certificate store");
  std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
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
      pem.resize(size);
      out << pem;
    }
  }
  CertCloseStore(store, 0);
  if (!out) throw std::runtime_error("Cannot write " + bundle.string());
  return bundle.string();
}

}  // namespace platform
