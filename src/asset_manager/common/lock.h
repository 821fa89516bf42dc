// Lock: one user's editing lock on one asset, as the service saw it when the record was made. A
// plain value.
#pragma once

#include <string>
#include <tuple>

#include "utils/record.h"
#include "utils/utc_datetime.h"

namespace asset_manager {

struct LockSchema;

struct Lock : utils::record::SerializableObject {
  using Schema = LockSchema;

  std::string asset_name;
  std::string user;  // the holder
  utils::UtcDateTime created;
  utils::UtcDateTime last_accessed;
  utils::UtcDateTime expires;  // after it any user may unlock the asset

  Lock() = default;
  Lock(std::string asset_name_, std::string user_, utils::UtcDateTime created_,
       utils::UtcDateTime last_accessed_, utils::UtcDateTime expires_);

  // `expires` is not registered: two locks that differ only there are equal.
  auto registered() const { return std::tie(asset_name, user, created, last_accessed); }

  // True once the current UTC time is later than `expires`.
  bool has_expired() const;
  // "Lock<asset=name, user=holder>"
  std::string text() const;
};

struct LockSchema : utils::record::CustomSchema<Lock> {
  LockSchema();
};

}  // namespace asset_manager
