// The three JSON text styles the agent writes, all ASCII-only (non-ASCII as lower-case \u escapes,
// surrogate pairs beyond the BMP, "/" not escaped) with Python-compatible number forms.
// Pure functions: safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace utils {

using OrderedJson = nlohmann::ordered_json;

// Indented by 2, "," at line ends, no blank after ":", keys in insertion order (the wire frames).
std::string wire_text(const OrderedJson& value);
std::string wire_text(const nlohmann::json& value);

// One line, ", " between members and ": " after keys, keys in insertion order.
std::string compact_text(const OrderedJson& value);
std::string compact_text(const nlohmann::json& value);

// One line like compact_text, but with object keys sorted by code point (the record form).
std::string record_text(const OrderedJson& value);
std::string record_text(const nlohmann::json& value);

// A JSON string literal (with quotes) in the ASCII-only escape form. Invalid UTF-8 bytes are
// written as \ufffd so the output is always valid JSON.
std::string quote_json_string(std::string_view text);

// The size quote_json_string(text) has, counted without writing it: what a text adds to a reply
// in every one of the three styles. Linear in the text; allocates nothing.
std::size_t quoted_json_size(std::string_view text);

// A real number as Python's repr writes it: shortest round-trip digits, at least one decimal
// ("1.0"), exponent form ("1e+16", "1.5e-05") below 1e-4 and from 1e16; NaN, Infinity, -Infinity.
std::string python_float_text(double value);

}  // namespace utils
