// The fields of utils/record: a JSON key, the member it fills and its kind, with the options
// required, allow null, load default and dump default. Built into schema tables; immutable.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "utils/record/errors.h"
#include "utils/record/kinds.h"
#include "utils/record/record_type.h"

namespace utils::record {

// A declared field with its kind erased; works on records of kind R.
template <class R>
struct Field {
  std::string key;
  // Reads input[key] (input is an object) into the record; adds messages under key to errors.
  std::function<void(const Json& input, R& record, Json& errors)> load;
  // Writes the record's member under key into output (an object).
  std::function<void(const R& record, Json& output)> dump;
};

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

}  // namespace utils::record
