// Parsing JSON text that comes from outside (an HTTP body, a file, a part of a token) within the
// nesting limit of the JSON writers. Pure functions: safe from any thread.
#pragma once

#include <string_view>

#include "utils/json_text.h"

namespace utils {

// The value of `text`. A text nested deeper than kMaxJsonNesting throws JsonNestingError before
// it is parsed: every walk over the value afterwards (copies, record loading, the writers)
// recurses once per level, and a value nested without end would overflow the thread's stack. A
// text that is not JSON throws nlohmann's parse_error, one with a number beyond the range of a
// double its out_of_range (both are nlohmann::json::exception).
nlohmann::json parse_json(std::string_view text);
OrderedJson parse_ordered_json(std::string_view text);

}  // namespace utils
