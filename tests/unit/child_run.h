// Runs one test of this test program again, alone, in a child process whose environment the test
// chooses: for code that reads the live environment itself (the C library's TZ, libcurl's proxy
// variables, platform::read_environment). The test program never changes its own environment:
// other tests and threads read it too, and a failed assertion would leave a variable set. Test
// code only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
// winsock2.h before windows.h, which would otherwise bring the old winsock.h: a test batched
// into the same translation unit may use Asio's sockets.
#include <winsock2.h>
// (kept apart so that include sorting leaves the order)
#include <windows.h>
#endif

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"

namespace test_support {

// Set in the child only: which case of the test it runs, in the test's own words.
inline constexpr const char* kChildCaseVariable = "NUV_TEST_CHILD_CASE";

// The case this process runs as the child of run_in_child; nothing in the test program itself.
inline std::optional<std::string> child_case() {
  const char* value = std::getenv(kChildCaseVariable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct ChildRun {
  int status = -1;     // 0: the test ran in the child and passed
  std::string output;  // GoogleTest's report of the child, for the failure message
};

namespace child_run_detail {

inline std::filesystem::path own_program() {
#ifdef _WIN32
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path);
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// Whether two variable names are one variable: without case on Windows, as it compares them.
inline bool same_name(const std::string& a, const std::string& b) {
#ifdef _WIN32
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
#else
  return a == b;
#endif
}

}  // namespace child_run_detail

// Runs the current test again in a child of this program, with this program's environment less
// every variable named in `unset` or `set`, plus `set` and the case marker `which` (see
// child_case). Waits for the child's end.
inline ChildRun run_in_child(const std::string& which, const platform::Environment& set,
                             const std::vector<std::string>& unset = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  platform::Environment env = platform::read_environment();
  std::erase_if(env, [&](const auto& entry) {
    for (const auto& name : unset) {
      if (child_run_detail::same_name(entry.first, name)) return true;
    }
    for (const auto& [name, value] : set) {
      if (child_run_detail::same_name(entry.first, name)) return true;
    }
    return child_run_detail::same_name(entry.first, kChildCaseVariable);
  });
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
  entries.push_back(std::string(kChildCaseVariable) + "=" + which);

  auto child = platform::ChildProcess::spawn(
      {child_run_detail::own_program().string(),
       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
       "--gtest_brief=1"},
      entries);
  ChildRun run;
  char block[4096];
  while (const std::size_t n = child->read_output(block, sizeof block)) run.output.append(block, n);
  run.status = child->wait();
  // A child that ran no test (a filter that matched nothing) would pass without checking.
  if (run.status == 0 &&
      run.output.find("[==========] 1 test from 1 test suite ran.") == std::string::npos) {
    run.status = -1;
  }
  return run;
}

}  // namespace test_support
