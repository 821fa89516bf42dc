// Problem: the error body that the asset manager service answers with ("type", "title", "detail"
// and "status" of an RFC 7807 problem; other members are dropped). A plain record value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "utils/record.h"

namespace utils {

struct ProblemSchema;

struct Problem : record::SerializableObject {
  using Schema = ProblemSchema;

  std::optional<std::string> type_ = "";  // the error code ("error/..."); none when sent as null
  std::optional<std::string> title = "";
  std::string detail;
  std::int64_t status = 400;

  auto registered() const { return std::tie(type_, title, detail, status); }
};

struct ProblemSchema : record::CustomSchema<Problem> {
  ProblemSchema();
};

}  // namespace utils
