#include "utils/json_parse.h"

#include <string>

namespace utils {
namespace {

void check_nesting(std::string_view text) {
  if (json_nesting_depth(text) > kMaxJsonNesting) {
    throw JsonNestingError("JSON text of " + std::to_string(text.size()) +
                           " bytes is nested deeper than " + std::to_string(kMaxJsonNesting) +
                           " levels");
  }
}

}  // namespace

nlohmann::json parse_json(std::string_view text) {
  check_nesting(text);
  return nlohmann::json::parse(text);
}

OrderedJson parse_ordered_json(std::string_view text) {
  check_nesting(text);
  return OrderedJson::parse(text);
}

}  // namespace utils
