// Cross-checks our tokens with another implementation, Python's PyJWT (Debian python3-jwt): its
// tokens verify with ours and ours with it, and the classic forgeries built with it fail in ours.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "iam/auth/jwt.h"
#include "iam/auth/rsa_test_keys.h"
#include "python_peer.h"
#include "temp_folder.h"

namespace iam::auth {
namespace {

constexpr const char* kScript = R"PY(
import base64, hashlib, hmac, json, sys, time
import jwt

d = json.load(open(sys.argv[1], encoding="utf-8"))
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
with open(sys.argv[2], "w", encoding="utf-8") as result:
    json.dump(out, result)
print("written")
)PY";

class JwtInterop : public ::testing::Test {
 protected:
  // Runs the PyJWT script as a test peer (a Linux Python under Wine too); its one line of output
  // says that the result is written.
  nlohmann::json run_pyjwt(const nlohmann::json& input) {
    dir_.write("script.py", kScript);
    dir_.write("in.json", input.dump());
    test_support::PythonPeer peer(test_support::peer_path(dir_.path() / "script.py"),
                                  {test_support::peer_path(dir_.path() / "in.json"),
                                   test_support::peer_path(dir_.path() / "out.json")});
    std::string line;
    try {
      line = peer.first_line();
    } catch (const std::runtime_error&) {
      // The script failed: its error went to the null device with the rest of its output.
    }
    if (line != "written")
      throw std::runtime_error("the PyJWT script failed (is python3-jwt installed?)");
    peer.stop();
    std::ifstream result(dir_.path() / "out.json");
    return nlohmann::json::parse(result);
  }

  test_support::TempFolder dir_;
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
