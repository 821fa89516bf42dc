#if defined(_WIN32)

#include "platform/windows/environment_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::windows {
namespace {

// Windows keeps a block sorted by name without case, the per-drive directories ("=C:") first,
// and its lookups rely on that order: a block the agent makes is sorted the same way, whatever
// order the entries came in, and the entries themselves are kept as given.
TEST(EnvironmentBlock, EntriesAreSortedByNameWithoutCaseAndKeptWhole) {
  const std::vector<std::string> given = {"b_var=2",      "Path=C:\\bin", "A_VAR=1=one",
                                          "=C:=C:\\work", "a=lower",      "\xc3\xa9=e-acute"};
  const std::wstring block = environment_block(given);
  std::vector<std::wstring> entries;
  for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
    const std::size_t end = block.find(L'\0', at);
    entries.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(entries, (std::vector<std::wstring>{L"=C:=C:\\work", L"a=lower", L"A_VAR=1=one",
                                                L"b_var=2", L"Path=C:\\bin", L"\u00e9=e-acute"}));
  // Each entry ends with a NUL, and the block with one more.
  EXPECT_TRUE(block.ends_with(std::wstring(L"e-acute") + L'\0' + L'\0'));
  EXPECT_EQ(environment_block({}), std::wstring(1, L'\0'));
}

}  // namespace
}  // namespace platform::windows

#endif  // _WIN32
