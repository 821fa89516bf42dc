// Hashing of records of utils/record by their registered fields, in the two variants (plain and
// identity::SerializableObject), and the std::hash of every record. Pure functions.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/record/errors.h"
#include "utils/record/record_type.h"

namespace utils::record {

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
