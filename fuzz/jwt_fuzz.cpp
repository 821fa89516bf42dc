// Tokens: decoding without verification, verification of both kinds (HS256 with a secret, RS256
// with a key pair made at start), the claims loaded as either token record, an authorisation
// header, a JSON Web Key, and the token endpoint's answer. Input: a token, NUL, a JSON text
// (claims that are signed and verified, a key, and an endpoint answer), NUL, a header value.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "iam/auth/authenticator.h"
#include "iam/auth/jwt.h"
#include "iam/auth/rsa_test_keys.h"
#include "iam/auth/token_records.h"
#include "utils/json_parse.h"
#include "utils/record.h"

using namespace iam::auth;

namespace {

constexpr char kSecret[] = "fuzz-hs256-secret";
std::string private_pem;
std::optional<RsaPublicKey> public_key;

// Both kinds of verification of one token; what verifies is loaded as both records.
void verify(std::string_view token, const JwtChecks& checks) {
  for (const JwtAlgorithm algorithm : {JwtAlgorithm::HS256, JwtAlgorithm::RS256}) {
    try {
      const VerificationKey key = algorithm == JwtAlgorithm::HS256
                                      ? VerificationKey(std::string(kSecret))
                                      : VerificationKey(*public_key);
      const nlohmann::json claims = jwt_decode(token, algorithm, key, checks);
      try {
        (void)utils::record::load<AuthToken>(claims);
      } catch (const utils::record::ValidationError&) {
      }
      try {
        (void)utils::record::load<AuthTokenKeycloak>(claims);
      } catch (const utils::record::ValidationError&) {
      }
    } catch (const JwtError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  private_pem = testing::make_rsa_test_key().private_pem;
  public_key = RsaPublicKey::from_pem(private_pem);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
  const JwtChecks checks{
      .issuer = "nuv.vorlan.com", .verify_audience = true, .audience = {}, .now = 1700000000};

  try {
    (void)jwt_unverified_claims(parts[0]);
  } catch (const JwtDecodeError&) {
  }
  verify(parts[0], checks);

  nlohmann::json json;
  try {
    json = utils::parse_json(parts[1]);
  } catch (const std::exception&) {
    json = nullptr;
  }
  if (json.is_object()) {
    // Claims signed here verify as far as their own content allows.
    const nlohmann::ordered_json payload(json);
    verify(jwt_encode(payload, JwtAlgorithm::HS256, kSecret), checks);
    // RSA signing costs a millisecond: one input in sixteen is enough to cover its path.
    if (size % 16 == 0) verify(jwt_encode(payload, JwtAlgorithm::RS256, private_pem), checks);
    try {
      (void)parse_rsa_key(json);
    } catch (const JwtError&) {
    }
  }
  try {
    (void)token_cache_from_answer(parse_endpoint_answer(parts[1], "http://keycloak/token"),
                                  1700000000.0);
  } catch (const AuthenticatorError&) {
  }
  try {
    (void)get_token_from_header(parts[2]);
  } catch (const InvalidAuthorizationHeaderError&) {
  }
  return 0;
}
