#include "iam/auth/jwks.h"

#include <openssl/evp.h>

#include "utils/json_parse.h"
#include "utils/log.h"
#include "utils/text.h"

namespace iam::auth {
namespace {

// Key ids and member values come from the provider or from a token's header: shown cut short
// and printable only, so that an error text cannot carry a megabyte or a forged log line.
constexpr std::size_t kMaxShownValue = 64;

std::string shown_text(std::string_view text) {
  return "\"" + utils::text::printable_cut(text, kMaxShownValue) + "\"";
}

std::string shown_value(const nlohmann::json& value) {
  return value.is_string() ? shown_text(value.get<std::string>()) : shown_text(value.dump());
}

// Why the entry cannot verify RS256 tokens; empty when it can (as far as its members tell).
std::string unusable_reason(const nlohmann::json& entry) {
  if (!entry.is_object()) return "the entry is no JSON object";
  const auto member = [&](const char* name) -> const nlohmann::json* {
    const auto it = entry.find(name);
    return it == entry.end() ? nullptr : &*it;
  };
  const auto* kty = member("kty");
  if (kty == nullptr || *kty != "RSA") {
    return "its kty is " + (kty ? shown_value(*kty) : std::string("missing")) + ", not \"RSA\"";
  }
  if (const auto* alg = member("alg"); alg != nullptr && *alg != "RS256") {
    return "its alg is " + shown_value(*alg) + ", not \"RS256\"";
  }
  if (const auto* use = member("use"); use != nullptr && *use != "sig") {
    return "its use is " + shown_value(*use) + ", not \"sig\"";
  }
  if (const auto* ops = member("key_ops"); ops != nullptr) {
    bool verify = false;
    if (ops->is_array()) {
      for (const auto& op : *ops) verify = verify || op == "verify";
    }
    if (!verify) return "its key_ops do not hold \"verify\"";
  }
  return "";
}

}  // namespace

KeySet KeySet::parse(std::string_view document) {
  if (document.size() > kMaxKeySetBytes) {
    throw KeySetError("The key set is larger than " + std::to_string(kMaxKeySetBytes) + " bytes");
  }
  nlohmann::json json;
  try {
    json = utils::parse_json(document);
  } catch (const std::exception&) {
    // Not JSON, or nested too deeply for a key set.
    throw KeySetError("The key set is not JSON");
  }
  return from_json(json);
}

KeySet KeySet::from_json(const nlohmann::json& document) {
  if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array()) {
    throw KeySetError("The key set has no \"keys\" list");
  }
  const auto& keys = document["keys"];
  if (keys.size() > kMaxKeySetEntries) {
    throw KeySetError("The key set holds " + std::to_string(keys.size()) + " entries, more than " +
                      std::to_string(kMaxKeySetEntries));
  }
  KeySet set;
  for (const auto& item : keys) {
    Entry entry;
    if (item.is_object() && item.contains("kid") && item["kid"].is_string()) {
      entry.kid = item["kid"].get<std::string>();
    }
    entry.unusable = unusable_reason(item);
    if (entry.unusable.empty()) {
      try {
        RsaPublicKey key = parse_rsa_key(item);
        const int bits = EVP_PKEY_get_bits(key.get());
        if (bits < kMinRsaKeyBits) {
          entry.unusable = "its modulus has " + std::to_string(bits) + " bits, fewer than " +
                           std::to_string(kMinRsaKeyBits);
        } else {
          entry.key = std::move(key);
        }
      } catch (const InvalidKeyError& error) {
        entry.unusable = error.what();
      }
    }
    set.entries_.push_back(std::move(entry));
  }
  return set;
}

KeySet::Selection KeySet::select(const std::optional<std::string>& kid) const {
  if (kid) {
    const Entry* unusable = nullptr;
    for (const auto& entry : entries_) {
      if (entry.kid != kid) continue;
      if (entry.key) return {.key = entry.key};
      if (unusable == nullptr) unusable = &entry;
    }
    if (unusable != nullptr) {
      return {.problem = "The key " + shown_text(*kid) +
                         " of the key set cannot verify RS256 tokens: " + unusable->unusable};
    }
    return {.problem = "The key set holds no key " + shown_text(*kid), .refetch_may_help = true};
  }
  const auto usable = usable_keys();
  if (usable == 1) return {.key = first_key()};
  if (usable == 0) {
    return {.problem = "The key set holds no RS256 signing key", .refetch_may_help = true};
  }
  return {.problem = "The token names no key (its header has no \"kid\") and the key set holds " +
                     std::to_string(usable) + " RS256 signing keys"};
}

std::optional<RsaPublicKey> KeySet::first_key() const {
  for (const auto& entry : entries_) {
    if (entry.key) return entry.key;
  }
  return std::nullopt;
}

std::size_t KeySet::usable_keys() const {
  std::size_t count = 0;
  for (const auto& entry : entries_) count += entry.key ? 1 : 0;
  return count;
}

JwksCache::JwksCache(JwksOptions options)
    : fetch_(std::move(options.fetch)),
      clock_(options.clock ? std::move(options.clock)
                           : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

std::size_t JwksCache::fetches() const {
  platform::MutexLock guard(mutex_);
  return fetches_;
}

JwksCache::Cached JwksCache::cached() const {
  platform::MutexLock guard(mutex_);
  return {.set = set_, .stale = set_ && now() - fetched_at_ > kMaxKeySetAge};
}

std::shared_ptr<const KeySet> JwksCache::current() {
  const auto [set, stale] = cached();
  return set && !stale ? set : refresh(set);
}

std::shared_ptr<const KeySet> JwksCache::refresh(const std::shared_ptr<const KeySet>& seen) {
  platform::MutexLock fetching(fetch_mutex_);
  {
    platform::MutexLock guard(mutex_);
    if (set_ != seen) return set_;  // fetched by another thread while this one waited
    const auto at = now();
    if (seen && last_attempt_ && at - *last_attempt_ < kMinKeySetRefetchInterval) return seen;
    last_attempt_ = at;
    ++fetches_;
  }
  try {
    auto fresh = std::make_shared<const KeySet>(KeySet::parse(fetch_()));
    // Cached, it would only turn every later token away until the interval has passed.
    if (fresh->usable_keys() == 0) throw KeySetError("The key set holds no RS256 signing key");
    platform::MutexLock guard(mutex_);
    set_ = fresh;
    fetched_at_ = now();
    return fresh;
  } catch (const std::exception& error) {
    if (!seen) throw;
    // The authenticator's logger: the verification key is its business.
    SPDLOG_LOGGER_WARN(utils::log::get("vorlan.iam.auth.authenticator"), "{}\n{}",
                       "Failed to fetch the key set again; the cached one still serves",
                       utils::log::error_details(error));
    return seen;
  }
}

KeySet::Selection JwksCache::select(const std::optional<std::string>& kid) {
  const auto set = current();
  auto selection = set->select(kid);
  if (selection.key || !selection.refetch_may_help) return selection;
  const auto again = refresh(set);
  return again == set ? selection : again->select(kid);
}

RsaPublicKey JwksCache::key_for(std::string_view token) {
  const auto header = jwt_unverified_header(token);
  const auto alg = header.find("alg");
  if (alg == header.end() || *alg != to_string(JwtAlgorithm::RS256)) {
    throw InvalidAlgorithmError("The specified alg value is not allowed");
  }
  std::optional<std::string> kid;
  if (const auto it = header.find("kid"); it != header.end()) {
    if (!it->is_string()) throw JwtDecodeError("Invalid \"kid\" header parameter: must be a text");
    kid = it->get<std::string>();
  }
  auto selection = select(kid);
  if (!selection.key) throw UnknownKeyError(selection.problem);
  return *selection.key;
}

RsaPublicKey JwksCache::first_key() {
  // A cached set always holds a usable key (refresh keeps no other).
  return *current()->first_key();
}

}  // namespace iam::auth
