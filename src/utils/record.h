// Schema-driven records: plain structs whose JSON form is a table of field descriptors (JSON key,
// kind, required, allow null, load and dump defaults). Gives load with one ValidationError holding
// the messages per key, dump, the one-line record text, files, and equality and hashing by the
// registered fields. Schemas are built once (on first use, thread-safe) and only read afterwards;
// records hold no shared state and may be handed between threads.
//
// Declaring a record (header):
//
//   struct ProblemSchema;
//   struct Problem : utils::record::SerializableObject {
//     using Schema = ProblemSchema;
//     std::optional<std::string> type_ = "";  // members start at the constructor defaults
//     std::string detail;
//     std::int64_t status = 400;
//     // Registered fields, compared and hashed in this order (may include computed members).
//     auto registered() const { return std::tie(type_, detail, status); }
//   };
//   struct ProblemSchema : utils::record::CustomSchema<Problem> { ProblemSchema(); };
//
// and its schema (.cpp); a member that may be null on load is a std::optional:
//
//   using namespace utils::record;
//   ProblemSchema::ProblemSchema()
//       : CustomSchema({field("type", &Problem::type_, text()).allow_null(),
//                       field("detail", &Problem::detail, text()),
//                       field("status", &Problem::status, integer()).required()}) {}
//
// Use: `auto p = utils::record::loads<Problem>(text);` (throws ValidationError),
// `utils::record::dumps(p)`, `p == q`, `std::hash<Problem>{}(p)`.
//
// A derived record derives from its base struct; its schema starts from the base schema and its
// registered fields from the base ones:
//
//   AssetSchema::AssetSchema()
//       : CustomSchema(schema_of<AssetWithoutVersion>(),
//                      {field("latest_version", &Asset::latest_version,
//                             nested<VersionWithoutAsset>()).required()}) {}
//   auto registered() const {
//     return std::tuple_cat(AssetWithoutVersion::registered(), std::tie(latest_version));
//   }
//
// Computed members (flags derived from loaded values) are filled by overriding
// `instantiate_object` in the schema; it may also refuse the record with a ValidationError.
//
// Variants: records deriving from `SerializableObject` hash lists in order and cannot hash maps;
// records deriving from `identity::SerializableObject` hash through `freeze` (maps and lists
// regardless of order and repetition). Equality is the same in both.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/utc_datetime.h"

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

// Tag bases of the two variants; a record derives from exactly one of them.
struct SerializableObject {};
namespace identity {
struct SerializableObject {};
}  // namespace identity

template <class R>
class CustomSchema;

template <class R>
concept RecordType =
    (std::derived_from<R, SerializableObject> ||
     std::derived_from<R, identity::SerializableObject>)&&requires(const R& record) {
  typename R::Schema;
  record.registered();
};

// The one schema instance of a record kind, built on first use.
template <RecordType R>
const CustomSchema<R>& schema_of() {
  static const typename R::Schema schema;
  return schema;
}

// ---- Kinds: how one value is read from and written to JSON. A kind has `value_type`,
// `value_type load(const Json&) const` (throws FieldError) and `Json dump(const value_type&)
// const`. Null is handled by the field before the kind is asked.

template <class K>
concept FieldKind = requires(const K& kind, const Json& json, const typename K::value_type& v) {
  { kind.load(json) } -> std::same_as<typename K::value_type>;
  { kind.dump(v) } -> std::same_as<Json>;
};

struct Text {
  using value_type = std::string;
  std::string load(const Json& input) const;
  Json dump(const std::string& value) const { return value; }
};

// A whole number (an integral real such as 3.0 is accepted); booleans and out-of-range values
// are refused.
template <class I = std::int64_t>
requires std::integral<I> &&(!std::same_as<I, bool>)struct Integer {
  using value_type = I;
  I load(const Json& input) const {
    if (input.is_number_unsigned()) {
      const auto v = input.get<std::uint64_t>();
      if (std::in_range<I>(v)) return static_cast<I>(v);
    } else if (input.is_number_integer()) {
      const auto v = input.get<std::int64_t>();
      if (std::in_range<I>(v)) return static_cast<I>(v);
    } else if (input.is_number_float()) {
      const auto d = input.get<double>();
      // Inside +-2^63 the conversion is defined; the integral test refuses 3.5, NaN and inf.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
        const auto v = static_cast<std::int64_t>(d);
        if (std::in_range<I>(v)) return static_cast<I>(v);
      }
    }
    throw FieldError(kNotIntegerMessage);
  }
  Json dump(I value) const { return value; }
};

struct Boolean {
  using value_type = bool;
  bool load(const Json& input) const;
  Json dump(bool value) const { return value; }
};

// A non-empty absolute URL ("scheme://host[:port][/path][?query][#fragment]"), or with
// `relative` also a reference that begins with "/".
struct Url {
  using value_type = std::string;
  bool relative = false;
  std::string load(const Json& input) const;
  Json dump(const std::string& value) const { return value; }
};
// True when `text` is accepted by a Url kind with that `relative` option.
bool is_valid_url(std::string_view text, bool relative);

// Any JSON value, unchanged.
struct Raw {
  using value_type = Json;
  Json load(const Json& input) const { return input; }
  Json dump(const Json& value) const { return value; }
};

template <FieldKind K>
struct ListOf {
  using value_type = std::vector<typename K::value_type>;
  K element;
  value_type load(const Json& input) const {
    if (!input.is_array()) throw FieldError(kNotListMessage);
    value_type values;
    values.reserve(input.size());
    Json errors = Json::object();
    for (std::size_t i = 0; i < input.size(); ++i) {
      try {
        if (input[i].is_null()) throw FieldError(kNullMessage);
        values.push_back(element.load(input[i]));
      } catch (const FieldError& error) {
        errors[std::to_string(i)] = error.messages;
      }
    }
    if (!errors.empty()) throw FieldError::nested(std::move(errors));
    return values;
  }
  Json dump(const value_type& values) const {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(element.dump(v));
    return out;
  }
};

// An object whose values are each of one kind; keys are texts.
template <FieldKind K>
struct MapOf {
  using value_type = std::map<std::string, typename K::value_type>;
  K value;
  value_type load(const Json& input) const {
    if (!input.is_object()) throw FieldError(kNotMappingMessage);
    value_type values;
    Json errors = Json::object();
    for (const auto& [key, item] : input.items()) {
      try {
        if (item.is_null()) throw FieldError(kNullMessage);
        values.emplace(key, value.load(item));
      } catch (const FieldError& error) {
        errors[key] = error.messages;
      }
    }
    if (!errors.empty()) throw FieldError::nested(std::move(errors));
    return values;
  }
  Json dump(const value_type& values) const {
    Json out = Json::object();
    for (const auto& [key, v] : values) out[key] = value.dump(v);
    return out;
  }
};

// A nested record, loaded and dumped with its own schema; its messages go under the key.
template <RecordType R>
struct Nested {
  using value_type = R;
  R load(const Json& input) const;
  Json dump(const R& value) const;
};

// The general variant's date-time: ISO 8601 in, ISO 8601 out (see UtcDateTime); a text without
// a zone is UTC.
struct UtcDateTimeField {
  using value_type = UtcDateTime;
  UtcDateTime load(const Json& input) const;
  Json dump(const UtcDateTime& value) const { return value.iso_text(); }
};

// One member of an enumeration kind: its C++ value, its name and its JSON value.
template <class E>
struct EnumMember {
  E member;
  std::string_view name;
  std::string_view value;
};

namespace detail {
std::string input_text(const Json& input);
[[noreturn]] void throw_unknown_enum_member();
}  // namespace detail

// Written and read by the member's value ("Invalid enum value {input}" otherwise).
template <class E>
struct EnumByValue {
  using value_type = E;
  std::span<const EnumMember<E>> members;
  E load(const Json& input) const {
    if (input.is_string()) {
      const auto& text = input.get_ref<const std::string&>();
      for (const auto& m : members) {
        if (m.value == text) return m.member;
      }
    }
    throw FieldError(std::string(kInvalidEnumValueMessage) + detail::input_text(input));
  }
  Json dump(E value) const {
    for (const auto& m : members) {
      if (m.member == value) return std::string(m.value);
    }
    detail::throw_unknown_enum_member();
  }
};

// Written and read by the member's name.
template <class E>
struct EnumByName {
  using value_type = E;
  std::span<const EnumMember<E>> members;
  E load(const Json& input) const {
    if (!input.is_string()) throw FieldError(kEnumNameNotStringMessage);
    const auto& text = input.get_ref<const std::string&>();
    for (const auto& m : members) {
      if (m.name == text) return m.member;
    }
    throw FieldError(std::string(kInvalidEnumMemberMessage) + text);
  }
  Json dump(E value) const {
    for (const auto& m : members) {
      if (m.member == value) return std::string(m.name);
    }
    detail::throw_unknown_enum_member();
  }
};

// Kind factories, for the schema tables.
inline Text text() { return {}; }
template <class I = std::int64_t>
Integer<I> integer() {
  return {};
}
inline Boolean boolean() { return {}; }
inline Url url() { return {false}; }
inline Url relative_url() { return {true}; }
inline Raw raw() { return {}; }
template <FieldKind K>
ListOf<K> list_of(K element) {
  return {std::move(element)};
}
template <FieldKind K>
MapOf<K> map_of(K value) {
  return {std::move(value)};
}
template <RecordType R>
Nested<R> nested() {
  return {};
}
template <RecordType R>
ListOf<Nested<R>> nested_list() {
  return {};
}
inline UtcDateTimeField utc_datetime() { return {}; }
template <class E>
EnumByValue<E> enum_by_value(std::span<const EnumMember<E>> members) {
  return {members};
}
template <class E>
EnumByName<E> enum_by_name(std::span<const EnumMember<E>> members) {
  return {members};
}

// ---- Fields.

// A declared field with its kind erased; works on records of kind R.
template <class R>
struct Field {
  std::string key;
  // Reads input[key] (input is an object) into the record; adds messages under key to errors.
  std::function<void(const Json& input, R& record, Json& errors)> load;
  // Writes the record's member under key into output (an object).
  std::function<void(const R& record, Json& output)> dump;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The descriptor that `field` builds; converts to Field<D> for R and every record derived from
// R. The member is of the kind's value type, or a std::optional of it (none is written as null).
template <class R, class M, FieldKind K>
class FieldSpec {
 public:
  using value_type = typename K::value_type;
  static constexpr bool kOptional = detail::IsOptional<M>::value;
  static_assert(std::same_as<M, value_type> || std::same_as<M, std::optional<value_type>>,
                "the member type must be the kind's value type or a std::optional of it");

  FieldSpec(std::string key, M R::*member, K kind)
      : key_(std::move(key)), member_(member), kind_(std::move(kind)) {}

  // Absence from the input is an error.
  FieldSpec required() const {
    auto copy = *this;
    copy.required_ = true;
    return copy;
  }
  // A JSON null is accepted and becomes none.
  FieldSpec allow_null() const requires kOptional {
    auto copy = *this;
    copy.allow_null_ = true;
    return copy;
  }
  // Stored when the key is absent from the input.
  FieldSpec load_default(M value) const {
    auto copy = *this;
    copy.load_default_ = std::move(value);
    return copy;
  }
  // Written instead of null when the member is none.
  FieldSpec dump_default(value_type value) const requires kOptional {
    auto copy = *this;
    copy.dump_default_ = std::move(value);
    return copy;
  }

  template <class D>
  requires std::derived_from<D, R>
  operator Field<D>() const {  // NOLINT(google-explicit-constructor): used in schema tables
    return Field<D>{key_,
                    [field = *this](const Json& input, D& record, Json& errors) {
                      field.load_into(input, static_cast<R&>(record), errors);
                    },
                    [field = *this](const D& record, Json& output) {
                      field.dump_from(static_cast<const R&>(record), output);
                    }};
  }

 private:
  void load_into(const Json& input, R& record, Json& errors) const {
    const auto found = input.find(key_);
    if (found == input.end()) {
      if (required_) {
        errors[key_] = Json::array({kMissingMessage});
      } else if (load_default_) {
        record.*member_ = *load_default_;
      }
      return;
    }
    if (found->is_null()) {
      if (allow_null_) {
        if constexpr (kOptional) record.*member_ = std::nullopt;
      } else {
        errors[key_] = Json::array({kNullMessage});
      }
      return;
    }
    try {
      record.*member_ = kind_.load(*found);
    } catch (const FieldError& error) {
      errors[key_] = error.messages;
    }
  }

  void dump_from(const R& record, Json& output) const {
    const M& value = record.*member_;
    if constexpr (kOptional) {
      if (!value) {
        output[key_] = dump_default_ ? kind_.dump(*dump_default_) : Json(nullptr);
        return;
      }
      output[key_] = kind_.dump(*value);
    } else {
      output[key_] = kind_.dump(value);
    }
  }

  std::string key_;
  M R::*member_;
  K kind_;
  bool required_ = false;
  bool allow_null_ = false;
  std::optional<M> load_default_;
  std::optional<value_type> dump_default_;
};

// A field: JSON key, the member it fills, its kind. Options are chained: .required(),
// .allow_null(), .load_default(v), .dump_default(v).
template <class R, class M, FieldKind K>
FieldSpec<R, M, K> field(std::string key, M R::*member, K kind) {
  return FieldSpec<R, M, K>(std::move(key), member, std::move(kind));
}

// ---- Schemas.

template <class R>
class CustomSchema {
 public:
  using record_type = R;

  explicit CustomSchema(std::vector<Field<R>> fields) : fields_(std::move(fields)) {}
  // The base record's fields, then `fields`; a field of the same key replaces the base one.
  template <class B>
  requires std::derived_from<R, B> &&
      (!std::same_as<R, B>)CustomSchema(const CustomSchema<B>& base, std::vector<Field<R>> fields) {
    for (const auto& inherited : base.fields()) {
      fields_.push_back(
          Field<R>{inherited.key,
                   [load = inherited.load](const Json& input, R& record, Json& errors) {
                     load(input, static_cast<B&>(record), errors);
                   },
                   [dump = inherited.dump](const R& record, Json& output) {
                     dump(static_cast<const B&>(record), output);
                   }});
    }
    for (auto& own : fields) {
      const auto same_key = std::find_if(fields_.begin(), fields_.end(),
                                         [&](const Field<R>& f) { return f.key == own.key; });
      if (same_key != fields_.end()) {
        *same_key = std::move(own);
      } else {
        fields_.push_back(std::move(own));
      }
    }
  }
  virtual ~CustomSchema() = default;

  const std::vector<Field<R>>& fields() const { return fields_; }

  // Runs after every load whose fields all validated (nested records first). Override to fill
  // computed members; throw ValidationError to refuse the record.
  virtual void instantiate_object(R& /*record*/) const {}

  // Loads one object. Undeclared keys are dropped. Throws ValidationError.
  R load(const Json& input) const {
    Json errors = Json::object();
    R record = load_or_collect(input, errors);
    if (!errors.empty()) throw ValidationError(std::move(errors));
    return record;
  }
  // The list form: an array of objects; messages are keyed by the index.
  std::vector<R> load_many(const Json& input) const {
    if (!input.is_array()) {
      throw ValidationError(Json{{std::string(kSchemaKey), Json::array({kInvalidInputMessage})}});
    }
    std::vector<R> records;
    records.reserve(input.size());
    Json errors = Json::object();
    for (std::size_t i = 0; i < input.size(); ++i) {
      Json own = Json::object();
      records.push_back(load_or_collect(input[i], own));
      if (!own.empty()) errors[std::to_string(i)] = std::move(own);
    }
    if (!errors.empty()) throw ValidationError(std::move(errors));
    return records;
  }

  Json dump(const R& record) const {
    Json out = Json::object();
    for (const auto& f : fields_) f.dump(record, out);
    return out;
  }
  Json dump_list(const std::vector<R>& records) const {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(dump(r));
    return out;
  }

  // Loads into a fresh record and adds the messages to `errors` (an object) instead of throwing;
  // instantiate_object runs only when no message was added.
  R load_or_collect(const Json& input, Json& errors) const {
    R record{};
    if (!input.is_object()) {
      errors[std::string(kSchemaKey)] = Json::array({kInvalidInputMessage});
      return record;
    }
    Json own = Json::object();
    for (const auto& f : fields_) f.load(input, record, own);
    if (own.empty()) {
      try {
        instantiate_object(record);
      } catch (const ValidationError& error) {
        own = error.messages();
      }
    }
    if (!own.empty()) errors.update(own);
    return record;
  }

 private:
  std::vector<Field<R>> fields_;
};

template <RecordType R>
R Nested<R>::load(const Json& input) const {
  Json errors = Json::object();
  R record = schema_of<R>().load_or_collect(input, errors);
  if (!errors.empty()) throw FieldError::nested(std::move(errors));
  return record;
}

template <RecordType R>
Json Nested<R>::dump(const R& value) const {
  return schema_of<R>().dump(value);
}

// ---- Record operations.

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

// ---- Hashing.

namespace detail {
template <class>
inline constexpr bool kAlwaysFalse = false;
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

inline constexpr std::size_t kNoneHash = 0x5bd1e995u;

// Order-dependent combination of one more hash.
std::size_t combine(std::size_t seed, std::size_t value);
// Order- and repetition-independent hash of a set of element hashes.
std::size_t set_hash(std::vector<std::size_t> hashes);
// A JSON scalar (arrays and objects throw UnhashableError); integral reals hash like integers.
std::size_t json_plain_hash(const Json& value);
std::size_t json_general_hash(const Json& value);
std::size_t json_freeze_hash(const Json& value);

template <class T>
std::size_t plain_hash(const T& value);
}  // namespace detail

template <RecordType R>
std::size_t hash(const R& record);

// The hash of freeze(value) of the identity variant: a map hashes as the set of its (key,
// frozen value) pairs and a list as the set of its elements (which must be hashable as they are);
// any other value as itself.
template <class T>
std::size_t freeze(const T& value) {
  using detail::plain_hash;
  if constexpr (detail::IsOptional<T>::value) {
    return value ? freeze(*value) : detail::kNoneHash;
  } else if constexpr (std::same_as<T, Json>) {
    return detail::json_freeze_hash(value);
  } else if constexpr (detail::IsVector<T>::value) {
    std::vector<std::size_t> hashes;
    for (const auto& e : value) hashes.push_back(plain_hash(e));
    return detail::set_hash(std::move(hashes));
  } else if constexpr (detail::IsMap<T>::value) {
    std::vector<std::size_t> hashes;
    for (const auto& [k, v] : value) hashes.push_back(detail::combine(plain_hash(k), freeze(v)));
    return detail::set_hash(std::move(hashes));
  } else {
    return plain_hash(value);
  }
}

namespace detail {

// A value that is hashable as it is: no lists or maps (a compile error) except inside raw JSON
// (UnhashableError).
template <class T>
std::size_t plain_hash(const T& value) {
  if constexpr (RecordType<T>) {
    return record::hash(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? plain_hash(*value) : kNoneHash;
  } else if constexpr (std::same_as<T, Json>) {
    return json_plain_hash(value);
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    static_assert(kAlwaysFalse<T>, "a list or map cannot be hashed here");
    return 0;
  } else if constexpr (std::is_enum_v<T>) {
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
  } else {
    return std::hash<T>{}(value);
  }
}

// The general variant: a list hashes as the sequence of its elements; maps cannot be hashed.
template <class T>
std::size_t general_hash(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? general_hash(*value) : kNoneHash;
  } else if constexpr (std::same_as<T, Json>) {
    return json_general_hash(value);
  } else if constexpr (IsVector<T>::value) {
    std::size_t seed = value.size();
    for (const auto& e : value) seed = combine(seed, plain_hash(e));
    return seed;
  } else if constexpr (IsMap<T>::value) {
    static_assert(kAlwaysFalse<T>, "a map field cannot be hashed in the general variant");
    return 0;
  } else {
    return plain_hash(value);
  }
}

}  // namespace detail

// The hash of the registered fields in order, each made hashable by the record's variant.
// Records that compare equal hash equal. Throws UnhashableError for unhashable raw JSON.
template <RecordType R>
std::size_t hash(const R& record) {
  return std::apply(
      [](const auto&... values) {
        std::size_t seed = sizeof...(values);
        if constexpr (std::derived_from<R, identity::SerializableObject>) {
          ((seed = detail::combine(seed, freeze(values))), ...);
        } else {
          ((seed = detail::combine(seed, detail::general_hash(values))), ...);
        }
        return seed;
      },
      record.registered());
}

}  // namespace utils::record

template <class R>
requires utils::record::RecordType<R>
struct std::hash<R> {
  std::size_t operator()(const R& record) const { return utils::record::hash(record); }
};
