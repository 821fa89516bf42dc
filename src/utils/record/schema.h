// The schemas of utils/record: a record kind's table of fields, with load (one ValidationError
// holding the messages per key), the list forms and dump. Read-only after construction, so one
// schema serves every thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "utils/record/errors.h"
#include "utils/record/fields.h"
#include "utils/record/kinds.h"
#include "utils/record/record_type.h"

namespace utils::record {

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

}  // namespace utils::record
