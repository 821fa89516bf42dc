#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "asset_manager/common/records.h"
#include "utils/path_text.h"

namespace asset_manager {
namespace {

using utils::UtcDateTime;
using utils::record::Json;
using utils::record::ValidationError;
namespace record = utils::record;

const std::string kVersionJson =
    R"({"name": "v1", "url": "/api/v1/assets/a/versions/42", "created": "2021-03-04T05:06:07Z",)"
    R"( "user": "ann", "asset": {"suite_type": "VAM", "name": "A", "id": "u-1",)"
    R"( "asset_type": "Generic"}})";

// The messages of a failed load, or null when it loaded.
template <class R>
Json load_messages(const std::string& text) {
  try {
    record::loads<R>(text);
    return nullptr;
  } catch (const ValidationError& e) {
    return e.messages();
  }
}

TEST(AssetRecords, LoadValidationTable) {
  const struct {
    const char* name;
    Json (*load)(const std::string&);
    std::string text;
    const char* error_pointer;  // JSON pointer of the expected message list, or "" for success
  } cases[] = {
      {"asset without is_archived", load_messages<AssetWithoutVersion>,
       R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "VLF Suite"})", ""},
      {"is_archived null", load_messages<AssetWithoutVersion>,
       R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "Generic", "is_archived": null})",
       "/is_archived"},
      {"asset_type wrong case", load_messages<AssetWithoutVersion>,
       R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "vlf suite"})",
       "/asset_type"},
      {"suite_type missing", load_messages<AssetWithoutVersion>,
       R"({"name": "A", "id": "1", "asset_type": "Generic"})", "/suite_type"},
      {"id null", load_messages<AssetWithoutVersion>,
       R"({"suite_type": "GIT", "name": "A", "id": null, "asset_type": "Generic"})", "/id"},
      {"name a number", load_messages<AssetWithoutVersion>,
       R"({"suite_type": "GIT", "name": 5, "id": "1", "asset_type": "Generic"})", "/name"},
      {"asset without latest_version", load_messages<Asset>,
       R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "Generic"})",
       "/latest_version"},
      {"latest_version nested error", load_messages<Asset>,
       R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "Generic",)"
       R"( "latest_version": {"name": "v", "url": "/u", "created": "yesterday", "user": "x"}})",
       "/latest_version/created"},
      {"latest_version as text", load_messages<Asset>,
       R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "Generic",)"
       R"( "latest_version": "v1"})",
       "/latest_version"},
      {"version", load_messages<Version>, kVersionJson, ""},
      {"version url not a url", load_messages<VersionWithoutAsset>,
       R"({"name": "v", "url": "no url", "created": "2021-03-04T05:06:07", "user": "x"})", "/url"},
      {"version without asset", load_messages<Version>,
       R"({"name": "v", "url": "https://h/x", "created": "2021-03-04T05:06:07", "user": "x"})",
       "/asset"},
      {"lock expires missing", load_messages<Lock>,
       R"({"asset_name": "A", "user": "u", "created": "2021-03-04T05:06:07",)"
       R"( "last_accessed": "2021-03-04T05:06:07"})",
       "/expires"},
      {"dependency", load_messages<VersionDependency>,
       R"({"version": )" + kVersionJson + R"(, "depends_on_version": )" + kVersionJson + "}", ""},
      {"dependency missing target", load_messages<VersionDependency>,
       R"({"version": )" + kVersionJson + "}", "/depends_on_version"},
      {"scripts", load_messages<VersionScripts>,
       R"({"version": )" + kVersionJson + R"(, "scripts": ["a", "b"]})", ""},
      {"scripts missing", load_messages<VersionScripts>, R"({"version": )" + kVersionJson + "}",
       "/scripts"},
      {"scripts with a number", load_messages<VersionScripts>,
       R"({"version": )" + kVersionJson + R"(, "scripts": ["a", 1]})", "/scripts/1"},
      {"not an object", load_messages<Lock>, "[1, 2]", "/_schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json messages = c.load(c.text);
    if (std::string_view(c.error_pointer).empty()) {
      EXPECT_TRUE(messages.is_null()) << messages.dump();
    } else {
      ASSERT_TRUE(messages.is_object()) << "loaded";
      EXPECT_TRUE(messages.contains(Json::json_pointer(c.error_pointer))) << messages.dump();
    }
  }
  EXPECT_EQ(load_messages<AssetWithoutVersion>(
                R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "vlf suite"})"),
            (Json{{"asset_type", {"Invalid enum value vlf suite"}}}));
  EXPECT_THROW(record::loads<Version>("{not json"), Json::parse_error);
}

TEST(AssetRecords, LoadedValuesAndDumpForm) {
  const auto version = record::loads<Version>(kVersionJson);
  EXPECT_EQ(version.asset.asset_type, AssetType::GENERIC);
  EXPECT_FALSE(version.asset.is_archived);
  EXPECT_EQ(version.created, UtcDateTime::from_parts(2021, 3, 4, 5, 6, 7));
  EXPECT_EQ(record::dumps(version),
            R"({"asset": {"asset_type": "Generic", "id": "u-1", "is_archived": false, "name": "A",)"
            R"( "suite_type": "VAM"}, "created": "2021-03-04T05:06:07+00:00", "name": "v1",)"
            R"( "url": "/api/v1/assets/a/versions/42", "user": "ann"})");
  EXPECT_EQ(record::loads<Version>(record::dumps(version)), version);

  const Asset made("caf\xC3\xA9");
  EXPECT_EQ(made.asset_type, AssetType::VLF_SUITE);
  EXPECT_EQ(made.suite_type, SuiteType::VAM);
  EXPECT_EQ(
      record::dumps(made),
      R"({"asset_type": "VLF Suite", "id": null, "is_archived": false, "latest_version": null,)"
      R"( "name": "caf\u00e9", "suite_type": "VAM"})");
  // Undeclared keys are dropped.
  const auto asset = record::loads<Asset>(
      R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "Generic", "extra": [1],)"
      R"( "latest_version": {"name": "v", "url": "/u/7", "created": "2021-03-04T05:06:07",)"
      R"( "user": "x", "more": 1}})");
  EXPECT_EQ(asset.latest_version->id(), "7");
  EXPECT_EQ(record::dump(asset).count("extra"), 0u);
}

// A relative path written with "/" in the platform's own separator, which relative_path uses.
std::string native(std::string path) {
  std::replace(path.begin(), path.end(), '/', utils::path_text::kSeparator);
  return path;
}

TEST(AssetRecords, VersionIdAndRelativePath) {
  const struct {
    std::string url;
    std::string id;
    std::string relative_path;
  } cases[] = {
      {"/api/v1/versions/42", "42", "api/v1/versions/42"},
      {"/api/v1/versions/", "", "api/v1/versions"},
      {"/", "", "."},
      {"/a//b/./c/../d", "d", "a/b/d"},
      {"/../x", "x", "../x"},
      {"//x/y", "y", "/x/y"},
      {"plain", "plain", "lain"},
  };
  for (const auto& c : cases) {
    const VersionWithoutAsset v("v", c.url, {}, "u");
    EXPECT_EQ(v.id(), c.id) << c.url;
    EXPECT_EQ(v.relative_path(), native(c.relative_path)) << c.url;
  }
}

TEST(AssetRecords, LockEqualityIgnoresExpiryAndExpiresInUtc) {
  const auto t = UtcDateTime::from_parts(2021, 3, 4, 5, 6, 7);
  const Lock a("A", "ann", t, t, t);
  const Lock b("A", "ann", t, t, UtcDateTime::from_parts(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Lock>{}(a), std::hash<Lock>{}(b));
  EXPECT_NE(a, Lock("A", "bob", t, t, t));
  EXPECT_EQ(a.text(), "Lock<asset=A, user=ann>");

  using namespace std::chrono;
  const auto now = UtcDateTime::now().instant();
  EXPECT_TRUE(Lock("A", "u", t, t, UtcDateTime(now - seconds(1))).has_expired());
  EXPECT_FALSE(Lock("A", "u", t, t, UtcDateTime(now + seconds(60))).has_expired());
  // A zone offset changes how the moment is shown, not the moment.
  EXPECT_TRUE(Lock("A", "u", t, t, UtcDateTime(now - seconds(1), hours(5))).has_expired());
}

TEST(AssetRecords, OrderingAndTextForms) {
  const auto day = [](unsigned d) { return UtcDateTime::from_parts(2021, 1, d, 0, 0, 0); };
  const AssetWithoutVersion a("A"), b("B");
  std::vector<Version> versions = {Version("a2", a, "/a/2", day(2), "u"),
                                   Version("b1", b, "/b/1", day(1), "u"),
                                   Version("a1", a, "/a/1", day(1), "u")};
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions[0].name, "a1");
  EXPECT_EQ(versions[1].name, "a2");
  EXPECT_EQ(versions[2].name, "b1");
  EXPECT_TRUE(AssetWithoutVersion("Z") < AssetWithoutVersion("a"));  // code points, not case
  EXPECT_TRUE(Asset("a") < Asset("\xC3\xA9"));
  EXPECT_TRUE(VersionWithoutAsset("z", "/", day(1), "u") <
              VersionWithoutAsset("a", "/", day(2), "u"));

  EXPECT_EQ(Asset("A").text(), "Asset<A>");
  EXPECT_EQ(a.text(), "AssetWithoutVersion<A>");
  EXPECT_EQ(versions[0].text(), "Version<A:a1>");
  EXPECT_EQ(VersionWithoutAsset("v", "/", day(1), "u").text(), "VersionWithoutAsset<v>");
  EXPECT_EQ(VersionScripts(versions[0], {"s1", "s2"}).text(),
            "VersionScripts<Version<A:a1>, ['s1', 's2']>");
}

}  // namespace
}  // namespace asset_manager
