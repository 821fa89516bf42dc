// JSON Web Tokens (compact JWS) signed HS256 or RS256: our thin layer over OpenSSL EVP, with the
// token creation of the identity component and the JWK-to-RSA conversion. Every function is
// safe from any thread; keys are immutable once made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct evp_pkey_st;

namespace iam::auth {

enum class JwtAlgorithm { HS256, RS256 };
std::string_view to_string(JwtAlgorithm algorithm);

// Every failure to decode, verify or sign a token. The subclasses tell why.
class JwtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Not a well-formed token: parts, base64url, JSON, claim types.
class JwtDecodeError : public JwtError {
 public:
  using JwtError::JwtError;
};
class InvalidAlgorithmError : public JwtError {
 public:
  using JwtError::JwtError;
};
class InvalidSignatureError : public JwtError {
 public:
  using JwtError::JwtError;
};
class ExpiredSignatureError : public JwtError {
 public:
  using JwtError::JwtError;
};
class ImmatureSignatureError : public JwtError {
 public:
  using JwtError::JwtError;
};
class InvalidIssuerError : public JwtError {
 public:
  using JwtError::JwtError;
};
class InvalidAudienceError : public JwtError {
 public:
  using JwtError::JwtError;
};
class MissingRequiredClaimError : public JwtError {
 public:
  using JwtError::JwtError;
};
// A key that cannot serve: not RSA, unreadable PEM or JWK, or a secret/key that is not set.
class InvalidKeyError : public JwtError {
 public:
  using JwtError::JwtError;
};
// An authorisation header value without the bearer scheme word.
class InvalidAuthorizationHeaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An RSA public key ready for RS256 verification. Cheap to copy (shared, immutable).
class RsaPublicKey {
 public:
  // From PEM text: a public key (SubjectPublicKeyInfo or PKCS#1) or a private key, whose public
  // half is taken. Throws InvalidKeyError.
  static RsaPublicKey from_pem(std::string_view pem);
  explicit RsaPublicKey(std::shared_ptr<evp_pkey_st> key);
  evp_pkey_st* get() const { return key_.get(); }
  bool operator==(const RsaPublicKey& other) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// What verifies a token: an HS256 secret or RS256 PEM text, or an RSA key read from a key set.
using VerificationKey = std::variant<std::string, RsaPublicKey>;

// One JSON Web Key (members "kty" = "RSA", "n", "e") as an RSA public key. Throws InvalidKeyError.
RsaPublicKey parse_rsa_key(const nlohmann::json& key_json);

// The claim checks after the signature. Times are checked without leeway.
struct JwtChecks {
  // "iss" must equal this; a token without "iss" is refused. None: not checked.
  std::optional<std::string> issuer{};
  // With verify_audience: a given audience must be in "aud" (text or list of texts); without one,
  // a token that carries a non-empty "aud" is refused. Without verify_audience "aud" is ignored.
  bool verify_audience = true;
  std::optional<std::string> audience{};
  // Seconds since the Unix epoch to check "exp" and "nbf" against; the clock when none.
  std::optional<std::int64_t> now{};
};

// Verifies `token` with `algorithm` only (no "none", no other algorithm) and returns its claims.
nlohmann::json jwt_decode(std::string_view token, JwtAlgorithm algorithm,
                          const VerificationKey& key, const JwtChecks& checks);
// The payload of a well-formed token without any verification. Throws JwtDecodeError.
nlohmann::json jwt_unverified_claims(std::string_view token);
// The header of a well-formed token without any verification (which key set entry to verify
// with: "alg", "kid"). Throws JwtDecodeError.
nlohmann::json jwt_unverified_header(std::string_view token);
// Signs `payload` (members written in their order) with an HS256 secret or an RS256 private key
// in PEM. The header holds "alg" and "typ", then "kid" when one is given (the system's own tokens
// carry none; a signer that publishes a key set names its key). Throws InvalidKeyError.
std::string jwt_encode(const nlohmann::ordered_json& payload, JwtAlgorithm algorithm,
                       std::string_view key, const std::optional<std::string>& kid = {});

using TimePoint = std::chrono::system_clock::time_point;

// The arguments of token creation. Unset optionals take the defaults of the operation that reads
// them (settings of the identity component, "now", a new UUID ...).
struct TokenSpec {
  std::string username;
  bool is_admin = false;
  std::optional<TimePoint> issue_time;
  std::optional<long long> duration;      // seconds
  std::optional<std::string> jwt_secret;  // HS256 secret, or RS256 private key in PEM
  bool is_service = false;
  bool is_api_client = false;
  bool is_agent = false;
  nlohmann::json resource_access = nlohmann::json::object();
  nlohmann::json realm_access = nlohmann::json::object();
  std::optional<nlohmann::json> audience;  // text or list of texts
  std::string issuer;                      // empty: the configured issuer
  std::vector<std::string> groups;
  std::string user_id;
  std::optional<std::string> azp;
  std::string sub;
  std::string jti;
  std::string scope = "profile email openid";
};

// Legacy token: claims exp, iat, sub (user_id), iss (issuer or JWT_ISSUER), user, groups, rand;
// HS256 with jwt_secret or JWT_SECRET (InvalidKeyError when neither is set).
std::string create_hs256_token(const TokenSpec& descriptor);
// Keycloak access token: claims jti, exp, iat, iss, aud, azp, scope, typ, preferred_username,
// groups, sub, nuv_id (user_id), realm_access, resource_access; RS256 with jwt_secret or
// KEYCLOAK_PRIVATE_KEY. Missing jti, sub and nuv_id become new random UUIDs.
std::string create_rs256_token(const TokenSpec& descriptor);
// Either of the above by the process-wide KEYCLOAK_ENABLED, with the free operation's defaults
// (audience an empty list, azp the web client id); API-client, agent and realm roles are not
// asked for.
std::string create_token(const TokenSpec& descriptor);

// The token after the first "earer" of an authorisation header value, blanks trimmed.
std::string get_token_from_header(std::string_view auth_header);

}  // namespace iam::auth
