// Cross-checks our tokens with another implementation, Python's PyJWT (Debian python3-jwt): its
// tokens verify with ours and ours with it, and the classic forgeries built with it fail in ours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "iam/auth/jwt.h"
#include "iam/auth/rsa_test_keys.h"

namespace iam::auth {
namespace {

constexpr const char* kScript = R"PY(
import base64, hashlib, hmac, json, sys, time
import jwt

d = json.load(open(sys.argv[1]))
out = {}
out["ours_hs"] = jwt.decode(d["hs"], d["secret"], algorithms=["HS256"], issuer=d["iss"])
out["ours_rs"] = jwt.decode(d["rs"], d["public"], algorithms=["RS256"], issuer=d["iss"],
                            audience="account")
now = int(time.time())
base = {"exp": now + 600, "iat": now, "iss": d["iss"], "sub": "from-pyjwt"}
out["py_hs"] = jwt.encode(base, d["secret"], algorithm="HS256")
out["py_rs"] = jwt.encode(dict(base, aud=["account"]), d["private"], algorithm="RS256")

def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

# PyJWT refuses a PEM text as HMAC key, so the key-confusion forgery is signed by hand.
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
body = b64(json.dumps(dict(base, aud=["account"])).encode())
mac = hmac.new(d["public"].encode(), (head + "." + body).encode(), hashlib.sha256).digest()
old = dict(base, exp=now - 5, iat=now - 100)
out["forged_hs"] = {
    "none": jwt.encode(base, None, algorithm="none"),
    "expired": jwt.encode(old, d["secret"], algorithm="HS256"),
    "wrong issuer": jwt.encode(dict(base, iss="someone-else"), d["secret"], algorithm="HS256"),
    "audience in a legacy token": jwt.encode(dict(base, aud="x"), d["secret"], algorithm="HS256"),
}
out["forged_rs"] = {
    "none": jwt.encode(dict(base, aud=["account"]), None, algorithm="none"),
    "HS256 keyed with the RSA public key": head + "." + body + "." + b64(mac),
    "expired": jwt.encode(dict(old, aud=["account"]), d["private"], algorithm="RS256"),
    "wrong issuer": jwt.encode(dict(base, iss="x", aud=["account"]), d["private"],
                               algorithm="RS256"),
    "wrong audience": jwt.encode(dict(base, aud=["other"]), d["private"], algorithm="RS256"),
}
json.dump(out, open(sys.argv[2], "w"))
)PY";

class JwtInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("jwt_interop_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  nlohmann::json run_pyjwt(const nlohmann::json& input) {
    std::ofstream(dir_ / "script.py") << kScript;
    std::ofstream(dir_ / "in.json") << input.dump();
    const std::string command = "/usr/bin/python3 " + (dir_ / "script.py").string() + " " +
                                (dir_ / "in.json").string() + " " + (dir_ / "out.json").string();
    const int status = std::system(command.c_str());
    if (status != 0) throw std::runtime_error("PyJWT script failed: " + command);
    std::ifstream result(dir_ / "out.json");
    return nlohmann::json::parse(result);
  }

  std::filesystem::path dir_;
};

TEST_F(JwtInterop, PyJwtAndOursAgreeAndForgeriesFail) {
  const auto& key = testing::rsa_test_key();
  const std::string secret = "shared-secret-of-the-test";
  const std::string issuer = "https://issuer.example/realms/nuv";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::ordered_json claims = {{"exp", now + 600},   {"iat", now},
                                   {"iss", issuer},      {"sub", "from-ours"},
                                   {"aud", {"account"}}, {"note", "caf\u00e9"}};
  nlohmann::ordered_json legacy = claims;
  legacy.erase("aud");
  const auto out = run_pyjwt({{"secret", secret},
                              {"iss", issuer},
                              {"public", key.public_pem},
                              {"private", key.private_pem},
                              {"hs", jwt_encode(legacy, JwtAlgorithm::HS256, secret)},
                              {"rs", jwt_encode(claims, JwtAlgorithm::RS256, key.private_pem)}});

  EXPECT_EQ(out["ours_hs"], nlohmann::json(legacy));
  EXPECT_EQ(out["ours_rs"], nlohmann::json(claims));

  const JwtChecks legacy_checks{issuer, true, std::nullopt, std::nullopt};
  const JwtChecks keycloak_checks{issuer, true, "account", std::nullopt};
  EXPECT_EQ(jwt_decode(out["py_hs"].get<std::string>(), JwtAlgorithm::HS256, secret,
                       legacy_checks)["sub"],
            "from-pyjwt");
  EXPECT_EQ(jwt_decode(out["py_rs"].get<std::string>(), JwtAlgorithm::RS256, key.public_pem,
                       keycloak_checks)["sub"],
            "from-pyjwt");
  const RsaPublicKey jwk = parse_rsa_key({{"kty", "RSA"}, {"n", key.n}, {"e", key.e}});
  EXPECT_NO_THROW(
      jwt_decode(out["py_rs"].get<std::string>(), JwtAlgorithm::RS256, jwk, keycloak_checks));

  ASSERT_EQ(out["forged_hs"].size(), 4u);
  for (const auto& [what, token] : out["forged_hs"].items()) {
    EXPECT_THROW(jwt_decode(token.get<std::string>(), JwtAlgorithm::HS256, secret, legacy_checks),
                 JwtError)
        << what;
  }
  ASSERT_EQ(out["forged_rs"].size(), 5u);
  for (const auto& [what, token] : out["forged_rs"].items()) {
    EXPECT_THROW(
        jwt_decode(token.get<std::string>(), JwtAlgorithm::RS256, key.public_pem, keycloak_checks),
        JwtError)
        << what;
  }
}

}  // namespace
}  // namespace iam::auth
