// The exception family of the asset manager client, rooted in AssetManagerException, and the
// table from the service's problem types to its classes. Immutable; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace asset_manager {

class AssetManagerException : public std::runtime_error {
 public:
  explicit AssetManagerException(const std::string& message) : std::runtime_error(message) {}
};

// Every member adds nothing to the base but its kind. Declaration order is part of the contract.
#define NUV_ASSET_MANAGER_EXCEPTION(Name)                                         \
  class Name : public AssetManagerException {                                     \
   public:                                                                        \
    explicit Name(const std::string& message) : AssetManagerException(message) {} \
  }

NUV_ASSET_MANAGER_EXCEPTION(ConnectionException);
NUV_ASSET_MANAGER_EXCEPTION(TimeoutException);
NUV_ASSET_MANAGER_EXCEPTION(AssetAlreadyExistsException);
NUV_ASSET_MANAGER_EXCEPTION(AssetDoesNotExistException);
NUV_ASSET_MANAGER_EXCEPTION(AuthorizationException);
NUV_ASSET_MANAGER_EXCEPTION(AssetLockedException);
NUV_ASSET_MANAGER_EXCEPTION(AssetLockDoesNotExistException);
NUV_ASSET_MANAGER_EXCEPTION(AssetLockRequiredException);
NUV_ASSET_MANAGER_EXCEPTION(VersionDoesNotExistException);
NUV_ASSET_MANAGER_EXCEPTION(VersionAlreadyExistsException);
NUV_ASSET_MANAGER_EXCEPTION(VersionIsNotLatestException);
NUV_ASSET_MANAGER_EXCEPTION(AssetDependencyDoesNotExistException);
NUV_ASSET_MANAGER_EXCEPTION(VersionDependencyDoesNotExistException);
NUV_ASSET_MANAGER_EXCEPTION(IllegalTarException);
NUV_ASSET_MANAGER_EXCEPTION(IllegalDependencyException);
NUV_ASSET_MANAGER_EXCEPTION(AdminRequiredException);
NUV_ASSET_MANAGER_EXCEPTION(AssetArchivedException);
NUV_ASSET_MANAGER_EXCEPTION(AssetTypeDoesNotExistException);
NUV_ASSET_MANAGER_EXCEPTION(IllegalAssetNameException);
NUV_ASSET_MANAGER_EXCEPTION(InvalidUUIDException);
NUV_ASSET_MANAGER_EXCEPTION(AssetHasDependantsException);
// Local states of an asset folder (no problem type of the service names them):
// another process holds the folder's writer lock,
NUV_ASSET_MANAGER_EXCEPTION(AssetFolderBusyException);
// the folder holds a download that did not finish, so its files are not one version's.
NUV_ASSET_MANAGER_EXCEPTION(UnfinishedDownloadException);

#undef NUV_ASSET_MANAGER_EXCEPTION

// Throws the family member of one problem type with the given message, with the exception
// being handled (if any) nested in it as the cause.
using ExceptionThrower = std::function<void(const std::string& message)>;

// Problem type to the class that it names: the eighteen types that have a class of their own.
// Types not in the table mean the base AssetManagerException.
const std::map<std::string_view, ExceptionThrower>& ERROR_TO_EXCEPTION_MAP();

}  // namespace asset_manager
