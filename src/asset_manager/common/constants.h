// Constants shared by the asset manager client and the Versioned Asset Manager service: the
// client's logger name, identifier pattern, well-known version names, problem types of the
// service's error bodies and the service-side limits. Immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace asset_manager {

// Logger name of the asset manager client (facade, progress report, error translation).
inline constexpr std::string_view SERVICE_NAME = "versioned-asset-manager";

// A version-4-style UUID in lower-case hexadecimal; upper-case digits do not match.
inline constexpr std::string_view UUID_REGEX =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

// Saving creates or updates this version; publishing renames it.
inline constexpr std::string_view UNPUBLISHED_VERSION_NAME = "__UNPUBLISHED__";
// Name of a new asset's first version when the caller names none.
inline constexpr std::string_view DEFAULT_FIRST_VERSION_NAME = "version-1";

// Problem types ("type" of the service's error bodies).
inline constexpr std::string_view ERROR_ASSET_ALREADY_EXISTS = "error/asset/already_exists";
inline constexpr std::string_view ERROR_ASSET_NOT_FOUND = "error/asset/not_found";
inline constexpr std::string_view ERROR_AUTHORIZATION = "error/authorization";
inline constexpr std::string_view ERROR_ASSET_LOCKED = "error/asset/locked";
inline constexpr std::string_view ERROR_LOCK_NOT_FOUND = "error/lock/not_found";
inline constexpr std::string_view ERROR_ASSET_LOCK_REQUIRED = "error/asset/lock_required";
inline constexpr std::string_view ERROR_VERSION_NOT_FOUND = "error/version/not_found";
inline constexpr std::string_view ERROR_VERSION_ALREADY_EXISTS = "error/version/already_exists";
inline constexpr std::string_view ERROR_VERSION_NOT_LATEST = "error/version/not_latest";
inline constexpr std::string_view ERROR_ASSET_DEPENDENCY_NOT_FOUND =
    "error/asset_dependency/not_found";
inline constexpr std::string_view ERROR_VERSION_DEPENDENCY_NOT_FOUND =
    "error/version_dependency/not_found";
inline constexpr std::string_view ERROR_ILLEGAL_TAR = "error/illegal_tar";
inline constexpr std::string_view ERROR_ILLEGAL_DEPENDENCY = "error/illegal_dependency";
inline constexpr std::string_view ERROR_ADMIN_REQUIRED = "error/admin_required";
inline constexpr std::string_view ERROR_ASSET_ARCHIVED = "error/asset/archived";
inline constexpr std::string_view ERROR_ASSET_TYPE_NOT_FOUND = "error/asset_type/not_found";
inline constexpr std::string_view ERROR_INVALID_UUID = "error/invalid_uuid";
inline constexpr std::string_view ERROR_ASSET_HAS_DEPENDANTS = "error/asset/has_dependants";

// Problem types of the service's git-repository features; the client has no exception kind of
// its own for them.
inline constexpr std::string_view ERROR_GIT_REF_NOT_FOUND = "error/ref/not_found";
inline constexpr std::string_view ERROR_GIT_REPO_CONNECTION_FAILED =
    "error/repository/connection_failed";
inline constexpr std::string_view ERROR_EMPTY_REPOSITORY = "error/empty/repository";
inline constexpr std::string_view ERROR_GIT_REPO_MISSING_PASSWORD =
    "error/repository/password_not_found";
inline constexpr std::string_view ERROR_GIT_REPO_NOT_FOUND = "error/repository/not_found";
inline constexpr std::string_view ERROR_GIT_REPO_ALREADY_EXISTS = "error/repository/already_exists";
inline constexpr std::string_view ERROR_SUITE_ALREADY_EXISTS = "error/suite/already_exists";
inline constexpr std::string_view ERROR_SUITE_NOT_FOUND = "error/suite/not_found";

// Limits that only the service checks; kept here so both sides share one definition.
inline constexpr std::int64_t DB_MAX_INT = 2147483647;  // 2^31 - 1, the largest stored integer
inline constexpr std::size_t GIT_REPO_NAME_MIN_LENGTH = 1;
inline constexpr std::size_t GIT_REPO_NAME_MAX_LENGTH = 255;
inline constexpr std::size_t GIT_REPO_URL_MAX_LENGTH = 2083;
inline constexpr std::size_t GIT_REPO_USERNAME_MAX_LENGTH = 2048;
inline constexpr std::size_t GIT_REPO_PASSWORD_MAX_LENGTH = 2048;
inline constexpr std::size_t GIT_REF_MIN_LENGTH = 1;
inline constexpr std::size_t GIT_REF_MAX_LENGTH = 2048;
inline constexpr std::size_t GIT_SUITE_RELATIVE_PATH_MIN_LENGTH = 1;
inline constexpr std::size_t GIT_SUITE_RELATIVE_PATH_MAX_LENGTH = 255;
inline constexpr std::size_t GIT_SUITE_NAME_MIN_LENGTH = 1;
inline constexpr std::size_t GIT_SUITE_NAME_MAX_LENGTH = 255;
inline constexpr std::size_t GIT_REPO_LIST_MIN_ENTRIES = 0;
inline constexpr std::size_t GIT_REPO_LIST_MAX_ENTRIES = 1000;

// The service's git secret key, from GIT_SECRET_KEY of `env`; there is no built-in value.
std::optional<std::string> SECRET_KEY(const platform::Environment& env);
// The service's git working folder, from GIT_DIRECTORY of `env`, else "./opt/apt-root/git".
std::string GIT_DIRECTORY(const platform::Environment& env);

}  // namespace asset_manager
