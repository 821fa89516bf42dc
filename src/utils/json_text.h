// The three JSON text styles the agent writes, all ASCII-only (non-ASCII as lower-case \u escapes,
// surrogate pairs beyond the BMP, "/" not escaped) with Python-compatible number forms.
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils {

using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted in JSON from outside and written by the
// writers below. Real frames nest a handful of levels; the bound keeps every recursive walk over
// such a value (nlohmann's copies, these writers, the XML-RPC conversion) a few hundred frames
// deep, far from the end of any thread's stack.
inline constexpr std::size_t kMaxJsonNesting = 512;

// The writers below refuse a value nested deeper than kMaxJsonNesting.
class JsonNestingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A JSON number kept as the exact text it was received in (as a binary value of this subtype):
// the writers copy the text unchanged, so that a number neither double nor 64-bit integer can
// hold ("18446744073709551616", "1e-400", "-0") is echoed as it came. `text` must be a JSON number.
inline constexpr std::uint64_t kNumberTextSubtype = 0x4e54;  // "NT"
OrderedJson number_text_value(std::string_view text);

// An empty object with room for `members` members. An ordered object that grows copies every
// member it holds (its key-value pairs cannot be moved without the risk of a throw), and a member
// can be a result or an image of megabytes: objects that take such members are sized first.
OrderedJson object_with_room(std::size_t members);

// Each writer throws JsonNestingError for a value nested deeper than kMaxJsonNesting and writes a
// number_text_value as its text.

// Indented by 2, "," at line ends, no blank after ":", keys in insertion order (the wire frames).
std::string wire_text(const OrderedJson& value);
std::string wire_text(const nlohmann::json& value);

// One line, ", " between members and ": " after keys, keys in insertion order.
std::string compact_text(const OrderedJson& value);
std::string compact_text(const nlohmann::json& value);

// One line like compact_text, but with object keys sorted by code point (the record form).
std::string record_text(const OrderedJson& value);
std::string record_text(const nlohmann::json& value);

// The start of a text and the size the whole text would have.
struct TextStart {
  std::string text;
  std::size_t full_size = 0;
};

// The first `max_bytes` of wire_text / compact_text without building the rest: for log lines
// and size checks on values that may be huge. Time is linear in the size of the value, memory
// bounded by `max_bytes`.
TextStart wire_text_start(const OrderedJson& value, std::size_t max_bytes);
TextStart compact_text_start(const OrderedJson& value, std::size_t max_bytes);

// wire_text of a value that is sent as it is written, without copying its long strings: every
// string of at least `borrow_from` bytes that is written without escapes (a base64 image or
// result) stays where it is in the value, and the text refers to it. The value must outlive the
// text and stay unchanged. Up to `max_bytes` of the text are kept; past that (full_size >
// max_bytes) only full_size is meaningful.
struct BorrowedText {
  std::string own;  // the text but for the borrowed strings
  // The borrowed strings in text order, each with the offset in `own` where it belongs.
  std::vector<std::pair<std::size_t, std::string_view>> borrowed;
  std::size_t full_size = 0;  // the size of the whole text
};
BorrowedText wire_text_borrowing(const OrderedJson& value, std::size_t max_bytes,
                                 std::size_t borrow_from);

// The deepest nesting of arrays and objects in a JSON text, counted without parsing it (brackets
// inside strings do not count); the scan stops and returns `stop_above` + 1 as soon as the depth
// passes `stop_above`. Text that is not JSON gives a meaningless but finite answer. Never
// recursive, constant memory.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above = kMaxJsonNesting);

// The exact text of the number that member `key` of the top-level object of `text` holds (the
// last one when the key repeats, as the parser keeps the last), or nullopt when the text is no
// object, the member is missing or holds something else. Meaningful only for text that parses as
// JSON. Never recursive.
std::optional<std::string_view> top_level_number_text(std::string_view text, std::string_view key);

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
