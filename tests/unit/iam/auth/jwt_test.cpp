#include "iam/auth/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "iam/auth/auth_config.h"
#include "iam/auth/roles.h"
#include "iam/auth/rsa_test_keys.h"
#include "utils/base64.h"

namespace iam::auth {
namespace {

using ::testing::HasSubstr;
using testing::rsa_test_key;

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kJwtSecret = "test-secret";

std::string b64(const std::string& text) { return utils::base64url_encode_unpadded(text); }

// A token with any header, payload and signature, for forged and malformed cases.
std::string raw_token(const std::string& header, const std::string& payload,
                      const std::string& signature = "sig") {
  return b64(header) + "." + b64(payload) + "." + b64(signature);
}

nlohmann::ordered_json claims(std::int64_t exp = kNow + 60) {
  return {{"exp", exp}, {"iat", kNow - 10}, {"iss", "issuer-1"}, {"sub", "s"}};
}

JwtChecks checks(std::optional<std::string> audience = std::nullopt, bool verify_audience = true) {
  return {"issuer-1", verify_audience, std::move(audience), kNow};
}

nlohmann::json hs_decode(const std::string& token, const JwtChecks& c = checks()) {
  return jwt_decode(token, JwtAlgorithm::HS256, kJwtSecret, c);
}
nlohmann::json rs_decode(const std::string& token, const JwtChecks& c = checks({}, false)) {
  return jwt_decode(token, JwtAlgorithm::RS256, rsa_test_key().public_pem, c);
}

TokenSpec named(const std::string& username) {
  TokenSpec option_def;
  option_def.username = username;
  return option_def;
}

template <class Error>
void expect_refused(const std::function<void()>& decode, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_THROW(decode(), Error);
}

TEST(Jwt, SignedTokensVerifyAndReturnTheirClaims) {
  const auto hs = jwt_encode(claims(), JwtAlgorithm::HS256, kJwtSecret);
  EXPECT_EQ(hs_decode(hs)["sub"], "s");
  EXPECT_EQ(utils::base64url_decode_strict(hs.substr(0, hs.find('.'))),
            R"({"alg":"HS256","typ":"JWT"})");

  const auto rs = jwt_encode(claims(), JwtAlgorithm::RS256, rsa_test_key().private_pem);
  EXPECT_EQ(rs_decode(rs)["iss"], "issuer-1");
  // A private key PEM also verifies (its public half is used), and so does the JWK form.
  EXPECT_EQ(
      jwt_decode(rs, JwtAlgorithm::RS256, rsa_test_key().private_pem, checks({}, false))["sub"],
      "s");
  const auto jwk =
      parse_rsa_key({{"kty", "RSA"}, {"n", rsa_test_key().n}, {"e", rsa_test_key().e}});
  EXPECT_EQ(jwt_decode(rs, JwtAlgorithm::RS256, jwk, checks({}, false))["sub"], "s");
  EXPECT_EQ(jwk, RsaPublicKey::from_pem(rsa_test_key().public_pem));

  // A signer that publishes a key set names its key after "alg" and "typ"; the header is read
  // back without verification.
  const auto named_key =
      jwt_encode(claims(), JwtAlgorithm::RS256, rsa_test_key().private_pem, std::string("key-2"));
  EXPECT_EQ(utils::base64url_decode_strict(named_key.substr(0, named_key.find('.'))),
            R"({"alg":"RS256","typ":"JWT","kid":"key-2"})");
  EXPECT_EQ(jwt_unverified_header(named_key)["kid"], "key-2");
  EXPECT_EQ(rs_decode(named_key)["sub"], "s");
  EXPECT_FALSE(jwt_unverified_header(rs).contains("kid"));
  EXPECT_THROW(jwt_unverified_header("a.b"), JwtDecodeError);
}

TEST(Jwt, AlgorithmIsStrictPerMode) {
  const auto hs = jwt_encode(claims(), JwtAlgorithm::HS256, kJwtSecret);
  const auto rs = jwt_encode(claims(), JwtAlgorithm::RS256, rsa_test_key().private_pem);
  // The classic confusion: HS256 keyed with the RSA public key text the verifier holds.
  const auto confused = jwt_encode(claims(), JwtAlgorithm::HS256, rsa_test_key().public_pem);
  const auto none = raw_token(R"({"alg":"none","typ":"JWT"})", claims().dump(), "");
  const auto no_alg = raw_token(R"({"typ":"JWT"})", claims().dump());
  const auto lower = raw_token(R"({"alg":"hs256"})", claims().dump());

  expect_refused<InvalidAlgorithmError>([&] { rs_decode(hs); }, "HS256 in RS256 mode");
  expect_refused<InvalidAlgorithmError>([&] { hs_decode(rs); }, "RS256 in HS256 mode");
  expect_refused<InvalidAlgorithmError>([&] { rs_decode(confused); }, "public key as secret");
  for (const auto* token : {&none, &no_alg, &lower}) {
    expect_refused<InvalidAlgorithmError>([&] { hs_decode(*token); }, token->c_str());
    expect_refused<InvalidAlgorithmError>([&] { rs_decode(*token); }, token->c_str());
  }
  // An RSA key object never serves as an HMAC secret.
  const VerificationKey rsa_key = RsaPublicKey::from_pem(rsa_test_key().public_pem);
  EXPECT_THROW(jwt_decode(hs, JwtAlgorithm::HS256, rsa_key, checks()), InvalidKeyError);
  EXPECT_THROW(jwt_decode(hs, JwtAlgorithm::HS256, std::string(), checks()), InvalidKeyError);
}

TEST(Jwt, SignatureMustMatchTheKeyAndTheContent) {
  const auto hs = jwt_encode(claims(), JwtAlgorithm::HS256, "other-secret");
  expect_refused<InvalidSignatureError>([&] { hs_decode(hs); }, "other secret");
  const auto rs =
      jwt_encode(claims(), JwtAlgorithm::RS256, testing::other_rsa_test_key().private_pem);
  expect_refused<InvalidSignatureError>([&] { rs_decode(rs); }, "other RSA key");

  auto good = jwt_encode(claims(), JwtAlgorithm::HS256, kJwtSecret);
  const auto first = good.find('.');
  const auto last = good.rfind('.');
  auto forged_claims = claims();
  forged_claims["sub"] = "admin";
  const auto tampered = good.substr(0, first + 1) + b64(forged_claims.dump()) + good.substr(last);
  expect_refused<InvalidSignatureError>([&] { hs_decode(tampered); }, "payload swapped");
  const auto truncated = good.substr(0, good.size() - 2);
  expect_refused<JwtError>([&] { hs_decode(truncated); }, "signature cut");
}

TEST(Jwt, TimeChecksHaveNoLeeway) {
  struct Case {
    const char* what;
    nlohmann::ordered_json claims;
    bool ok;
  };
  auto with = [](const char* key, nlohmann::ordered_json v) {
    auto c = claims();
    c[key] = std::move(v);
    return c;
  };
  const Case cases[] = {
      {"exp one second ahead", claims(kNow + 1), true},
      {"exp now", claims(kNow), false},
      {"exp past", claims(kNow - 3600), false},
      {"exp fraction ahead", with("exp", kNow + 1.5), true},
      {"nbf now", with("nbf", kNow), true},
      {"nbf one second ahead", with("nbf", kNow + 1), false},
      {"iat in the future is no failure", with("iat", kNow + 100), true},
      {"iat text", with("iat", "yesterday"), false},
      {"exp text", with("exp", "soon"), false},
      {"exp null", with("exp", nullptr), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto token = jwt_encode(c.claims, JwtAlgorithm::HS256, kJwtSecret);
    if (c.ok) {
      EXPECT_NO_THROW(hs_decode(token));
    } else {
      EXPECT_THROW(hs_decode(token), JwtError);
    }
  }
  EXPECT_THROW(hs_decode(jwt_encode(claims(kNow), JwtAlgorithm::HS256, kJwtSecret)),
               ExpiredSignatureError);
}

TEST(Jwt, IssuerAndAudienceRules) {
  auto with = [](const char* key, nlohmann::ordered_json v) {
    auto c = claims();
    if (v.is_discarded()) {
      c.erase(key);
    } else {
      c[key] = std::move(v);
    }
    return c;
  };
  const auto gone = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  const std::string asset = "client:nuv:service:asset";
  struct Case {
    const char* what;
    JwtAlgorithm alg;
    nlohmann::ordered_json claims;
    JwtChecks checks;
    bool ok;
  };
  const Case cases[] = {
      {"other issuer", JwtAlgorithm::HS256, with("iss", "issuer-2"), checks(), false},
      {"no issuer", JwtAlgorithm::HS256, with("iss", gone), checks(), false},
      {"legacy with an audience", JwtAlgorithm::HS256, with("aud", "x"), checks(), false},
      {"legacy with an audience list", JwtAlgorithm::HS256, with("aud", {"x"}), checks(), false},
      {"legacy with an empty audience", JwtAlgorithm::HS256, with("aud", ""), checks(), true},
      {"RS256 without audience check takes any aud", JwtAlgorithm::RS256, with("aud", {"account"}),
       checks({}, false), true},
      {"RS256 other audience", JwtAlgorithm::RS256, with("aud", {"account"}), checks(asset), false},
      {"RS256 audience text", JwtAlgorithm::RS256, with("aud", asset), checks(asset), true},
      {"RS256 audience in list", JwtAlgorithm::RS256, with("aud", {"account", asset}),
       checks(asset), true},
      {"RS256 audience missing", JwtAlgorithm::RS256, claims(), checks(asset), false},
      {"RS256 audience malformed", JwtAlgorithm::RS256, with("aud", 5), checks(asset), false},
      {"RS256 other issuer", JwtAlgorithm::RS256, with("iss", "x"), checks({}, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = c.alg == JwtAlgorithm::HS256 ? kJwtSecret : rsa_test_key().private_pem;
    const auto verify = c.alg == JwtAlgorithm::HS256 ? kJwtSecret : rsa_test_key().public_pem;
    const auto token = jwt_encode(c.claims, c.alg, key);
    if (c.ok) {
      EXPECT_NO_THROW(jwt_decode(token, c.alg, verify, c.checks));
    } else {
      EXPECT_THROW(jwt_decode(token, c.alg, verify, c.checks), JwtError);
    }
  }
}

TEST(Jwt, MalformedTokensFailWithDecodeErrors) {
  const std::string header = R"({"alg":"HS256"})";
  const std::string cases[] = {
      "",
      "abc",
      "a.b",
      "a.b.c.d",
      "!!!." + b64("{}") + ".x",
      raw_token("not json", "{}"),
      raw_token("[1,2]", "{}"),
      b64(header) + ".%%%." + b64("s"),
      std::string(1 << 20, 'A'),
      b64(header) + "." + std::string(1 << 20, 'A') + "." + b64("s"),
  };
  for (const auto& token : cases) {
    SCOPED_TRACE(token.substr(0, 40));
    EXPECT_THROW(hs_decode(token), JwtError);
  }
  // The payload is checked after the signature: a signed non-object payload is malformed.
  nlohmann::ordered_json list = {1, 2};
  EXPECT_THROW(hs_decode(jwt_encode(list, JwtAlgorithm::HS256, kJwtSecret)), JwtDecodeError);
  EXPECT_THROW(jwt_unverified_claims(raw_token(header, "[]")), JwtDecodeError);
  EXPECT_EQ(jwt_unverified_claims(raw_token(R"({"alg":"none"})", R"({"a":1})"))["a"], 1);
}

TEST(Jwt, JsonWebKeysMustBeRsa) {
  const auto& k = rsa_test_key();
  const nlohmann::json bad[] = {
      {{"kty", "EC"}, {"n", k.n}, {"e", k.e}},
      {{"n", k.n}, {"e", k.e}},
      {{"kty", "RSA"}, {"e", k.e}},
      {{"kty", "RSA"}, {"n", 5}, {"e", k.e}},
      {{"kty", "RSA"}, {"n", "***"}, {"e", k.e}},
      {{"kty", "RSA"}, {"n", ""}, {"e", k.e}},
      "not an object",
  };
  for (const auto& jwk : bad) EXPECT_THROW(parse_rsa_key(jwk), InvalidKeyError) << jwk.dump();
  EXPECT_THROW(RsaPublicKey::from_pem("-----BEGIN PUBLIC KEY-----\nxx\n-----END PUBLIC KEY-----"),
               InvalidKeyError);
  EXPECT_THROW(jwt_encode(claims(), JwtAlgorithm::RS256, "not a key"), InvalidKeyError);
}

TEST(TokenCreation, LegacyTokenClaims) {
  const TimePoint issued{std::chrono::seconds(kNow)};
  TokenSpec option_def = named("svc");
  option_def.is_admin = true;
  option_def.issue_time = issued;
  option_def.jwt_secret = kJwtSecret;
  option_def.is_service = true;
  option_def.groups = {"g1"};
  option_def.user_id = "u-1";
  option_def.issuer = "issuer-1";
  const auto token = create_hs256_token(option_def);
  const auto payload = nlohmann::ordered_json::parse(utils::base64url_decode_strict(
      token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1)));
  std::vector<std::string> keys;
  for (const auto& [key, v] : payload.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("exp", "iat", "sub", "iss", "user", "groups", "rand"));
  EXPECT_EQ(payload["iat"], kNow);
  EXPECT_EQ(payload["exp"], kNow + AuthConfig::process_wide().jwt_token_expiry_seconds());
  EXPECT_EQ(payload["sub"], "u-1");
  EXPECT_EQ(payload["user"],
            nlohmann::ordered_json({{"username", "svc"}, {"role", "Admin"}, {"is_service", true}}));
  EXPECT_LT(payload["rand"].get<std::uint64_t>(), 100000000000000ULL);
  EXPECT_NO_THROW(jwt_decode(token, JwtAlgorithm::HS256, kJwtSecret, {"issuer-1", true, {}, {}}));

  option_def.is_admin = false;
  option_def.duration = 5;
  const auto a = jwt_unverified_claims(create_hs256_token(option_def));
  const auto b = jwt_unverified_claims(create_hs256_token(option_def));
  EXPECT_EQ(a["user"]["role"], "User");
  EXPECT_EQ(a["exp"], kNow + 5);
  EXPECT_NE(a["rand"], b["rand"]);  // independent draws (a clash has odds of 1 in 10^14)
}

TEST(TokenCreation, SigningWithoutASecretNamesTheSetting) {
  if (!AuthConfig::process_wide().get("JWT_SECRET").is_null() ||
      !AuthConfig::process_wide().get("KEYCLOAK_PRIVATE_KEY").is_null()) {
    GTEST_SKIP() << "the environment sets signing keys";
  }
  try {
    create_hs256_token(named("u"));
    ADD_FAILURE();
  } catch (const InvalidKeyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("JWT_SECRET"));
  }
  try {
    create_rs256_token(named("u"));
    ADD_FAILURE();
  } catch (const InvalidKeyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("KEYCLOAK_PRIVATE_KEY"));
  }
}

TEST(TokenCreation, KeycloakTokenRolesAndIds) {
  TokenSpec option_def = named("agent");
  option_def.is_admin = true;
  option_def.jwt_secret = rsa_test_key().private_pem;
  option_def.is_agent = true;
  option_def.is_api_client = true;
  option_def.realm_access = {{"roles", {"offline_access", "custom"}}};
  const auto c = rs_decode(create_rs256_token(option_def), {std::nullopt, false, {}, {}});
  const auto roles = c["realm_access"]["roles"].get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(roles.begin(), roles.end()),
            (std::set<std::string>{"offline_access", "uma_authorization", "custom",
                                   "realm_role:nuv:nuv_agent", "realm_role:nuv:service_account"}));
  EXPECT_EQ(roles.size(), 5u);
  EXPECT_EQ(c["resource_access"], nlohmann::json::object());
  EXPECT_EQ(c["aud"],
            nlohmann::json::array({AuthConfig::process_wide().text("KEYCLOAK_AUDIENCE").value()}));
  EXPECT_EQ(c["azp"], value(Resource::WEB_CLIENT));
  EXPECT_EQ(c["typ"], "Bearer");
  EXPECT_EQ(c["scope"], "profile email openid");
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const char* id : {"jti", "sub", "nuv_id"}) {
    EXPECT_TRUE(std::regex_match(c[id].get<std::string>(), uuid4)) << c[id];
  }
  EXPECT_EQ((std::set<std::string>{c["jti"], c["sub"], c["nuv_id"]}).size(), 3u);

  TokenSpec user = named("u");
  user.audience = "one";
  user.jwt_secret = rsa_test_key().private_pem;
  user.jti = "j";
  user.resource_access = {
      {"client:nuv:service:asset", {{"roles", {"client_role:nuv:asset:view"}}}}};
  const auto u = rs_decode(create_rs256_token(user), {std::nullopt, false, {}, {}});
  EXPECT_EQ(u["jti"], "j");
  EXPECT_EQ(u["aud"], "one");
  EXPECT_EQ(u["resource_access"][value(Resource::WEB_CLIENT)]["roles"],
            nlohmann::json::array({"client_role:nuv:web:user"}));
  EXPECT_EQ(u["resource_access"]["client:nuv:service:asset"]["roles"][0],
            "client_role:nuv:asset:view");
  user.resource_access = {{value(Resource::WEB_CLIENT), {{"roles", {"x"}}}}};
  const auto replaced = rs_decode(create_rs256_token(user), {std::nullopt, false, {}, {}});
  EXPECT_EQ(replaced["resource_access"],
            nlohmann::json({{value(Resource::WEB_CLIENT), {{"roles", {"x"}}}}}));
}

TEST(TokenCreation, BearerTokenFromHeader) {
  EXPECT_EQ(get_token_from_header("Bearer abc.def.ghi"), "abc.def.ghi");
  EXPECT_EQ(get_token_from_header("bearer  tok "), "tok");
  EXPECT_EQ(get_token_from_header("Xearer\ttok\n"), "tok");
  EXPECT_EQ(get_token_from_header("Bearer a earer b"), "a earer b");
  EXPECT_THROW(get_token_from_header("Basic dXNlcjpwYXNz"), InvalidAuthorizationHeaderError);
  EXPECT_THROW(get_token_from_header(""), InvalidAuthorizationHeaderError);
}

}  // namespace
}  // namespace iam::auth
