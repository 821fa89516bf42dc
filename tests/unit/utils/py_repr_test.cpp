#include "utils/py_repr.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(PyRepr, QuotesAndEscapesAsPythonDoes) {
  const struct {
    std::string text;
    const char* repr;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {std::string("nul\0bel\x07"
                   "del\x7f",
                   12),
       "'nul\\x00bel\\x07del\\x7f'"},
      {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},
      {"nbsp\xc2\xa0zwsp\xe2\x80\x8b", "'nbsp\\xa0zwsp\\u200b'"},
      {"bad\xff\xc3", "'bad\\udcff\\udcc3'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.text), c.repr) << c.text;
  EXPECT_EQ(py_list_repr({}), "[]");
  EXPECT_EQ(py_list_repr({"a", "b'"}), "['a', \"b'\"]");
}

}  // namespace
}  // namespace utils
