// The asset manager's record bodies (index, changes, asset, version, lock, lists of them) and its
// problem bodies turned into exceptions. A record that loads is dumped and loaded again, which
// must give the same record. Input: one selector byte, then the body.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "asset_manager/client/error_handler.h"
#include "asset_manager/client/exceptions.h"
#include "asset_manager/common/index.h"
#include "asset_manager/common/records.h"
#include "fuzz_support.h"
#include "utils/http.h"
#include "utils/record.h"

namespace {

template <class R>
void round_trip(std::string_view body) {
  R record;
  try {
    record = utils::record::loads<R>(body);
  } catch (const std::exception&) {
    return;
  }
  const std::string text = utils::record::dumps(record);
  try {
    if (!(utils::record::loads<R>(text) == record)) std::abort();
  } catch (const std::exception&) {
    std::abort();
  }
}

template <class R>
void list_round_trip(std::string_view body) {
  try {
    const auto records = utils::record::loads_many<R>(body);
    (void)utils::record::dump_list(records).dump();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      round_trip<asset_manager::Index>(body);
      break;
    case 1:
      round_trip<asset_manager::Changes>(body);
      break;
    case 2:
      round_trip<asset_manager::Asset>(body);
      break;
    case 3:
      round_trip<asset_manager::Version>(body);
      break;
    case 4:
      round_trip<asset_manager::Lock>(body);
      break;
    case 5:
      list_round_trip<asset_manager::Asset>(body);
      break;
    case 6:
      list_round_trip<asset_manager::Version>(body);
      break;
    default:
      try {
        asset_manager::translate_exception(utils::http::StatusError(
            409, "Conflict", {{"Content-Type", "application/problem+json"}}, std::string(body),
            "http://asset-manager/assets"));
      } catch (const asset_manager::AssetManagerException&) {
      }
      break;
  }
  return 0;
}
