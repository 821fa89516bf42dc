// The Windows certificate store is trusted by every libcurl transfer: a server whose certificate
// only the store holds is reached without a bundle, and refused once the store drops it.
#if defined(_WIN32)

// windows.h before wincrypt.h, which needs its types.
#include <windows.h>
// (keep the order)
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <wincrypt.h>

#include <cstddef>
#include <optional>
#include <string>

#include "http_test_server.h"
#include "temp_folder.h"
#include "utils/curl_transfer.h"
#include "utils/http.h"

namespace utils::http {
namespace {

// A certificate added to the machine's ROOT store for the test's life. The machine's store is
// used, not the user's: on Windows adding a root to the user's store asks the user in a dialog,
// while the machine's store needs an administrator and fails without one.
class StoreRoot {
 public:
  explicit StoreRoot(const std::string& pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
      return;
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      return;
    }
    store_ =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store_ == nullptr) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING,
                                     reinterpret_cast<const BYTE*>(der.data()), size,
                                     CERT_STORE_ADD_REPLACE_EXISTING, &added_);
  }
  ~StoreRoot() {
    remove();
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  StoreRoot(const StoreRoot&) = delete;
  StoreRoot& operator=(const StoreRoot&) = delete;

  bool added() const { return added_ != nullptr; }
  // Whether the store as libcurl opens it (the user's ROOT view) lists the added root.
  bool seen_by_libcurl() const {
    HCERTSTORE view = CertOpenSystemStoreW(0, L"ROOT");
    if (view == nullptr) return false;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(view, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added_, nullptr);
    if (found != nullptr) CertFreeCertificateContext(found);
    CertCloseStore(view, 0);
    return found != nullptr;
  }
  void remove() {
    // Deleting frees the context, also when it fails.
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);
    added_ = nullptr;
  }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

TEST(HttpWindowsStore, AServerThatOnlyTheStoreTrustsIsReachedWithoutABundle) {
  const test_support::TempFolder folder;
  const ServerProcess server({"--tls", test_support::peer_path(folder.path())});
  const auto address = "https://localhost:" + std::to_string(server.port()) + "/echo";
  StoreRoot root(folder.read("cert.pem"));
  if (!root.added()) GTEST_SKIP() << "adding a root to the machine's store needs an administrator";
  if (!root.seen_by_libcurl()) {
    GTEST_SKIP() << "the ROOT store that libcurl reads does not show the added root (Wine's is "
                    "the host's roots only)";
  }
  EXPECT_EQ(HttpClient().send({.url = address}).status, 200);
  // The host name is still verified against the certificate (it names localhost only).
  EXPECT_THROW(
      HttpClient().send({.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/"}),
      TlsError);
  root.remove();
  EXPECT_THROW(HttpClient().send({.url = address}), TlsError);
}

// The roots libcurl trusts on a transfer set up without a bundle, counted when
// OpenSSL checks the server's certificate (libcurl fills the trust only after its context
// callback, once the TLS handshake has begun). The check's own verdict is kept unchanged.
int counted_roots = -1;

int count_roots(int verdict, X509_STORE_CTX* check) {
  counted_roots = sk_X509_OBJECT_num(X509_STORE_get0_objects(X509_STORE_CTX_get0_store(check)));
  return verdict;
}

int roots_trusted_by_a_transfer(const std::string& url, bool verify) {
  counted_roots = -1;
  CURL* easy = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  configure_transfer(easy, {.url = url.c_str(),
                            .error_buffer = error,
                            .verify_tls = verify,
                            .write = +[](char*, std::size_t size, std::size_t count,
                                         void*) -> std::size_t { return size * count; }});
  curl_easy_setopt(
      easy, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* context, void*) -> CURLcode {
        auto* tls = static_cast<SSL_CTX*>(context);
        SSL_CTX_set_verify(tls, SSL_CTX_get_verify_mode(tls), &count_roots);
        return CURLE_OK;
      });
  curl_easy_perform(easy);  // refused or not: only the trust it was set up with counts here
  curl_easy_cleanup(easy);
  return counted_roots;
}

TEST(HttpWindowsStore, EveryVerifiedTransferTrustsTheStoresRoots) {
  HCERTSTORE view = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(view, nullptr);
  int in_store = 0;
  for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(view, cert));) ++in_store;
  CertCloseStore(view, 0);
  if (in_store == 0) GTEST_SKIP() << "the ROOT store is empty";

  const test_support::TempFolder folder;
  const ServerProcess server({"--tls", test_support::peer_path(folder.path())});
  const auto url = "https://localhost:" + std::to_string(server.port()) + "/";
  // libcurl leaves out roots that cannot sign a server's certificate or are out of date.
  const int verified = roots_trusted_by_a_transfer(url, true);
  EXPECT_GT(verified, 0);
  EXPECT_LE(verified, in_store);
  EXPECT_EQ(roots_trusted_by_a_transfer(url, false), 0);
}

}  // namespace
}  // namespace utils::http

#endif  // _WIN32
