// The failures of utils/record: ValidationError (what a load throws), UnhashableError, and the
// FieldError a kind throws inside a load, with the serialiser's message texts. Immutable values.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace utils::record {

using Json = nlohmann::json;

// The messages of the serialiser (the enumeration ones are completed with the input).
inline constexpr std::string_view kMissingMessage = "Missing data for required field.";
inline constexpr std::string_view kNullMessage = "Field may not be null.";
inline constexpr std::string_view kInvalidInputMessage = "Invalid input type.";
inline constexpr std::string_view kNotStringMessage = "Not a valid string.";
inline constexpr std::string_view kNotIntegerMessage = "Not a valid integer.";
inline constexpr std::string_view kNotBooleanMessage = "Not a valid boolean.";
inline constexpr std::string_view kNotUrlMessage = "Not a valid URL.";
inline constexpr std::string_view kNotListMessage = "Not a valid list.";
inline constexpr std::string_view kNotMappingMessage = "Not a valid mapping type.";
inline constexpr std::string_view kNotDateTimeMessage = "Not a valid datetime.";
inline constexpr std::string_view kInvalidEnumValueMessage = "Invalid enum value ";
inline constexpr std::string_view kEnumNameNotStringMessage = "Enum name must be string";
inline constexpr std::string_view kInvalidEnumMemberMessage = "Invalid enum member ";
// Key of the messages about the input as a whole.
inline constexpr std::string_view kSchemaKey = "_schema";

// Input that does not make a record. `messages()` maps each offending key to the list of its
// messages, or, for a nested record, list or map, to the messages of its own keys (list indexes
// as text). what() is the messages as one line of JSON.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(Json messages);
  const Json& messages() const noexcept { return messages_; }

 private:
  Json messages_;
};

// A registered value that cannot be hashed (a list or map inside a list; a map in the general
// variant), met at run time inside a raw JSON value.
class UnhashableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a kind's load: `messages` is a list of texts or an object of nested messages.
// Caught by the field that owns the kind; never leaves a load.
struct FieldError : std::exception {
  explicit FieldError(std::string_view message) : messages(Json::array({message})) {}
  // The messages of a nested value: an object keyed by its keys or list indexes.
  static FieldError nested(Json messages) {
    FieldError error{std::string_view{}};
    error.messages = std::move(messages);
    return error;
  }
  const char* what() const noexcept override { return "invalid field value"; }
  Json messages;
};

}  // namespace utils::record
