// A fresh RSA key pair for tests, in the forms the identity component reads: PEM texts and the
// base64url "n" and "e" of a JSON Web Key. Generated once per test binary.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "utils/base64.h"

namespace iam::auth::testing {

struct RsaTestKey {
  std::string private_pem;
  std::string public_pem;
  std::string n;  // base64url, unpadded
  std::string e;
};

inline RsaTestKey make_rsa_test_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
  auto pem = [&](bool is_private) {
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
    if (is_private) {
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio.get(), key);
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  };
  auto component = [&](const char* name) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    std::string raw(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(raw.data()));
    BN_free(number);
    return utils::base64url_encode_unpadded(raw);
  };
  return {pem(true), pem(false), component(OSSL_PKEY_PARAM_RSA_N),
          component(OSSL_PKEY_PARAM_RSA_E)};
}

inline const RsaTestKey& rsa_test_key() {
  static const RsaTestKey key = make_rsa_test_key();
  return key;
}

inline const RsaTestKey& other_rsa_test_key() {
  static const RsaTestKey key = make_rsa_test_key();
  return key;
}

}  // namespace iam::auth::testing
