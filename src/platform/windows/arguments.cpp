#include "platform/arguments.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include "platform/windows/wide_text.h"

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  // CommandLineToArgvW splits by the same rules as the C runtime that made `argv`.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  }
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(windows::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace platform
