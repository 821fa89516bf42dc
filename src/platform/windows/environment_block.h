// The environment block that CreateProcessW is given, made from "NAME=value" entries. Pure
// functions; safe from any thread. Windows only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/wide_text.h"

namespace platform::windows {

// The name of an environment entry "NAME=value"; a leading "=" belongs to the name (the
// per-drive working directories, "=C:=C:\\work").
inline std::wstring_view variable_name(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// The block CreateProcessW takes: the entries sorted by name without case, in ordinal order,
// as Windows documents for an environment block it is given (its own lookups rely on it), each
// ended by a NUL, and one more NUL.
inline std::wstring environment_block(const std::vector<std::string>& environment) {
  std::vector<std::wstring> entries;
  entries.reserve(environment.size());
  for (const auto& entry : environment) entries.push_back(widen(entry));
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view x = variable_name(a), y = variable_name(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                    static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const auto& entry : entries) block += entry + L'\0';
  block += L'\0';
  return block;
}

}  // namespace platform::windows
