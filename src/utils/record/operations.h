// The operations on records of utils/record: load and dump through the kind's schema, from and
// to JSON text, open files and paths, and equality by the registered fields. Free functions over
// the caller's values and the read-only schemas: safe from any thread.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record/errors.h"
#include "utils/record/record_type.h"
#include "utils/record/schema.h"

namespace utils::record {

template <RecordType R>
R load(const Json& input) {
  return schema_of<R>().load(input);
}
template <RecordType R>
std::vector<R> load_many(const Json& input) {
  return schema_of<R>().load_many(input);
}

namespace detail {
// Parses JSON text; a text that is not JSON throws nlohmann::json::parse_error.
Json parse_text(std::string_view text);
std::string read_stream(std::istream& file);
std::string read_path(const std::filesystem::path& path);
void write_stream(std::ostream& file, const std::string& text);
void write_path(const std::filesystem::path& path, const std::string& text);
std::string record_json_text(const Json& value);
}  // namespace detail

template <RecordType R>
R loads(std::string_view text) {
  return load<R>(detail::parse_text(text));
}
template <RecordType R>
std::vector<R> loads_many(std::string_view text) {
  return load_many<R>(detail::parse_text(text));
}
// Reads the rest of an open file (std::ios_base::failure when reading fails).
template <RecordType R>
R load_from_file(std::istream& file) {
  return loads<R>(detail::read_stream(file));
}
template <RecordType R>
std::vector<R> load_many_from_file(std::istream& file) {
  return loads_many<R>(detail::read_stream(file));
}
// Reads a UTF-8 file (std::filesystem::filesystem_error when it cannot be opened or read).
template <RecordType R>
R load_from_file_path(const std::filesystem::path& path) {
  return loads<R>(detail::read_path(path));
}
template <RecordType R>
std::vector<R> load_many_from_file_path(const std::filesystem::path& path) {
  return loads_many<R>(detail::read_path(path));
}

template <RecordType R>
Json dump(const R& record) {
  return schema_of<R>().dump(record);
}
template <RecordType R>
Json dump_list(const std::vector<R>& records) {
  return schema_of<R>().dump_list(records);
}
// One line, keys sorted at every level, ", " and ": ", ASCII-only, no line end.
template <RecordType R>
std::string dumps(const R& record) {
  return detail::record_json_text(dump(record));
}
// Writes dumps() to an open file, no line end.
template <RecordType R>
void dump_to_file(const R& record, std::ostream& file) {
  detail::write_stream(file, dumps(record));
}
// Creates or empties the file (its folder must exist) and writes dumps() as UTF-8.
template <RecordType R>
void dump_to_file_path(const R& record, const std::filesystem::path& path) {
  detail::write_path(path, dumps(record));
}

// Equality by the registered fields (nested records by the same rule). Found by argument-
// dependent lookup through the tag bases.
template <RecordType R>
bool operator==(const R& a, const R& b) {
  return a.registered() == b.registered();
}
namespace identity {
using record::operator==;
}  // namespace identity

}  // namespace utils::record
