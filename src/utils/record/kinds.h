// The kinds of utils/record: how one value is read from and written to JSON. A kind has
// `value_type`, `value_type load(const Json&) const` (throws FieldError) and `Json dump(const
// value_type&) const`. Null is handled by the field before the kind is asked. Kinds are
// immutable values; Nested's members are defined with the schemas (record/schema.h).
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/record/errors.h"
#include "utils/record/record_type.h"
#include "utils/utc_datetime.h"

namespace utils::record {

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

}  // namespace utils::record
