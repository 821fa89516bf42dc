#include "utils/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utils/json_parse.h"

namespace utils {
namespace {

OrderedJson sample() {
  return OrderedJson::parse(
      R"({"b":[1,{"x":null,"\u00e9":"a/\u00e9\ud83d\ude00\n\u0001\u007f"}],"a":{},"c":[],)"
      R"("d":1.5e-05,"e":1e16,"f":123456789012345.6,"g":true,"h":-0.0})");
}

// Expected texts are what Python's json module writes for the same value.
TEST(JsonText, ThreeStylesMatchPythonOutput) {
  EXPECT_EQ(wire_text(sample()),
            "{\n  \"b\":[\n    1,\n    {\n      \"x\":null,\n      "
            "\"\\u00e9\":\"a/\\u00e9\\ud83d\\ude00\\n\\u0001\\u007f\"\n    }\n  ],\n  "
            "\"a\":{},\n  \"c\":[],\n  \"d\":1.5e-05,\n  \"e\":1e+16,\n  "
            "\"f\":123456789012345.6,\n  \"g\":true,\n  \"h\":-0.0\n}");
  EXPECT_EQ(
      compact_text(sample()),
      "{\"b\": [1, {\"x\": null, \"\\u00e9\": \"a/\\u00e9\\ud83d\\ude00\\n\\u0001\\u007f\"}], "
      "\"a\": {}, \"c\": [], \"d\": 1.5e-05, \"e\": 1e+16, \"f\": 123456789012345.6, "
      "\"g\": true, \"h\": -0.0}");
  EXPECT_EQ(record_text(sample()),
            "{\"a\": {}, \"b\": [1, {\"x\": null, \"\\u00e9\": "
            "\"a/\\u00e9\\ud83d\\ude00\\n\\u0001\\u007f\"}], \"c\": [], \"d\": 1.5e-05, "
            "\"e\": 1e+16, \"f\": 123456789012345.6, \"g\": true, \"h\": -0.0}");
}

TEST(JsonText, FloatsUsePythonRepr) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123.456, "123.456"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(python_float_text(c.value), c.text) << c.text;
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(quote_json_string("a\xff"
                              "b\xc3"),
            "\"a\\ufffdb\\ufffd\"");
  EXPECT_EQ(quote_json_string("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");  // encoded surrogate
}

// The counted size is what the writer writes, for every kind of character: the reply limits rely
// on it to refuse a text before it is written.
TEST(JsonText, QuotedSizeIsTheWrittenSize) {
  const std::string texts[] = {"",
                               "plain / text",
                               "\"\\\n\r\t\b\f",
                               std::string("\0\x01\x1f\x7f", 4),
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "a\xff b\xc3 \xed\xa0\x80",
                               std::string(1000, '\x01')};
  for (const auto& text : texts) {
    EXPECT_EQ(quoted_json_size(text), quote_json_string(text).size()) << text;
  }
}

TEST(JsonText, UnsignedAboveInt64AndNegativeIntegers) {
  OrderedJson v = OrderedJson::array({std::uint64_t{18446744073709551615ULL}, -5});
  EXPECT_EQ(compact_text(v), "[18446744073709551615, -5]");
}

// `levels` arrays, one inside the other, built from the inside out.
OrderedJson nested_arrays(std::size_t levels) {
  OrderedJson value = OrderedJson::array();
  for (std::size_t i = 1; i < levels; ++i) {
    OrderedJson outer = OrderedJson::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonText, NestingDepthIsCountedOutsideStringsAndStopsEarly) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{},{"b":[1]}],"c":{}})", 4},
      {R"(["[[[[{{{{"])", 1},
      {R"(["\"[[[", "\\", [2]])", 2},
      {R"(["unterminated [[[[)", 1},
      {"]]]][[", 2},
      {deep, kMaxJsonNesting + 1},
      {std::string(kMaxJsonNesting, '{'), kMaxJsonNesting},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text.substr(0, 40);
  }
  EXPECT_EQ(json_nesting_depth(deep, 3), 4u);
}

TEST(JsonText, WritersStopAtTheNestingLimit) {
  const OrderedJson deepest = nested_arrays(kMaxJsonNesting);
  EXPECT_EQ(compact_text(deepest).size(), 2 * kMaxJsonNesting);
  const OrderedJson too_deep = nested_arrays(kMaxJsonNesting + 1);
  EXPECT_THROW(wire_text(too_deep), JsonNestingError);
  EXPECT_THROW(compact_text(too_deep), JsonNestingError);
  EXPECT_THROW(record_text(too_deep), JsonNestingError);
  EXPECT_THROW(compact_text_start(too_deep, 10), JsonNestingError);
}

TEST(JsonText, OutsideTextIsParsedOnlyWithinTheNestingLimit) {
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_EQ(parse_json(arrays(kMaxJsonNesting)).dump().size(), 2 * kMaxJsonNesting);
  EXPECT_EQ(parse_ordered_json(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
  // Deep enough that any recursive walk over the value would end the process.
  for (const std::string& text : {arrays(kMaxJsonNesting + 1), std::string(1000000, '{')}) {
    EXPECT_THROW(parse_json(text), JsonNestingError);
    EXPECT_THROW(parse_ordered_json(text), JsonNestingError);
  }
  EXPECT_THROW(parse_json("{\"a\": "), nlohmann::json::parse_error);
}

TEST(JsonText, TextStartIsThePrefixAndCountsTheWhole) {
  OrderedJson value = sample();
  value["long"] = std::string(5000, 'x') + "\u00e9";
  value["deep"] = nested_arrays(200);
  const std::string wire = wire_text(value);
  const std::string compact = compact_text(value);
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{5003}, wire.size() - 1,
        wire.size(), wire.size() + 10}) {
    SCOPED_TRACE(limit);
    const TextStart w = wire_text_start(value, limit);
    EXPECT_EQ(w.text, wire.substr(0, limit));
    EXPECT_EQ(w.full_size, wire.size());
    const TextStart c = compact_text_start(value, limit);
    EXPECT_EQ(c.text, compact.substr(0, limit));
    EXPECT_EQ(c.full_size, compact.size());
  }
}

// The borrowed strings put back at their offsets.
std::string joined(const BorrowedText& text) {
  std::string out;
  std::size_t at = 0;
  for (const auto& [offset, piece] : text.borrowed) {
    out.append(text.own, at, offset - at);
    out += piece;
    at = offset;
  }
  out.append(text.own, at);
  return out;
}

TEST(JsonText, BorrowedTextIsTheWireTextWithoutCopiesOfLongPlainStrings) {
  OrderedJson value = sample();
  const std::string plain(300, 'p');
  value["images"] = {{"a.png", plain}, {"b.png", std::string(299, 'q')}};
  value["list"] = {plain, plain + "\"", std::string(400, 'e') + "\u00e9", plain};
  value["last"] = plain;
  const std::string wire = wire_text(value);

  const BorrowedText text = wire_text_borrowing(value, wire.size(), 300);
  EXPECT_EQ(joined(text), wire);
  EXPECT_EQ(text.full_size, wire.size());
  // Only the plain strings of 300 bytes or more, in order, and never a copy of them.
  ASSERT_EQ(text.borrowed.size(), 4u);
  EXPECT_EQ(text.borrowed[0].second.data(),
            value["images"]["a.png"].get_ref<const std::string&>().data());
  EXPECT_EQ(text.borrowed[1].second.data(), value["list"][0].get_ref<const std::string&>().data());
  EXPECT_EQ(text.borrowed[2].second.data(), value["list"][3].get_ref<const std::string&>().data());
  EXPECT_EQ(text.borrowed[3].second.data(), value["last"].get_ref<const std::string&>().data());
  EXPECT_EQ(text.own.size() + 4 * plain.size(), wire.size());

  // Too large for the limit: the size still counts everything.
  EXPECT_EQ(wire_text_borrowing(value, 100, 300).full_size, wire.size());
  // Nothing borrowed when nothing is long enough.
  const BorrowedText none = wire_text_borrowing(value, wire.size(), 100'000);
  EXPECT_TRUE(none.borrowed.empty());
  EXPECT_EQ(none.own, wire);
}

TEST(JsonText, NumberTextIsWrittenAsReceived) {
  for (const char* number : {"18446744073709551616", "1e-400", "-0", "1E+2", "0.10"}) {
    OrderedJson reply = OrderedJson::object();
    reply["id"] = number_text_value(number);
    EXPECT_EQ(compact_text(reply), std::string("{\"id\": ") + number + "}");
    EXPECT_EQ(wire_text(reply), std::string("{\n  \"id\":") + number + "\n}");
  }
  EXPECT_THROW(compact_text(OrderedJson::binary({1, 2})), std::invalid_argument);
}

TEST(JsonText, TopLevelNumberTextFindsTheMemberTheParserKeeps) {
  const struct {
    const char* text;
    std::optional<std::string_view> number;
  } cases[] = {
      {R"({"id":18446744073709551616})", "18446744073709551616"},
      {R"( { "a" : [1, {"id": 5}], "id" :  -0 , "b":"}"} )", "-0"},
      {R"({"i\u0064":1e-400})", "1e-400"},
      {R"({"id":1,"id":2.50})", "2.50"},         // the last one counts
      {R"({"id":1,"id":"two"})", std::nullopt},  // ... even when it is no number
      {R"({"x":"\"id\":3","y":{"id":4}})", std::nullopt},
      {R"({"id":[1]})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"idx":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(top_level_number_text(c.text, "id"), c.number) << c.text;
  }
}

}  // namespace
}  // namespace utils
