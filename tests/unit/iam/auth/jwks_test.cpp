#include "iam/auth/jwks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include "iam/auth/log_capture.h"
#include "iam/auth/rsa_test_keys.h"
#include "utils/base64.h"
#include "utils/json_text.h"

namespace iam::auth {
namespace {

using ::testing::HasSubstr;
using testing::RsaTestKey;

// Three provider keys: the one in use, the next one of a rotation, and one that is withdrawn.
const RsaTestKey& key_a() { return testing::rsa_test_key(); }
const RsaTestKey& key_b() { return testing::other_rsa_test_key(); }
const RsaTestKey& key_c() {
  static const RsaTestKey key = testing::make_rsa_test_key();
  return key;
}

// A JWK of `key` as Keycloak publishes it: with its certificate members (which verification
// does not read).
nlohmann::json rsa_jwk(const RsaTestKey& key, const std::string& kid, const char* use = "sig",
                       const char* alg = "RS256") {
  return {{"kid", kid},
          {"kty", "RSA"},
          {"alg", alg},
          {"use", use},
          {"n", key.n},
          {"e", key.e},
          {"x5c", {"MIICmzCCAYMCBgGNb2wZ7TANBgkqhkiG9w0BAQsFADARMQ8wDQYDVQQDDAZtYXN0ZXIw"}},
          {"x5t", "4pW0QHtmXHrL7e6BqVwRQbIpzkA"},
          {"x5t#S256", "Ak2y3Q4qgUxSJ8l1T0f8xj2mQpD0H2x7N5gZ3vJxk1c"}};
}

// A P-256 public key in the form every provider publishes its EC keys.
nlohmann::json ec_jwk(const std::string& kid) {
  return {{"kid", kid},
          {"kty", "EC"},
          {"alg", "ES256"},
          {"use", "sig"},
          {"crv", "P-256"},
          {"x", "lpj1ggdq5Wv5B53NIxIuGJj7mrcfn-UpilGvdou1TEA"},
          {"y", "YPf-IqR1ICW0YRemZIAW7EoNODEEevvEyD20AEzzfTo"}};
}

nlohmann::json jwks(std::vector<nlohmann::json> keys) { return {{"keys", std::move(keys)}}; }

std::string token(const RsaTestKey& key, const std::optional<std::string>& kid) {
  return jwt_encode({{"sub", "agent"}, {"iss", "issuer-1"}}, JwtAlgorithm::RS256, key.private_pem,
                    kid);
}

// True when `key` verifies a token signed by `signer` (so: it is that signer's public key).
bool verifies(const RsaPublicKey& key, const RsaTestKey& signer) {
  try {
    jwt_decode(token(signer, std::nullopt), JwtAlgorithm::RS256, key, {.verify_audience = false});
    return true;
  } catch (const InvalidSignatureError&) {
    return false;
  }
}

RsaTestKey weak_rsa_key() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  auto component = [&](const char* name) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &number);
    std::string raw(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(raw.data()));
    BN_free(number);
    return utils::base64url_encode_unpadded(raw);
  };
  RsaTestKey weak;
  weak.n = component(OSSL_PKEY_PARAM_RSA_N);
  weak.e = component(OSSL_PKEY_PARAM_RSA_E);
  return weak;
}

// A provider's key set as Keycloak shapes it: an EC key listed first, an encryption key, the
// previous and the current RSA signing keys, a weak key and an entry no parser could read.
const nlohmann::json& provider_set() {
  static const nlohmann::json set = jwks({
      ec_jwk("ec-1"),
      rsa_jwk(key_c(), "enc-1", "enc", "RSA-OAEP"),
      rsa_jwk(key_a(), "rsa-a"),
      rsa_jwk(key_b(), "rsa-b"),
      rsa_jwk(weak_rsa_key(), "weak"),
      {{"kid", "broken"}, {"kty", "RSA"}, {"n", "***"}, {"e", "AQAB"}},
  });
  return set;
}

TEST(KeySet, ChoosesTheKeyByKidAmongTheRs256SigningKeys) {
  const auto set = KeySet::from_json(provider_set());
  EXPECT_EQ(set.usable_keys(), 2u);
  ASSERT_TRUE(set.first_key());
  EXPECT_TRUE(verifies(*set.first_key(), key_a())) << "the EC key listed first is passed over";

  struct Case {
    std::optional<std::string> kid;
    const RsaTestKey* signer;  // none: no key
    const char* problem;
    bool refetch_may_help;
  };
  const Case cases[] = {
      {"rsa-a", &key_a(), "", false},
      {"rsa-b", &key_b(), "", false},
      {"ec-1", nullptr, "its kty is \"EC\", not \"RSA\"", false},
      {"enc-1", nullptr, "its alg is \"RSA-OAEP\", not \"RS256\"", false},
      {"weak", nullptr, "its modulus has 1024 bits, fewer than 2048", false},
      {"broken", nullptr, "The key \"broken\" of the key set cannot verify RS256 tokens", false},
      {"rsa-c", nullptr, "The key set holds no key \"rsa-c\"", true},
      // Two signing keys and a token that names neither: a guess would verify with the wrong
      // one half of the time, and fetching again cannot tell which was meant.
      {std::nullopt, nullptr, "no \"kid\") and the key set holds 2 RS256 signing keys", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kid.value_or("(no kid)"));
    const auto selection = set.select(c.kid);
    if (c.signer) {
      ASSERT_TRUE(selection.key);
      EXPECT_TRUE(verifies(*selection.key, *c.signer));
    } else {
      EXPECT_FALSE(selection.key);
      EXPECT_THAT(selection.problem, HasSubstr(c.problem));
      EXPECT_EQ(selection.refetch_may_help, c.refetch_may_help);
    }
  }
}

TEST(KeySet, TokenWithoutKidTakesTheOnlySigningKey) {
  // An EC key and an encryption key beside one RSA signing key: that one is meant.
  const auto set = KeySet::from_json(
      jwks({ec_jwk("ec-1"), rsa_jwk(key_c(), "enc-1", "enc"), rsa_jwk(key_b(), "rsa-b")}));
  const auto selection = set.select(std::nullopt);
  ASSERT_TRUE(selection.key);
  EXPECT_TRUE(verifies(*selection.key, key_b()));
  // Members that are absent do not restrict: a bare {kty, n, e} key signs.
  const auto bare = KeySet::from_json(jwks({{{"kty", "RSA"}, {"n", key_a().n}, {"e", key_a().e}}}));
  ASSERT_TRUE(bare.select(std::nullopt).key);
  // A key whose operations exclude verification does not.
  auto wraps = rsa_jwk(key_a(), "a");
  wraps["key_ops"] = {"wrapKey"};
  EXPECT_THAT(KeySet::from_json(jwks({wraps})).select("a").problem,
              HasSubstr("key_ops do not hold \"verify\""));
}

TEST(KeySet, DocumentsThatCannotServe) {
  std::vector<nlohmann::json> too_many(kMaxKeySetEntries + 1, rsa_jwk(key_a(), "a"));
  const struct {
    std::string document;
    const char* message;
  } cases[] = {
      {std::string(kMaxKeySetBytes + 1, ' '), "larger than 65536 bytes"},
      {"<html>Bad gateway</html>", "not JSON"},
      {std::string(utils::kMaxJsonNesting + 1, '[') + std::string(utils::kMaxJsonNesting + 1, ']'),
       "not JSON"},
      {R"({"keys": {}})", "no \"keys\" list"},
      {R"([{"kty": "RSA"}])", "no \"keys\" list"},
      {jwks(too_many).dump(), "holds 33 entries, more than 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      KeySet::parse(c.document);
      ADD_FAILURE() << "accepted";
    } catch (const KeySetError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
  // At the bounds it serves.
  std::vector<nlohmann::json> most(kMaxKeySetEntries, rsa_jwk(key_a(), "a"));
  EXPECT_EQ(KeySet::parse(jwks(most).dump()).usable_keys(), kMaxKeySetEntries);
  EXPECT_EQ(KeySet::parse(R"({"keys": []})").usable_keys(), 0u);
}

TEST(KeySet, HostileKidsAreShownShortAndPrintable) {
  const auto set = KeySet::from_json(jwks({rsa_jwk(key_a(), "a")}));
  const auto problem = set.select("\n[ERROR] forged line" + std::string(10000, 'k')).problem;
  EXPECT_LT(problem.size(), 200u);
  EXPECT_EQ(problem.find('\n'), std::string::npos);
  EXPECT_THAT(problem, HasSubstr("?[ERROR] forged line"));
}

// A provider whose key set documents are given in turn (the last one stays); a document of
// "fail" makes that fetch throw.
struct Provider {
  std::deque<std::string> documents;
  std::atomic<int> fetches = 0;

  std::string fetch() {
    ++fetches;
    const std::string document = documents.size() > 1 ? pop() : documents.front();
    if (document == "fail") throw std::runtime_error("Connection refused");
    return document;
  }
  std::string pop() {
    auto front = documents.front();
    documents.pop_front();
    return front;
  }
};

struct Clock {
  std::chrono::steady_clock::time_point now{};
  void advance(std::chrono::steady_clock::duration by) { now += by; }
};

class JwksCacheTest : public ::testing::Test {
 protected:
  void serve(std::vector<nlohmann::json> documents) {
    for (const auto& document : documents) {
      provider_.documents.push_back(document.is_string() ? document.get<std::string>()
                                                         : document.dump());
    }
  }
  JwksCache& cache() {
    if (!cache_) {
      cache_ = std::make_unique<JwksCache>(JwksOptions{
          .fetch = [this] { return provider_.fetch(); }, .clock = [this] { return clock_.now; }});
    }
    return *cache_;
  }
  int fetches() const { return provider_.fetches; }

  Provider provider_;
  Clock clock_;
  std::unique_ptr<JwksCache> cache_;
};

TEST_F(JwksCacheTest, RotationSeenWhenTheNewKidFirstAppears) {
  serve({jwks({ec_jwk("ec-1"), rsa_jwk(key_a(), "rsa-a")}),
         jwks({ec_jwk("ec-1"), rsa_jwk(key_b(), "rsa-b"), rsa_jwk(key_a(), "rsa-a")})});
  EXPECT_TRUE(verifies(cache().key_for(token(key_a(), "rsa-a")), key_a()));
  EXPECT_TRUE(verifies(cache().key_for(token(key_a(), "rsa-a")), key_a()));
  EXPECT_EQ(fetches(), 1) << "a known key is taken from the cache";

  clock_.advance(std::chrono::minutes(5));  // the provider rotates later
  EXPECT_TRUE(verifies(cache().key_for(token(key_b(), "rsa-b")), key_b()));
  EXPECT_EQ(fetches(), 2);
  // Both keys are now known: tokens signed before and after the rotation verify without fetching.
  EXPECT_TRUE(verifies(cache().key_for(token(key_a(), "rsa-a")), key_a()));
  EXPECT_TRUE(verifies(cache().key_for(token(key_b(), "rsa-b")), key_b()));
  EXPECT_EQ(fetches(), 2);
}

TEST_F(JwksCacheTest, UnknownKidStaysUnknownAndFetchesAtMostOncePerInterval) {
  serve({jwks({ec_jwk("ec-1"), rsa_jwk(key_a(), "rsa-a")})});
  cache().key_for(token(key_a(), "rsa-a"));
  clock_.advance(kMinKeySetRefetchInterval);
  const auto forged = token(key_c(), "made-up");
  EXPECT_THROW(
      {
        try {
          cache().key_for(forged);
        } catch (const UnknownKeyError& error) {
          EXPECT_STREQ(error.what(), "The key set holds no key \"made-up\"");
          throw;
        }
      },
      UnknownKeyError);
  EXPECT_EQ(fetches(), 2) << "one fetch again for the unknown kid";
  // A flood of such tokens within the interval fetches nothing more, and is refused at once.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_THROW(cache().key_for(token(key_c(), "made-up-" + std::to_string(i % 7))),
                 UnknownKeyError);
  }
  EXPECT_EQ(fetches(), 2);
  clock_.advance(kMinKeySetRefetchInterval - std::chrono::milliseconds(1));
  EXPECT_THROW(cache().key_for(forged), UnknownKeyError);
  EXPECT_EQ(fetches(), 2);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_THROW(cache().key_for(forged), UnknownKeyError);
  EXPECT_EQ(fetches(), 3);
  // A token naming a key that the set holds but cannot use (the EC key) never fetches.
  clock_.advance(kMinKeySetRefetchInterval);
  EXPECT_THROW(cache().key_for(token(key_c(), "ec-1")), UnknownKeyError);
  EXPECT_EQ(fetches(), 3);
}

TEST_F(JwksCacheTest, NewKidRightAfterAFetchWaitsForTheInterval) {
  serve({jwks({rsa_jwk(key_a(), "rsa-a")}), jwks({rsa_jwk(key_b(), "rsa-b")})});
  cache().key_for(token(key_a(), "rsa-a"));
  EXPECT_THROW(cache().key_for(token(key_b(), "rsa-b")), UnknownKeyError);
  EXPECT_EQ(fetches(), 1);
  clock_.advance(kMinKeySetRefetchInterval);
  EXPECT_TRUE(verifies(cache().key_for(token(key_b(), "rsa-b")), key_b()));
  EXPECT_EQ(fetches(), 2);
}

TEST_F(JwksCacheTest, TokensRefusedBeforeAnyFetch) {
  serve({jwks({rsa_jwk(key_a(), "rsa-a")})});
  const std::string hs256 = jwt_encode({{"sub", "x"}}, JwtAlgorithm::HS256, "secret", "rsa-a");
  const std::string none = utils::base64url_encode_unpadded(R"({"alg":"none","kid":"rsa-a"})") +
                           "." + utils::base64url_encode_unpadded("{}") + ".";
  const std::string kid_number = utils::base64url_encode_unpadded(R"({"alg":"RS256","kid":7})") +
                                 "." + utils::base64url_encode_unpadded("{}") + ".c2ln";
  EXPECT_THROW(cache().key_for(hs256), InvalidAlgorithmError);
  EXPECT_THROW(cache().key_for(none), InvalidAlgorithmError);
  EXPECT_THROW(cache().key_for("not a token"), JwtDecodeError);
  EXPECT_THROW(cache().key_for(kid_number), JwtDecodeError);
  EXPECT_EQ(fetches(), 0);
}

TEST_F(JwksCacheTest, TokenWithoutKid) {
  // One signing key (the EC key does not count): that key, and no fetch again.
  serve({jwks({ec_jwk("ec-1"), rsa_jwk(key_a(), "rsa-a")}),
         jwks({rsa_jwk(key_a(), "rsa-a"), rsa_jwk(key_b(), "rsa-b")})});
  EXPECT_TRUE(verifies(cache().key_for(token(key_a(), std::nullopt)), key_a()));
  EXPECT_EQ(cache().first_key(), cache().key_for(token(key_a(), std::nullopt)));
  // After the rotation the set holds two: refused, without fetching in the hope of fewer.
  clock_.advance(kMinKeySetRefetchInterval);
  cache().key_for(token(key_b(), "rsa-b"));
  ASSERT_EQ(fetches(), 2);
  clock_.advance(kMinKeySetRefetchInterval);
  EXPECT_THROW(cache().key_for(token(key_a(), std::nullopt)), UnknownKeyError);
  EXPECT_EQ(fetches(), 2);
}

TEST_F(JwksCacheTest, FailedFetches) {
  // The first fetch failing caches nothing: the error passes on and the next use asks again.
  serve({"fail", "fail", jwks({rsa_jwk(key_a(), "rsa-a")}), "fail",
         jwks({rsa_jwk(key_b(), "rsa-b")})});
  EXPECT_THROW(cache().key_for(token(key_a(), "rsa-a")), std::runtime_error);
  EXPECT_THROW(cache().first_key(), std::runtime_error);
  EXPECT_TRUE(verifies(cache().key_for(token(key_a(), "rsa-a")), key_a()));
  EXPECT_EQ(fetches(), 3);
  // A failed fetch again keeps the cached set, and counts for the interval.
  clock_.advance(kMinKeySetRefetchInterval);
  testing::LogCapture log;
  EXPECT_THROW(cache().key_for(token(key_b(), "rsa-b")), UnknownKeyError);
  EXPECT_THAT(log.text(), HasSubstr("[vorlan.iam.auth.authenticator] [warning] Failed to fetch the "
                                    "key set again; the cached one still serves"));
  EXPECT_THAT(log.text(), HasSubstr("Connection refused"));
  EXPECT_TRUE(verifies(cache().key_for(token(key_a(), "rsa-a")), key_a()));
  EXPECT_THROW(cache().key_for(token(key_b(), "rsa-b")), UnknownKeyError);
  EXPECT_EQ(fetches(), 4);
  clock_.advance(kMinKeySetRefetchInterval);
  EXPECT_TRUE(verifies(cache().key_for(token(key_b(), "rsa-b")), key_b()));
  EXPECT_EQ(fetches(), 5);
  // A document that cannot serve is a failed fetch too.
  serve({"{\"keys\": 1}"});
  provider_.pop();
  clock_.advance(kMaxKeySetAge + std::chrono::seconds(1));
  EXPECT_TRUE(verifies(cache().key_for(token(key_b(), "rsa-b")), key_b()));
  EXPECT_EQ(fetches(), 6);
}

TEST_F(JwksCacheTest, AKeyWithdrawnAtTheProviderStopsVerifyingWithinADay) {
  serve({jwks({rsa_jwk(key_a(), "rsa-a"), rsa_jwk(key_b(), "rsa-b")}),
         jwks({rsa_jwk(key_b(), "rsa-b")})});
  cache().key_for(token(key_a(), "rsa-a"));
  clock_.advance(kMaxKeySetAge);
  cache().key_for(token(key_a(), "rsa-a"));
  EXPECT_EQ(fetches(), 1);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_THROW(cache().key_for(token(key_a(), "rsa-a")), UnknownKeyError);
  EXPECT_TRUE(verifies(cache().key_for(token(key_b(), "rsa-b")), key_b()));
  EXPECT_EQ(fetches(), 2);
}

TEST_F(JwksCacheTest, SetsWithoutAnRs256SigningKeyAreNotCached) {
  // The first entry of a provider's set is an EC key: the first RS256 key is the one to use.
  const auto ec_only = jwks({ec_jwk("ec-1"), rsa_jwk(key_c(), "enc-1", "enc")});
  serve({ec_only, R"({"keys": []})", jwks({ec_jwk("ec-1"), rsa_jwk(key_b(), "rsa-b")}), ec_only});
  for (const char* attempt : {"EC and encryption keys only", "no key"}) {
    SCOPED_TRACE(attempt);
    try {
      cache().first_key();
      ADD_FAILURE() << "a key from a set without an RS256 signing key";
    } catch (const KeySetError& error) {
      EXPECT_STREQ(error.what(), "The key set holds no RS256 signing key");
    }
  }
  EXPECT_TRUE(verifies(cache().first_key(), key_b()));
  EXPECT_EQ(fetches(), 3) << "nothing was cached until a usable set came";
  // Such a set fetched later is a failed fetch: the cached set still serves.
  clock_.advance(kMaxKeySetAge + std::chrono::seconds(1));
  EXPECT_TRUE(verifies(cache().key_for(token(key_b(), std::nullopt)), key_b()));
  EXPECT_EQ(fetches(), 4);
}

TEST_F(JwksCacheTest, ThreadsAskingForANewKidShareOneFetch) {
  serve({jwks({rsa_jwk(key_a(), "rsa-a")}),
         jwks({rsa_jwk(key_b(), "rsa-b"), rsa_jwk(key_a(), "rsa-a")})});
  cache().key_for(token(key_a(), "rsa-a"));
  clock_.advance(kMinKeySetRefetchInterval);
  const auto rotated = token(key_b(), "rsa-b");
  std::atomic<int> verified = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (verifies(cache().key_for(rotated), key_b())) ++verified;
      });
    }
  }
  EXPECT_EQ(verified, 8);
  EXPECT_EQ(fetches(), 2);
}

}  // namespace
}  // namespace iam::auth
