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
//
// The parts are in utils/record/: errors, record_type (the tag bases, RecordType, schema_of),
// kinds, fields, schema, operations and hashing. Include this header, which brings them all.
#pragma once

#include "utils/record/errors.h"
#include "utils/record/fields.h"
#include "utils/record/hashing.h"
#include "utils/record/kinds.h"
#include "utils/record/operations.h"
#include "utils/record/record_type.h"
#include "utils/record/schema.h"
