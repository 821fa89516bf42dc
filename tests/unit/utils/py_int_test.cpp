#include "utils/py_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace utils {
namespace {

TEST(ParsePythonInt, AcceptsWhatPythonIntAccepts) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"42", 42},
      {" -7\n", -7},
      {"+0", 0},
      {"007", 7},
      {"1_0", 10},
      {"1__0", {}},
      {"_1", {}},
      {"1_", {}},
      {"", {}},
      {"0x10", {}},
      {"1.0", {}},
      {"- 1", {}},
      {"9223372036854775807", 9223372036854775807L},
      {"9223372036854775808", {}},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", {}},
      {"\t\v\f\r 5 ", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_python_int(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace utils
