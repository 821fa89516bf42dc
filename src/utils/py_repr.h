// Texts written the way Python's repr() writes them: quoted strings and lists of strings, as the
// agent's messages and log lines show them ("['a', 'b']"). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The repr of a text given as UTF-8: single quotes unless the text holds a single quote and no
// double quote; backslash, the quote, \t \n \r and unprintable characters escaped. Bytes that are
// not valid UTF-8 are shown as \udcXX, as Python shows undecodable command-line bytes.
std::string py_repr(std::string_view text);

// "['a', 'b']"; "[]" for an empty list.
std::string py_list_repr(const std::vector<std::string>& items);

// "True" / "False".
inline std::string_view py_bool(bool value) { return value ? "True" : "False"; }

}  // namespace utils
