// What makes a struct a record of utils/record: one of the two tag bases, a Schema and its
// registered fields; and the one schema instance of each record kind (built on first use,
// thread-safe, then only read).
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>

namespace utils::record {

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

namespace detail {
// A std::optional member: none loads from null and is written as null (fields) or hashes as
// None (hashing).
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

}  // namespace utils::record
