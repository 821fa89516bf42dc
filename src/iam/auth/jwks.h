// The identity provider's JSON Web Key Set (RFC 7517) as the verifier of RS256 tokens uses it:
// the key is chosen by the token's "kid" among the set's RS256 signing keys, and the set is
// fetched again when a token names a key it lacks, so a provider that lists an EC key first or
// rotates its keys keeps verifying.
//
// Thread-safety: KeySet is immutable. JwksCache is safe from any thread: lookups in the cached
// set take a short lock; one fetch runs at a time, outside that lock, so verifications with
// known keys go on while a fetch waits for the provider.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iam/auth/jwt.h"
#include "platform/thread_annotations.h"

namespace iam::auth {

// A key set document's bounds. Real sets are a few KiB (Keycloak: about 2 KiB a key with its
// x5c certificate; the big public providers publish under a dozen keys), so anything near these
// is broken or hostile, and each entry costs a parse.
inline constexpr std::size_t kMaxKeySetBytes = 64 * 1024;
inline constexpr std::size_t kMaxKeySetEntries = 32;
// A token's "kid" unknown to the cached set makes one fetch, but never sooner than this after
// the previous fetch: a flood of tokens with made-up key ids costs the provider one request per
// interval, not one per token. Keycloak's own adapters wait the same 10 s between key set
// requests ("min-time-between-jwks-requests").
inline constexpr auto kMinKeySetRefetchInterval = std::chrono::seconds(10);
// A set older than this is fetched again at its next use, so a key the provider withdrew stops
// verifying within a day (Keycloak's adapters: "public-key-cache-ttl", one day).
inline constexpr auto kMaxKeySetAge = std::chrono::hours(24);
// RFC 7518 section 3.3: RS256 keys of 2048 bits or more MUST be used.
inline constexpr int kMinRsaKeyBits = 2048;

// A key set document that cannot serve: too large, not JSON, no "keys" list, too many entries.
class KeySetError : public InvalidKeyError {
 public:
  using InvalidKeyError::InvalidKeyError;
};
// No key of the set verifies the token: its "kid" is unknown (also after fetching the set again)
// or names an entry that is no RS256 signing key, or the token names no key and the set holds
// several.
class UnknownKeyError : public InvalidKeyError {
 public:
  using InvalidKeyError::InvalidKeyError;
};

// One key set document, parsed once. An entry verifies RS256 tokens when its "kty" is "RSA",
// its "alg" (when present) is "RS256", its "use" (when present) is "sig", its "key_ops" (when
// present) hold "verify", and its modulus has at least kMinRsaKeyBits bits. Other entries (EC and
// encryption keys, for example) are kept only by kid, with the reason, for the error text.
class KeySet {
 public:
  // From the document text. Throws KeySetError.
  static KeySet parse(std::string_view document);
  static KeySet from_json(const nlohmann::json& document);

  // The key for a token whose header names `kid` (none: the header has no "kid").
  //   - kid given: the first usable entry with that kid;
  //   - no kid: the only usable entry; with several the choice would be a guess, so none.
  struct Selection {
    std::optional<RsaPublicKey> key{};
    std::string problem{};          // why there is no key
    bool refetch_may_help = false;  // true when the set lacks the key (not: holds it unusable)
  };
  Selection select(const std::optional<std::string>& kid) const;
  // The first usable entry's key, whatever its kid; none when there is none.
  std::optional<RsaPublicKey> first_key() const;
  std::size_t usable_keys() const;

 private:
  struct Entry {
    std::optional<std::string> kid;
    std::optional<RsaPublicKey> key;  // none: the entry cannot verify RS256 tokens
    std::string unusable;             // why, when key is none
  };
  std::vector<Entry> entries_;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct JwksOptions {
  // Fetches the key set document (the answer's body text). Throws on failure; the error passes
  // to the caller of the lookup that needed it. Called on the looking-up thread, one at a time.
  std::function<std::string()> fetch;
  SteadyClock clock{};  // the steady clock when empty
};

// The cached key set of one provider. Fetched at first use; fetched again, at most once per
// kMinKeySetRefetchInterval, when a token names a key the set lacks or the set is older than
// kMaxKeySetAge. A fetch fails when it throws or its document cannot serve (KeySetError, also
// for a set without any RS256 signing key). A failed first fetch caches nothing (the next use
// asks again); a failed fetch later keeps the set that was cached (a stale set then still serves:
// a provider that is briefly away must not stop the verification of the tokens it signed).
class JwksCache {
 public:
  explicit JwksCache(JwksOptions options);
  JwksCache(const JwksCache&) = delete;
  JwksCache& operator=(const JwksCache&) = delete;

  // The key that verifies `token`, chosen by its header. The header's "alg" must be RS256
  // (InvalidAlgorithmError otherwise, before any fetch); a malformed token is a JwtDecodeError.
  // Throws UnknownKeyError, KeySetError and the fetch's errors. The signature is not checked
  // here: the caller verifies with the key.
  RsaPublicKey key_for(std::string_view token);
  // The set's first RS256 signing key, whatever its kid (fetched when nothing is cached), for
  // callers that have no token. Throws KeySetError and the fetch's errors.
  RsaPublicKey first_key();
  // Fetches made so far, failed ones included (for diagnostics and tests).
  std::size_t fetches() const EXCLUDES(mutex_);

 private:
  struct Cached {
    std::shared_ptr<const KeySet> set;  // none before the first successful fetch
    bool stale = false;
  };
  Cached cached() const EXCLUDES(mutex_);
  // The set to look in: fetched first when nothing is cached or the cached set is stale.
  std::shared_ptr<const KeySet> current();
  // Fetches unless another thread fetched since `seen` was read or (with a set cached) the last
  // fetch is less than kMinKeySetRefetchInterval ago; the set to look in afterwards, never none.
  // Without a cached set a failed fetch throws; with one, it is logged and the cached set
  // returned.
  std::shared_ptr<const KeySet> refresh(const std::shared_ptr<const KeySet>& seen)
      EXCLUDES(fetch_mutex_, mutex_);
  KeySet::Selection select(const std::optional<std::string>& kid);
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  const std::function<std::string()> fetch_;
  const SteadyClock clock_;

  platform::Mutex fetch_mutex_;  // held across one fetch: fetches never overlap

  mutable platform::Mutex mutex_;  // taken after fetch_mutex_ when both are held
  std::shared_ptr<const KeySet> set_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point fetched_at_ GUARDED_BY(mutex_) = {};  // when set_ arrived
  // The last fetch, any outcome.
  std::optional<std::chrono::steady_clock::time_point> last_attempt_ GUARDED_BY(mutex_);
  std::size_t fetches_ GUARDED_BY(mutex_) = 0;
};

}  // namespace iam::auth
