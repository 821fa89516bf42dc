#include "iam/auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include "iam/auth/auth_config.h"
#include "iam/auth/roles.h"
#include "utils/base64.h"
#include "utils/json_parse.h"
#include "utils/uuid.h"

namespace iam::auth {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using DecoderPtr =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

BioPtr memory_bio(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw InvalidKeyError("Key text is too long");
  }
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

bool is_rsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1; }

// A private key in PEM (PKCS#8 or PKCS#1), RSA only.
std::shared_ptr<EVP_PKEY> private_key_from_pem(std::string_view pem) {
  auto bio = memory_bio(pem);
  auto key = share(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw InvalidKeyError("Could not read the RSA private key (PEM expected)");
  if (!is_rsa(key.get())) throw InvalidKeyError("The private key is not an RSA key");
  return key;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
           out.data(), &length) == nullptr) {
    throw JwtError("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string rsa_sha256_sign(EVP_PKEY* key, std::string_view data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes(data), data.size()) != 1) {
    throw InvalidKeyError("RS256 signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes(data), data.size()) != 1) {
    throw InvalidKeyError("RS256 signing failed");
  }
  signature.resize(length);
  return signature;
}

bool rsa_sha256_verify(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data),
                          data.size()) == 1;
}

std::string decode_part(std::string_view part, const char* what) {
  try {
    return utils::base64url_decode_strict(part);
  } catch (const utils::Base64Error&) {
    throw JwtDecodeError(std::string("Invalid ") + what + " padding");
  }
}

nlohmann::json parse_object(const std::string& text, const char* what) {
  nlohmann::json value;
  try {
    value = utils::parse_json(text);
  } catch (const std::exception&) {
    // Not JSON, or nested too deeply for one: no object either way.
  }
  if (!value.is_object()) {
    throw JwtDecodeError(std::string("Invalid ") + what + " string: must be a json object");
  }
  return value;
}

struct Parts {
  std::string_view signing_input;
  nlohmann::json header;
  std::string payload_text;
  std::string signature;
};

Parts split_token(std::string_view token) {
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  if (first == std::string_view::npos || first == last) throw JwtDecodeError("Not enough segments");
  if (token.find('.', first + 1) != last) throw JwtDecodeError("Too many segments");
  Parts parts;
  parts.signing_input = token.substr(0, last);
  parts.header = parse_object(decode_part(token.substr(0, first), "header"), "header");
  parts.payload_text = decode_part(token.substr(first + 1, last - first - 1), "payload");
  parts.signature = decode_part(token.substr(last + 1), "crypto");
  return parts;
}

// A NumericDate claim as whole seconds (fractions cut toward zero, as int() does).
std::int64_t numeric_date(const nlohmann::json& value, const std::string& message) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::fabs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  throw JwtDecodeError(message);
}

std::int64_t seconds_since_epoch(TimePoint time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

void check_claims(const nlohmann::json& claims, const JwtChecks& checks) {
  const std::int64_t now =
      checks.now.value_or(seconds_since_epoch(std::chrono::system_clock::now()));
  if (claims.contains("iat")) {
    numeric_date(claims["iat"], "Issued At claim (iat) must be an integer.");
  }
  if (claims.contains("nbf")) {
    const auto nbf = numeric_date(claims["nbf"], "Not Before claim (nbf) must be an integer.");
    if (nbf > now) throw ImmatureSignatureError("The token is not yet valid (nbf)");
  }
  if (claims.contains("exp")) {
    const auto exp = numeric_date(claims["exp"], "Expiration Time claim (exp) must be an integer.");
    if (exp <= now) throw ExpiredSignatureError("Signature has expired");
  }
  if (checks.issuer) {
    if (!claims.contains("iss"))
      throw MissingRequiredClaimError("Token is missing the \"iss\" claim");
    if (claims["iss"] != *checks.issuer) throw InvalidIssuerError("Invalid issuer");
  }
  if (!checks.verify_audience) return;
  const bool has_audience =
      claims.contains("aud") && !claims["aud"].is_null() &&
      !(claims["aud"].is_string() && claims["aud"].get<std::string>().empty()) &&
      !(claims["aud"].is_array() && claims["aud"].empty());
  if (!checks.audience) {
    if (has_audience) throw InvalidAudienceError("Invalid audience");
    return;
  }
  if (!has_audience) throw MissingRequiredClaimError("Token is missing the \"aud\" claim");
  const auto& aud = claims["aud"];
  if (aud.is_string()) {
    if (aud.get<std::string>() != *checks.audience) throw InvalidAudienceError("Invalid audience");
    return;
  }
  if (!aud.is_array()) throw InvalidAudienceError("Invalid claim format in token");
  bool found = false;
  for (const auto& item : aud) {
    if (!item.is_string()) throw InvalidAudienceError("Invalid claim format in token");
    if (item.get<std::string>() == *checks.audience) found = true;
  }
  if (!found) throw InvalidAudienceError("Invalid audience");
}

std::string json_bytes(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true);
}

void random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw JwtError("No random bytes available");
}

TimePoint issue_time_of(const TokenSpec& descriptor) {
  return descriptor.issue_time.value_or(std::chrono::system_clock::now());
}

}  // namespace

std::string_view to_string(JwtAlgorithm algorithm) {
  return algorithm == JwtAlgorithm::HS256 ? "HS256" : "RS256";
}

RsaPublicKey::RsaPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {
  if (!is_rsa(key_.get())) throw InvalidKeyError("Not an RSA key");
}

bool RsaPublicKey::operator==(const RsaPublicKey& other) const {
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

RsaPublicKey RsaPublicKey::from_pem(std::string_view pem) {
  EVP_PKEY* key = nullptr;
  DecoderPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY,
                                                   nullptr, nullptr));
  const auto* data = bytes(pem);
  std::size_t length = pem.size();
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    auto bio = memory_bio(pem);
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) throw InvalidKeyError("Could not read the RSA public key (PEM expected)");
  }
  return RsaPublicKey(share(key));
}

RsaPublicKey parse_rsa_key(const nlohmann::json& key_json) {
  if (!key_json.is_object()) throw InvalidKeyError("Key is not valid JSON");
  if (!key_json.contains("kty") || key_json["kty"] != "RSA")
    throw InvalidKeyError("Not an RSA key");
  auto component = [&](const char* name) {
    if (!key_json.contains(name) || !key_json[name].is_string()) {
      throw InvalidKeyError("Not a public or private key");
    }
    std::string raw;
    try {
      raw = utils::base64url_decode_strict(key_json[name].get<std::string>());
    } catch (const utils::Base64Error&) {
      throw InvalidKeyError(std::string("Invalid base64url in the \"") + name + "\" member");
    }
    if (raw.empty()) throw InvalidKeyError(std::string("Empty \"") + name + "\" member");
    BnPtr number(BN_bin2bn(bytes(raw), static_cast<int>(raw.size()), nullptr));
    if (!number) throw InvalidKeyError("Could not read the RSA key");
    return number;
  };
  const auto n = component("n");
  const auto e = component("e");
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    throw InvalidKeyError("Could not build the RSA key");
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw InvalidKeyError("Could not build the RSA key");
  }
  return RsaPublicKey(share(key));
}

nlohmann::json jwt_decode(std::string_view token, JwtAlgorithm algorithm,
                          const VerificationKey& key, const JwtChecks& checks) {
  const Parts parts = split_token(token);
  const auto& alg = parts.header.contains("alg") ? parts.header["alg"] : nlohmann::json();
  if (alg != to_string(algorithm)) {
    throw InvalidAlgorithmError("The specified alg value is not allowed");
  }
  bool valid = false;
  if (algorithm == JwtAlgorithm::HS256) {
    const auto* secret = std::get_if<std::string>(&key);
    if (secret == nullptr) throw InvalidKeyError("An RSA key cannot verify an HS256 token");
    if (secret->empty()) throw InvalidKeyError("JWT_SECRET is not set: cannot verify the token");
    const std::string expected = hmac_sha256(*secret, parts.signing_input);
    valid = expected.size() == parts.signature.size() &&
            CRYPTO_memcmp(expected.data(), parts.signature.data(), expected.size()) == 0;
  } else {
    const RsaPublicKey rsa = std::holds_alternative<RsaPublicKey>(key)
                                 ? std::get<RsaPublicKey>(key)
                                 : RsaPublicKey::from_pem(std::get<std::string>(key));
    valid = rsa_sha256_verify(rsa.get(), parts.signing_input, parts.signature);
  }
  if (!valid) throw InvalidSignatureError("Signature verification failed");
  auto claims = parse_object(parts.payload_text, "payload");
  check_claims(claims, checks);
  return claims;
}

nlohmann::json jwt_unverified_claims(std::string_view token) {
  return parse_object(split_token(token).payload_text, "payload");
}

nlohmann::json jwt_unverified_header(std::string_view token) { return split_token(token).header; }

std::string jwt_encode(const nlohmann::ordered_json& payload, JwtAlgorithm algorithm,
                       std::string_view key, const std::optional<std::string>& kid) {
  nlohmann::ordered_json header;
  header["alg"] = to_string(algorithm);
  header["typ"] = "JWT";
  if (kid) header["kid"] = *kid;
  const std::string signing_input = utils::base64url_encode_unpadded(json_bytes(header)) + "." +
                                    utils::base64url_encode_unpadded(json_bytes(payload));
  std::string signature;
  if (algorithm == JwtAlgorithm::HS256) {
    signature = hmac_sha256(key, signing_input);
  } else {
    signature = rsa_sha256_sign(private_key_from_pem(key).get(), signing_input);
  }
  return signing_input + "." + utils::base64url_encode_unpadded(signature);
}

std::string create_hs256_token(const TokenSpec& descriptor) {
  const AuthConfig& config = AuthConfig::process_wide();
  const std::string secret = descriptor.jwt_secret && !descriptor.jwt_secret->empty()
                                 ? *descriptor.jwt_secret
                                 : config.text("JWT_SECRET").value_or("");
  if (secret.empty()) throw InvalidKeyError("JWT_SECRET is not set: cannot sign a legacy token");
  const auto iat = seconds_since_epoch(issue_time_of(descriptor));
  const long long duration = descriptor.duration.value_or(config.jwt_token_expiry_seconds());

  // A uniform draw below 10^14: 64 random bits reduced with rejection of the biased tail.
  constexpr std::uint64_t kRandLimit = 100000000000000ULL;
  constexpr std::uint64_t kUnbiased = std::numeric_limits<std::uint64_t>::max() -
                                      std::numeric_limits<std::uint64_t>::max() % kRandLimit;
  std::uint64_t draw = 0;
  do {
    random_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw);
  } while (draw >= kUnbiased);

  nlohmann::ordered_json payload;
  payload["exp"] = iat + duration;
  payload["iat"] = iat;
  payload["sub"] = descriptor.user_id;
  payload["iss"] =
      descriptor.issuer.empty() ? config.text("JWT_ISSUER").value_or("") : descriptor.issuer;
  payload["user"] = {{"username", descriptor.username},
                     {"role", descriptor.is_admin ? "Admin" : "User"},
                     {"is_service", descriptor.is_service}};
  payload["groups"] = descriptor.groups;
  payload["rand"] = draw % kRandLimit;
  return jwt_encode(payload, JwtAlgorithm::HS256, secret);
}

std::string create_rs256_token(const TokenSpec& descriptor) {
  const AuthConfig& config = AuthConfig::process_wide();
  const std::string private_key = descriptor.jwt_secret && !descriptor.jwt_secret->empty()
                                      ? *descriptor.jwt_secret
                                      : config.text("KEYCLOAK_PRIVATE_KEY").value_or("");
  if (private_key.empty()) {
    throw InvalidKeyError("KEYCLOAK_PRIVATE_KEY is not set: cannot sign an RS256 token");
  }
  const auto iat = seconds_since_epoch(issue_time_of(descriptor));
  const long long duration = descriptor.duration.value_or(config.jwt_token_expiry_seconds());

  std::vector<std::string> realm_roles;
  auto add_realm_role = [&](const std::string& role) {
    if (std::find(realm_roles.begin(), realm_roles.end(), role) == realm_roles.end()) {
      realm_roles.push_back(role);
    }
  };
  if (descriptor.realm_access.is_object() && descriptor.realm_access.contains("roles") &&
      descriptor.realm_access["roles"].is_array()) {
    for (const auto& role : descriptor.realm_access["roles"]) {
      if (role.is_string()) add_realm_role(role.get<std::string>());
    }
  }
  add_realm_role("offline_access");
  add_realm_role("uma_authorization");

  nlohmann::ordered_json payload;
  payload["jti"] = descriptor.jti.empty() ? utils::random_uuid4() : descriptor.jti;
  payload["exp"] = iat + duration;
  payload["iat"] = iat;
  payload["iss"] = descriptor.issuer.empty() ? config.text("KEYCLOAK_JWT_ISSUER").value_or("")
                                             : descriptor.issuer;
  payload["aud"] = descriptor.audience
                       ? *descriptor.audience
                       : nlohmann::json::array({config.text("KEYCLOAK_AUDIENCE").value_or("")});
  payload["azp"] = descriptor.azp.value_or(value(Resource::WEB_CLIENT));
  payload["scope"] = descriptor.scope;
  payload["typ"] = "Bearer";
  payload["preferred_username"] = descriptor.username;
  payload["groups"] = descriptor.groups;
  payload["sub"] = descriptor.sub.empty() ? utils::random_uuid4() : descriptor.sub;
  payload["nuv_id"] = descriptor.user_id.empty() ? utils::random_uuid4() : descriptor.user_id;

  nlohmann::ordered_json end_user_roles;
  end_user_roles[value(Resource::WEB_CLIENT)] = {
      {"roles", {value(descriptor.is_admin ? ClientRole::WEB_ADMIN : ClientRole::WEB_USER)}}};
  bool is_service = descriptor.is_service;
  bool is_api_client = descriptor.is_api_client;
  if (descriptor.is_agent) {
    is_service = true;
    is_api_client = false;
    add_realm_role(value(RealmRole::NUV_AGENT));
  }
  if (is_api_client) {
    is_service = true;
    add_realm_role(value(RealmRole::API_CLIENT));
  }
  if (is_service) {
    add_realm_role(value(RealmRole::SERVICE_ACCOUNT));
    end_user_roles = nlohmann::ordered_json::object();
  }
  payload["realm_access"] = {{"roles", realm_roles}};
  if (descriptor.resource_access.is_object()) {
    for (const auto& [client, roles] : descriptor.resource_access.items())
      end_user_roles[client] = roles;
  }
  payload["resource_access"] = end_user_roles;
  return jwt_encode(payload, JwtAlgorithm::RS256, private_key);
}

std::string create_token(const TokenSpec& descriptor) {
  if (!AuthConfig::process_wide().keycloak_enabled()) {
    TokenSpec hs256 = descriptor;
    hs256.issuer.clear();  // legacy tokens always carry the configured issuer
    return create_hs256_token(hs256);
  }
  TokenSpec rs256 = descriptor;
  rs256.is_api_client = false;
  rs256.is_agent = false;
  rs256.realm_access = nlohmann::json::object();
  if (!rs256.audience) rs256.audience = nlohmann::json::array();
  return create_rs256_token(rs256);
}

std::string get_token_from_header(std::string_view auth_header) {
  const auto at = auth_header.find("earer");
  if (at == std::string_view::npos) {
    throw InvalidAuthorizationHeaderError("The authorization header holds no bearer token");
  }
  std::string_view token = auth_header.substr(at + 5);
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = token.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  const auto last = token.find_last_not_of(kBlanks);
  return std::string(token.substr(first, last - first + 1));
}

}  // namespace iam::auth
