#include "utils/problem.h"

namespace utils {

ProblemSchema::ProblemSchema()
    : CustomSchema({
          record::field("type", &Problem::type_, record::text()).allow_null(),
          record::field("title", &Problem::title, record::text()).allow_null(),
          record::field("detail", &Problem::detail, record::text()),
          record::field("status", &Problem::status, record::integer()),
      }) {}

}  // namespace utils
