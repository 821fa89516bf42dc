// Whole numbers written as Python's int() reads them in base 10. Only the syntax: callers that
// accept less say so on top. Pure function: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace utils {

// Optional ASCII blanks (" ", "\t", "\n", "\v", "\f", "\r") around, an optional "+" or "-", then
// decimal digits with single "_" between them. Nothing when the text is no whole number or does
// not fit 64 bits.
std::optional<std::int64_t> parse_python_int(std::string_view text);

}  // namespace utils
