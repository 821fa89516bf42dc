// White-space trimming and line splitting with the rules of the asset files (SuiteInfo,
// .vamignore): every Unicode white space and line separator counts, not only ASCII ones.
// Pure functions over UTF-8 text; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace asset_manager {

// `text` without the white space at both ends (ASCII white space, the information separators
// U+001C..U+001F, U+0085, U+00A0 and the Unicode space and line separators).
std::string_view strip_white_space(std::string_view text);

// The lines of `text`, without their breaks. A break is LF, CR LF, CR, VT, FF, U+001C..U+001E,
// U+0085, U+2028 or U+2029; no empty line follows a final break.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace asset_manager
