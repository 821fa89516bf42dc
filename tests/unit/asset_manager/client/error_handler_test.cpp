#include "asset_manager/client/error_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <sstream>

#include "asset_manager/client/exceptions.h"
#include "asset_manager/common/constants.h"
#include "utils/log.h"

namespace asset_manager {
namespace {

using ::testing::HasSubstr;

template <class... E>
bool is_any(const AssetManagerException& e) {
  return (... || (dynamic_cast<const E*>(&e) != nullptr));
}

// True when the exception is of no more specific class than the base of the family.
bool base_only(const AssetManagerException& e) {
  return !is_any<ConnectionException, TimeoutException, AssetAlreadyExistsException,
                 AssetDoesNotExistException, AuthorizationException, AssetLockedException,
                 AssetLockDoesNotExistException, AssetLockRequiredException,
                 VersionDoesNotExistException, VersionAlreadyExistsException,
                 VersionIsNotLatestException, AssetDependencyDoesNotExistException,
                 VersionDependencyDoesNotExistException, IllegalTarException,
                 IllegalDependencyException, AdminRequiredException, AssetArchivedException,
                 AssetTypeDoesNotExistException, IllegalAssetNameException, InvalidUUIDException,
                 AssetHasDependantsException>(e);
}

struct Outcome {
  bool base_only = false;
  std::string message;
  bool has_cause = false;
};

Outcome translate(long status, const std::string& body) {
  const utils::http::StatusError error(status, "Reason", {}, body, "https://vam/x");
  try {
    translate_exception(error);
  } catch (const AssetManagerException& e) {
    Outcome out{base_only(e), e.what(), false};
    try {
      std::rethrow_if_nested(e);
    } catch (const utils::http::StatusError& cause) {
      out.has_cause = cause.status() == status && cause.body() == body;
    }
    return out;
  }
  return {};
}

// The dynamic type of a nested-wrapped exception is not the class itself: test by catching.
template <class E>
bool is_kind(long status, const std::string& body) {
  const utils::http::StatusError error(status, "Reason", {}, body, "https://vam/x");
  try {
    translate_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string problem(const std::string& type, const std::string& detail) {
  return R"({"type": ")" + type + R"(", "title": "t", "detail": ")" + detail +
         R"(", "status": 404, "instance": "/x"})";
}

TEST(ErrorTranslation, ProblemTypesChooseTheClass) {
  const struct {
    std::string_view type;
    std::function<bool(long, const std::string&)> is;
  } table[] = {
      {ERROR_ASSET_ALREADY_EXISTS, is_kind<AssetAlreadyExistsException>},
      {ERROR_ASSET_NOT_FOUND, is_kind<AssetDoesNotExistException>},
      {ERROR_AUTHORIZATION, is_kind<AuthorizationException>},
      {ERROR_ASSET_LOCKED, is_kind<AssetLockedException>},
      {ERROR_LOCK_NOT_FOUND, is_kind<AssetLockDoesNotExistException>},
      {ERROR_ASSET_LOCK_REQUIRED, is_kind<AssetLockRequiredException>},
      {ERROR_VERSION_NOT_FOUND, is_kind<VersionDoesNotExistException>},
      {ERROR_VERSION_ALREADY_EXISTS, is_kind<VersionAlreadyExistsException>},
      {ERROR_VERSION_NOT_LATEST, is_kind<VersionIsNotLatestException>},
      {ERROR_ASSET_DEPENDENCY_NOT_FOUND, is_kind<AssetDependencyDoesNotExistException>},
      {ERROR_VERSION_DEPENDENCY_NOT_FOUND, is_kind<VersionDependencyDoesNotExistException>},
      {ERROR_ILLEGAL_TAR, is_kind<IllegalTarException>},
      {ERROR_ILLEGAL_DEPENDENCY, is_kind<IllegalDependencyException>},
      {ERROR_ADMIN_REQUIRED, is_kind<AdminRequiredException>},
      {ERROR_ASSET_ARCHIVED, is_kind<AssetArchivedException>},
      {ERROR_ASSET_TYPE_NOT_FOUND, is_kind<AssetTypeDoesNotExistException>},
      {ERROR_INVALID_UUID, is_kind<InvalidUUIDException>},
      {ERROR_ASSET_HAS_DEPENDANTS, is_kind<AssetHasDependantsException>},
  };
  EXPECT_EQ(ERROR_TO_EXCEPTION_MAP().size(), std::size(table));
  for (const auto& row : table) {
    const std::string body = problem(std::string(row.type), "detail of " + std::string(row.type));
    // The status plays no part.
    EXPECT_TRUE(row.is(404, body)) << row.type;
    EXPECT_TRUE(row.is(500, body)) << row.type;
    const Outcome outcome = translate(409, body);
    EXPECT_EQ(outcome.message, "detail of " + std::string(row.type));
    EXPECT_TRUE(outcome.has_cause);
    EXPECT_FALSE(outcome.base_only);
  }
  // Kinds are distinct: a not-found asset is no lock error.
  EXPECT_FALSE(is_kind<AssetLockedException>(404, problem("error/asset/not_found", "x")));
}

TEST(ErrorTranslation, OtherBodiesGiveTheBaseClass) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%l [%n] %v");
  utils::log::install_outputs({sink}, spdlog::level::debug);

  const std::string http_text =
      utils::http::StatusError(500, "Reason", {}, "", "https://vam/x").what();
  const struct {
    const char* name;
    std::string body;
    std::string message;
    bool logged;
  } cases[] = {
      {"git problem type", problem("error/suite/already_exists", "suite exists"), "suite exists",
       false},
      {"empty object", "{}", "", false},
      {"type null", R"({"type": null, "detail": "d"})", "d", false},
      {"unknown type", problem("error/whatever", "w"), "w", false},
      {"html page", "<html><body>Bad gateway</body></html>", http_text, true},
      {"empty body", "", http_text, true},
      {"detail null", R"({"type": "error/asset/not_found", "detail": null})", http_text, true},
      {"status null", R"({"type": "error/asset/not_found", "status": null})", http_text, true},
      {"array", R"([{"type": "error/asset/not_found"}])", http_text, true},
      {"detail a number", R"({"type": "error/asset/not_found", "detail": 3})", http_text, true},
      {"non-ASCII detail", R"({"type": "error/x", "detail": "caf\u00e9"})", "caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.str("");
    const Outcome outcome = translate(500, c.body);
    EXPECT_TRUE(outcome.base_only);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(outcome.has_cause);
    if (c.logged) {
      EXPECT_THAT(log.str(),
                  HasSubstr("error [versioned-asset-manager] Failed to deserialize exception"));
    } else {
      EXPECT_EQ(log.str(), "");
    }
  }
  utils::log::install_outputs({}, spdlog::level::warn);
}

}  // namespace
}  // namespace asset_manager
