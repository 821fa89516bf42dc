#include "asset_manager/common/lock.h"

namespace asset_manager {

using namespace utils::record;

Lock::Lock(std::string asset_name_, std::string user_, utils::UtcDateTime created_,
           utils::UtcDateTime last_accessed_, utils::UtcDateTime expires_)
    : asset_name(std::move(asset_name_)),
      user(std::move(user_)),
      created(created_),
      last_accessed(last_accessed_),
      expires(expires_) {}

bool Lock::has_expired() const { return utils::UtcDateTime::now() > expires; }

std::string Lock::text() const { return "Lock<asset=" + asset_name + ", user=" + user + ">"; }

LockSchema::LockSchema()
    : CustomSchema({field("asset_name", &Lock::asset_name, text()).required(),
                    field("user", &Lock::user, text()).required(),
                    field("created", &Lock::created, utc_datetime()).required(),
                    field("last_accessed", &Lock::last_accessed, utc_datetime()).required(),
                    field("expires", &Lock::expires, utc_datetime()).required()}) {}

}  // namespace asset_manager
