#include "utils/json_text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace utils
