#include "asset_manager/client/exceptions.h"

#include <exception>

#include "asset_manager/common/constants.h"

namespace asset_manager {
namespace {

template <typename Exception>
ExceptionThrower thrower() {
  // Called inside a handler: the exception being handled becomes the cause.
  return [](const std::string& message) { std::throw_with_nested(Exception(message)); };
}

}  // namespace

const std::map<std::string_view, ExceptionThrower>& ERROR_TO_EXCEPTION_MAP() {
  static const std::map<std::string_view, ExceptionThrower> table = {
      {ERROR_ASSET_ALREADY_EXISTS, thrower<AssetAlreadyExistsException>()},
      {ERROR_ASSET_NOT_FOUND, thrower<AssetDoesNotExistException>()},
      {ERROR_AUTHORIZATION, thrower<AuthorizationException>()},
      {ERROR_ASSET_LOCKED, thrower<AssetLockedException>()},
      {ERROR_LOCK_NOT_FOUND, thrower<AssetLockDoesNotExistException>()},
      {ERROR_ASSET_LOCK_REQUIRED, thrower<AssetLockRequiredException>()},
      {ERROR_VERSION_NOT_FOUND, thrower<VersionDoesNotExistException>()},
      {ERROR_VERSION_ALREADY_EXISTS, thrower<VersionAlreadyExistsException>()},
      {ERROR_VERSION_NOT_LATEST, thrower<VersionIsNotLatestException>()},
      {ERROR_ASSET_DEPENDENCY_NOT_FOUND, thrower<AssetDependencyDoesNotExistException>()},
      {ERROR_VERSION_DEPENDENCY_NOT_FOUND, thrower<VersionDependencyDoesNotExistException>()},
      {ERROR_ILLEGAL_TAR, thrower<IllegalTarException>()},
      {ERROR_ILLEGAL_DEPENDENCY, thrower<IllegalDependencyException>()},
      {ERROR_ADMIN_REQUIRED, thrower<AdminRequiredException>()},
      {ERROR_ASSET_ARCHIVED, thrower<AssetArchivedException>()},
      {ERROR_ASSET_TYPE_NOT_FOUND, thrower<AssetTypeDoesNotExistException>()},
      {ERROR_INVALID_UUID, thrower<InvalidUUIDException>()},
      {ERROR_ASSET_HAS_DEPENDANTS, thrower<AssetHasDependantsException>()},
  };
  return table;
}

}  // namespace asset_manager
