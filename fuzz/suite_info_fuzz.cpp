// A suite's SuiteInfo file: parsing, the helper and helped suite lists, their rewrite, and the
// written text, which must read back to the same map. The format has no escapes: a quote, a brace
// or a NUL inside a key or value can change how the written text splits (the tool's own files
// never hold such values), so the round trips are checked for maps and paths without them.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "asset_manager/common/plain_text.h"
#include "asset_manager/common/suite_info.h"
#include "fuzz_support.h"

using asset_manager::ReadWriteSuiteInfo;
using asset_manager::SuiteInfoDict;
using asset_manager::SuiteInfoModifier;
using asset_manager::UnableToLoadSuiteInfoException;

namespace {

bool plain(std::string_view text, std::string_view also_special = {}) {
  return text.find_first_of(std::string_view("\"{}\\\0", 5)) == std::string_view::npos &&
         text.find_first_of(also_special) == std::string_view::npos;
}

// Every key and value plain, except the values of the two lists when `but_lists`.
bool plain(const SuiteInfoDict& dict, bool but_lists = false) {
  for (const auto& [key, value] : dict.entries()) {
    const bool list = key == "helperSuitesInfo" || key == "helpedSuitesInfo";
    if (!plain(key) || (!plain(value) && !(but_lists && list))) return false;
  }
  return true;
}

bool plain(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (!plain(path, ";,()") || path != asset_manager::strip_white_space(path)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  if (text.empty()) return 0;  // an empty text means "read the file"
  const ReadWriteSuiteInfo reader("/nonexistent/SuiteInfo");
  SuiteInfoDict dict;
  try {
    dict = reader.get_suite_info_dict(text);
  } catch (const UnableToLoadSuiteInfoException&) {
    return 0;
  }
  const std::string written = ReadWriteSuiteInfo::to_text(dict);
  if (plain(dict)) {
    try {
      if (!(reader.get_suite_info_dict(written) == dict)) std::abort();
    } catch (const UnableToLoadSuiteInfoException&) {
      std::abort();
    }
  }

  SuiteInfoModifier modifier(dict);
  std::vector<std::string> helpers;
  std::vector<std::string> helped;
  try {
    helpers = SuiteInfoModifier::replace_backslash_in_path_list(modifier.get_helper_suites());
    helped = SuiteInfoModifier::replace_backslash_in_path_list(modifier.get_helped_suites());
  } catch (const UnableToLoadSuiteInfoException&) {
    return 0;
  } catch (const asset_manager::SuiteInfoSyntaxError&) {
    return 0;  // a stray "}" inside a list entry reaches the caller as it is
  }
  // Lists that were read are written so that they read back the same.
  modifier.replace_help_suite_paths(helpers, helped);
  if (!plain(helpers) || !plain(helped) || !plain(dict, true)) return 0;
  try {
    SuiteInfoDict reread = reader.get_suite_info_dict(ReadWriteSuiteInfo::to_text(dict));
    const SuiteInfoModifier reread_lists(reread);
    if (reread_lists.get_helper_suites() != helpers) std::abort();
    if (reread_lists.get_helped_suites() != helped) std::abort();
  } catch (const UnableToLoadSuiteInfoException&) {
    std::abort();
  }
  return 0;
}
