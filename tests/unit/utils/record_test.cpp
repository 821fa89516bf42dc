#include "utils/record.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>

#include "utils/json_parse.h"
#include "utils/problem.h"
#include "utils/utc_datetime.h"

namespace utils {
void PrintTo(const UtcDateTime& value, std::ostream* out) { *out << value.iso_text(); }
}  // namespace utils

namespace utils::record {
namespace {

enum class Color { kRed, kLightBlue };
constexpr std::array<EnumMember<Color>, 2> kColors{{
    {Color::kRed, "RED", "red"},
    {Color::kLightBlue, "LIGHT_BLUE", "Light Blue"},
}};

struct InnerSchema;
struct Inner : SerializableObject {
  using Schema = InnerSchema;
  std::string name;
  std::int64_t size = 0;
  auto registered() const { return std::tie(name, size); }
};
struct InnerSchema : CustomSchema<Inner> {
  InnerSchema()
      : CustomSchema({field("name", &Inner::name, text()).required(),
                      field("size", &Inner::size, integer())}) {}
};

// One field of every kind.
struct SampleSchema;
struct Sample : SerializableObject {
  using Schema = SampleSchema;
  std::string title;
  std::int64_t count = 7;
  int small = 0;
  bool flag = false;
  std::string link;
  std::string path;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> limits;
  Json extra;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::optional<UtcDateTime> when;
  Color by_value = Color::kRed;
  Color by_name = Color::kRed;
  std::optional<std::string> note = "n";
  std::optional<bool> shown;
  std::string unregistered_cache;  // neither compared nor hashed
  auto registered() const {
    return std::tie(title, count, small, flag, link, path, tags, extra, inner, items, when,
                    by_value, by_name, note, shown);
  }
};
struct SampleSchema : CustomSchema<Sample> {
  SampleSchema()
      : CustomSchema({
            field("title", &Sample::title, text()).required(),
            field("count", &Sample::count, integer()).load_default(42),
            field("small", &Sample::small, integer<int>()),
            field("flag", &Sample::flag, boolean()),
            field("link", &Sample::link, url()),
            field("path", &Sample::path, relative_url()),
            field("tags", &Sample::tags, list_of(text())),
            field("limits", &Sample::limits, map_of(integer())),
            field("extra", &Sample::extra, raw()),
            field("inner", &Sample::inner, nested<Inner>()).allow_null(),
            field("items", &Sample::items, nested_list<Inner>()),
            field("when", &Sample::when, utc_datetime()).allow_null(),
            field("by_value", &Sample::by_value, enum_by_value<Color>(kColors)),
            field("by_name", &Sample::by_name, enum_by_name<Color>(kColors)),
            field("note", &Sample::note, text()).allow_null(),
            field("shown", &Sample::shown, boolean()).dump_default(false),
        }) {}
};

TEST(Record, LoadsEveryKindAndDropsUndeclaredKeys) {
  const auto s = loads<Sample>(R"({
      "title": "t", "small": -3, "flag": true, "link": "https://h.example:8443/a?b#c",
      "path": "/v/1", "tags": ["a", "b"], "limits": {"x": 1, "y": 2.0},
      "extra": {"any": [1, null]}, "inner": {"name": "i", "size": 5},
      "items": [{"name": "j"}], "when": "2021-03-04T05:06:07Z", "by_value": "Light Blue",
      "by_name": "LIGHT_BLUE", "note": null, "undeclared": 1})");
  EXPECT_EQ(s.title, "t");
  EXPECT_EQ(s.count, 42);  // load default
  EXPECT_EQ(s.small, -3);
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.link, "https://h.example:8443/a?b#c");
  EXPECT_EQ(s.path, "/v/1");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.limits, (std::map<std::string, std::int64_t>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(s.extra, Json::parse(R"({"any": [1, null]})"));
  ASSERT_TRUE(s.inner.has_value());
  EXPECT_EQ(s.inner->name, "i");
  EXPECT_EQ(s.inner->size, 5);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].name, "j");
  EXPECT_EQ(s.items[0].size, 0);  // absent, not required: the member default
  EXPECT_EQ(s.when, UtcDateTime::from_parts(2021, 3, 4, 5, 6, 7));
  EXPECT_EQ(s.by_value, Color::kLightBlue);
  EXPECT_EQ(s.by_name, Color::kLightBlue);
  EXPECT_EQ(s.note, std::nullopt);
  EXPECT_EQ(s.shown, std::nullopt);
}

TEST(Record, DumpWritesEveryDeclaredKeyAsOneSortedLine) {
  Sample s;
  s.title = "caf\u00e9";
  s.tags = {"z"};
  s.limits = {{"b", 2}, {"a", 1}};
  s.extra = Json::parse(R"({"k": [true]})");
  s.items = {Inner{{}, "x", 3}};
  s.when = UtcDateTime::from_parts(2021, 3, 4, 5, 6, 7, 123456);
  s.by_value = Color::kLightBlue;
  s.note = std::nullopt;
  EXPECT_EQ(
      dumps(s),
      R"({"by_name": "RED", "by_value": "Light Blue", "count": 7, "extra": {"k": [true]}, )"
      R"("flag": false, "inner": null, "items": [{"name": "x", "size": 3}], "limits": )"
      R"({"a": 1, "b": 2}, "link": "", "note": null, "path": "", "shown": false, "small": 0, )"
      R"("tags": ["z"], "title": "caf\u00e9", "when": "2021-03-04T05:06:07.123456+00:00"})");
  // Loading the dump back gives an equal record.
  s.link = "http://h";
  s.path = "/p";
  s.shown = true;  // none would come back as the dump default
  EXPECT_EQ(load<Sample>(dump(s)), s);
}

TEST(Record, ValidationCollectsEveryMessageUnderItsKey) {
  const struct {
    const char* input;
    const char* messages;
  } cases[] = {
      {R"({})", R"({"title": ["Missing data for required field."]})"},
      {R"({"title": null})", R"({"title": ["Field may not be null."]})"},
      {R"({"title": 5, "count": true, "small": 3000000000, "flag": "yes"})",
       R"({"title": ["Not a valid string."], "count": ["Not a valid integer."],
           "small": ["Not a valid integer."], "flag": ["Not a valid boolean."]})"},
      {R"({"title": "t", "count": 2.5, "link": "/relative", "path": "no slash"})",
       R"({"count": ["Not a valid integer."], "link": ["Not a valid URL."],
           "path": ["Not a valid URL."]})"},
      {R"({"title": "t", "tags": "a", "limits": [1]})",
       R"({"tags": ["Not a valid list."], "limits": ["Not a valid mapping type."]})"},
      {R"({"title": "t", "tags": ["a", 1, null], "limits": {"x": "1"}})",
       R"({"tags": {"1": ["Not a valid string."], "2": ["Field may not be null."]},
           "limits": {"x": ["Not a valid integer."]}})"},
      {R"({"title": "t", "inner": {"size": "s"}, "items": [{"name": "a"}, 3]})",
       R"({"inner": {"name": ["Missing data for required field."],
                     "size": ["Not a valid integer."]},
           "items": {"1": {"_schema": ["Invalid input type."]}}})"},
      {R"({"title": "t", "when": "2021-02-30T00:00:00", "by_value": "light blue",
           "by_name": "Light Blue"})",
       R"({"when": ["Not a valid datetime."], "by_value": ["Invalid enum value light blue"],
           "by_name": ["Invalid enum member Light Blue"]})"},
      {R"({"title": "t", "by_value": 3, "by_name": 3, "shown": null})",
       R"({"by_value": ["Invalid enum value 3"], "by_name": ["Enum name must be string"],
           "shown": ["Field may not be null."]})"},
      {R"([])", R"({"_schema": ["Invalid input type."]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      loads<Sample>(c.input);
      ADD_FAILURE() << "loaded";
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.messages(), Json::parse(c.messages));
      EXPECT_EQ(Json::parse(error.what()), error.messages());
    }
  }
}

TEST(Record, TextThatIsNotJsonIsAParseErrorNotAValidationError) {
  EXPECT_THROW(loads<Sample>("{\"title\": "), nlohmann::json::parse_error);
  // A raw member nested without end is refused before any recursive load or dump of it.
  const std::string deep =
      R"({"title": "t", "extra": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_THROW(loads<Sample>(deep), JsonNestingError);
}

TEST(Record, ListFormLoadsAndDumpsAndKeysMessagesByIndex) {
  const auto items = loads_many<Inner>(R"([{"name": "a", "size": 1}, {"name": "b"}])");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].name, "b");
  EXPECT_EQ(dump_list(items),
            Json::parse(R"([{"name": "a", "size": 1}, {"name": "b", "size": 0}])"));
  try {
    loads_many<Inner>(R"([{"name": "a"}, {}])");
    ADD_FAILURE() << "loaded";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.messages(),
              Json::parse(R"({"1": {"name": ["Missing data for required field."]}})"));
  }
  EXPECT_THROW(loads_many<Inner>(R"({"name": "a"})"), ValidationError);
}

TEST(Record, UrlAcceptsAbsoluteAndWhereAllowedRelativeReferences) {
  const struct {
    const char* text;
    bool absolute_ok;
    bool relative_ok;
  } cases[] = {
      {"https://vam.example.com/asset_manager/api/v1/versions/1", true, true},
      {"http://localhost:8080", true, true},
      {"http://user:pw@10.0.0.1/x", true, true},
      {"http://[::1]:80/x", true, true},
      {"/asset_manager/api/v1/versions/1", false, true},
      {"/", false, true},
      {"", false, false},
      {"relative/path", false, false},
      {"http://", false, false},
      {"http:///path", false, false},
      {"http://host:port/", false, false},
      {"http://ho st/", false, false},
      {"/has space", false, false},
      {"://host", false, false},
      {"1http://host", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_url(c.text, false), c.absolute_ok) << c.text;
    EXPECT_EQ(is_valid_url(c.text, true), c.relative_ok) << c.text;
  }
}

// A derived record: base fields and registered fields first, a computed member filled after load,
// and a refusal from instantiate_object.
struct DerivedSchema;
struct Derived : Inner {
  using Schema = DerivedSchema;
  std::optional<std::string> label;
  bool big = false;  // computed from size
  auto registered() const { return std::tuple_cat(Inner::registered(), std::tie(label, big)); }
};
struct DerivedSchema : CustomSchema<Derived> {
  DerivedSchema()
      : CustomSchema(schema_of<Inner>(), {field("label", &Derived::label, text()).required(),
                                          field("size", &Derived::size, integer()).required()}) {}
  void instantiate_object(Derived& record) const override {
    if (record.size < 0) throw ValidationError(Json{{"size", {"Must not be negative."}}});
    record.big = record.size > 100;
  }
};

TEST(Record, DerivedSchemaExtendsTheBaseAndInstantiateObjectCompletesTheRecord) {
  const auto d = loads<Derived>(R"({"name": "n", "size": 101, "label": "l"})");
  EXPECT_EQ(d.name, "n");
  EXPECT_TRUE(d.big);
  EXPECT_EQ(dumps(d), R"({"label": "l", "name": "n", "size": 101})");
  try {
    loads<Derived>(R"({"label": "l"})");  // "size" became required in the derived schema
    ADD_FAILURE() << "loaded";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.messages(), Json::parse(R"({"name": ["Missing data for required field."],
                                                "size": ["Missing data for required field."]})"));
  }
  try {
    loads<Derived>(R"({"name": "n", "size": -1, "label": "l"})");
    ADD_FAILURE() << "loaded";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.messages(), Json::parse(R"({"size": ["Must not be negative."]})"));
  }
}

// The same members on both variants: a list, a map and a raw value.
template <class Base>
struct Bag : Base {
  std::vector<std::string> list;
  std::map<std::string, std::vector<std::string>> roles;
  Json raw_value;
  int unregistered = 0;
};
struct GeneralBagSchema;
struct GeneralBag : Bag<SerializableObject> {
  using Schema = GeneralBagSchema;
  auto registered() const { return std::tie(list, raw_value); }
};
struct GeneralBagSchema : CustomSchema<GeneralBag> {
  GeneralBagSchema()
      : CustomSchema({field("list", &GeneralBag::list, list_of(text())),
                      field("raw", &GeneralBag::raw_value, raw())}) {}
};
struct IdentityBagSchema;
struct IdentityBag : Bag<identity::SerializableObject> {
  using Schema = IdentityBagSchema;
  auto registered() const { return std::tie(list, roles, raw_value); }
};
struct IdentityBagSchema : CustomSchema<IdentityBag> {
  IdentityBagSchema()
      : CustomSchema({field("roles", &IdentityBag::roles, map_of(list_of(text())))}) {}
};

template <class T>
T bag(std::vector<std::string> list, Json raw_value, int unregistered = 0) {
  T b;
  b.list = std::move(list);
  b.raw_value = std::move(raw_value);
  b.unregistered = unregistered;
  return b;
}

TEST(Record, EqualityAndHashUseOnlyRegisteredFields) {
  const auto a = bag<GeneralBag>({"x", "y"}, Json{{"k", 1}}, 1);
  const auto b = bag<GeneralBag>({"x", "y"}, Json{{"k", 1}}, 2);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a != b);
  EXPECT_NE(a, bag<GeneralBag>({"x", "z"}, Json{{"k", 1}}));
  EXPECT_NE(a, bag<GeneralBag>({"x", "y"}, Json{{"k", 2}}));

  Sample s1;
  Sample s2;
  s2.unregistered_cache = "other";
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(std::hash<Sample>{}(s1), std::hash<Sample>{}(s2));
  s2.items.push_back(Inner{{}, "i", 1});
  EXPECT_NE(s1, s2);
  std::unordered_set<Sample> set{s1, s2, s1};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Record, GeneralVariantHashesListsInOrderAndRefusesMaps) {
  const auto a = bag<GeneralBag>({"x", "y"}, Json{1, 2});
  const auto reordered = bag<GeneralBag>({"y", "x"}, Json{1, 2});
  EXPECT_NE(a, reordered);
  EXPECT_NE(hash(a), hash(reordered));
  EXPECT_EQ(hash(a), hash(bag<GeneralBag>({"x", "y"}, Json{1.0, 2})));  // 1.0 == 1
  EXPECT_THROW(hash(bag<GeneralBag>({}, Json{{"k", 1}})), UnhashableError);
  EXPECT_THROW(hash(bag<GeneralBag>({}, Json::parse("[[1]]"))), UnhashableError);
}

TEST(Record, IdentityVariantHashesThroughFreeze) {
  IdentityBag a;
  a.list = {"x", "y"};
  a.roles = {{"web", {"admin", "user"}}, {"acl", {"view"}}};
  a.raw_value = Json::parse(R"({"b": [1, 2], "a": {"c": "d"}})");
  IdentityBag b = a;
  b.list = {"y", "x", "y"};
  b.roles["web"] = {"user", "admin"};
  b.raw_value = Json::parse(R"({"a": {"c": "d"}, "b": [2, 1, 2]})");
  EXPECT_NE(a, b);
  EXPECT_EQ(hash(a), hash(b));
  b.roles["web"] = {"user"};
  EXPECT_NE(hash(a), hash(b));

  EXPECT_EQ(freeze(std::string("s")), std::hash<std::string>{}("s"));
  EXPECT_EQ(freeze(Json::parse(R"({"k": [1, 2]})")), freeze(Json::parse(R"({"k": [2, 1]})")));
  EXPECT_THROW(freeze(Json::parse(R"([[1]])")), UnhashableError);
}

class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("record_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path dir_;
};

TEST_F(RecordFiles, DumpToPathReplacesTheWholeFileWithoutLineEnd) {
  const auto path = dir_ / "inner.json";
  std::ofstream(path) << std::string(200, 'x') << "\n";
  const Inner inner{{}, "\u00e9", 2};
  dump_to_file_path(inner, path);
  EXPECT_EQ(read(path), R"({"name": "\u00e9", "size": 2})");
  EXPECT_EQ(load_from_file_path<Inner>(path), inner);

  std::ostringstream out;
  dump_to_file(inner, out);
  EXPECT_EQ(out.str(), read(path));
  std::istringstream in(out.str());
  EXPECT_EQ(load_from_file<Inner>(in), inner);
}

TEST_F(RecordFiles, FileErrorsPassToTheCaller) {
  EXPECT_THROW(load_from_file_path<Inner>(dir_ / "absent.json"), std::filesystem::filesystem_error);
  EXPECT_THROW(dump_to_file_path(Inner{}, dir_ / "no" / "folder.json"),
               std::filesystem::filesystem_error);
  std::ofstream(dir_ / "list.json") << R"([{"name": "a"}])";
  EXPECT_EQ(load_many_from_file_path<Inner>(dir_ / "list.json").size(), 1u);
}

TEST(UtcDateTime, ParsesIsoTextWithAndWithoutZone) {
  const auto moment = UtcDateTime::from_parts(2021, 3, 4, 5, 6, 7);
  const struct {
    const char* text;
    std::optional<UtcDateTime> expected;
    const char* written;
  } cases[] = {
      {"2021-03-04T05:06:07", moment, "2021-03-04T05:06:07+00:00"},
      {"2021-03-04T05:06:07Z", moment, "2021-03-04T05:06:07+00:00"},
      {"2021-03-04 05:06:07+00:00", moment, "2021-03-04T05:06:07+00:00"},
      {"2021-03-04T07:36:07+02:30", moment, "2021-03-04T07:36:07+02:30"},
      {"2021-03-04T00:06:07-0500", moment, "2021-03-04T00:06:07-05:00"},
      {"2021-03-04T06:06:07+01", moment, "2021-03-04T06:06:07+01:00"},
      {"2021-03-04T05:06", UtcDateTime::from_parts(2021, 3, 4, 5, 6, 0),
       "2021-03-04T05:06:00+00:00"},
      {"2021-03-04T05:06:07.5", UtcDateTime::from_parts(2021, 3, 4, 5, 6, 7, 500000),
       "2021-03-04T05:06:07.500000+00:00"},
      {"2021-03-04T05:06:07.1234567Z", UtcDateTime::from_parts(2021, 3, 4, 5, 6, 7, 123456),
       "2021-03-04T05:06:07.123456+00:00"},
      {"1969-12-31T23:59:59.000001", UtcDateTime::from_parts(1969, 12, 31, 23, 59, 59, 1),
       "1969-12-31T23:59:59.000001+00:00"},
      {"2024-02-29T00:00:00", UtcDateTime::from_parts(2024, 2, 29, 0, 0, 0),
       "2024-02-29T00:00:00+00:00"},
      {"2023-02-29T00:00:00", std::nullopt, nullptr},
      {"2021-03-04", std::nullopt, nullptr},
      {"2021-03-04T24:00:00", std::nullopt, nullptr},
      {"2021-03-04T05:06:60", std::nullopt, nullptr},
      {"2021-03-04T05:06:07.", std::nullopt, nullptr},
      {"2021-03-04T05:06:07+24:00", std::nullopt, nullptr},
      {"2021-03-04T05:06:07 ", std::nullopt, nullptr},
      {"2021-3-4T05:06:07", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = UtcDateTime::parse(c.text);
    EXPECT_EQ(parsed, c.expected);
    if (parsed && c.written) {
      EXPECT_EQ(parsed->iso_text(), c.written);
    }
  }
  EXPECT_LT(UtcDateTime::parse("2021-03-04T05:06:07+01:00"), moment);
  EXPECT_EQ(std::hash<UtcDateTime>{}(*UtcDateTime::parse("2021-03-04T07:06:07+02:00")),
            std::hash<UtcDateTime>{}(moment));
}

TEST(Problem, LoadsTheServiceErrorBody) {
  const auto p = loads<Problem>(
      R"({"type": "error/asset_not_found", "detail": "no such asset", "instance": "/x"})");
  EXPECT_EQ(p.type_, "error/asset_not_found");
  EXPECT_EQ(p.title, "");
  EXPECT_EQ(p.detail, "no such asset");
  EXPECT_EQ(p.status, 400);

  const auto nulls = loads<Problem>(R"({"type": null, "title": null})");
  EXPECT_EQ(nulls.type_, std::nullopt);
  EXPECT_EQ(nulls.title, std::nullopt);
  EXPECT_EQ(nulls.detail, "");
  EXPECT_EQ(nulls.status, 400);
  EXPECT_EQ(dumps(nulls), R"({"detail": "", "status": 400, "title": null, "type": null})");

  EXPECT_THROW(loads<Problem>(R"({"detail": null})"), ValidationError);
  EXPECT_THROW(loads<Problem>(R"({"status": "404"})"), ValidationError);
  EXPECT_EQ(dumps(Problem{}), R"({"detail": "", "status": 400, "title": "", "type": ""})");
  EXPECT_EQ(p, loads<Problem>(dumps(p)));
  EXPECT_NE(p, Problem{});
}

}  // namespace
}  // namespace utils::record
