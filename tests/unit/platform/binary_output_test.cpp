#include "platform/binary_output.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "temp_folder.h"

namespace platform {
namespace {

// A stream opened in text mode ("w", as the C runtime opens standard output) writes LF and CR
// bytes unchanged once made binary, on every platform.
TEST(BinaryOutput, TextModeStreamWritesBytesUnchanged) {
  test_support::TempFolder folder;
  const auto path = folder.path() / "out.bin";
  std::FILE* file = std::fopen(path.string().c_str(), "w");
  ASSERT_NE(file, nullptr);
  set_binary_output(file);
  const char bytes[] = "a\nb\r\nc\n\x1a";
  std::fwrite(bytes, 1, sizeof bytes - 1, file);
  std::fclose(file);
  EXPECT_EQ(folder.read("out.bin"), std::string(bytes, sizeof bytes - 1));
}

}  // namespace
}  // namespace platform
