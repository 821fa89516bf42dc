// How a command hands its result to the Output: with --json the record's dictionary form on one
// line, otherwise its readable form. Shared by every command that prints records; main thread
// only, like Output.
#pragma once

#include <string>
#include <vector>

#include "assets_cli/output.h"
#include "utils/json_text.h"
#include "utils/record.h"

namespace assets_cli {

// --json: `json` on one line; otherwise the text that `readable` gives.
template <class Json, class Readable>
void present(Output& output, const Json& json, Readable readable) {
  if (output.json()) {
    output.write(utils::compact_text(json) + "\n");
  } else {
    output.write(readable());
  }
}

template <class R>
void present_record(Output& output, const R& record, Fields (*fields)(const R&)) {
  present(output, utils::record::dump(record), [&] { return render_fields(fields(record)); });
}

template <class R>
void present_list(Output& output, const std::vector<R>& records,
                  Table (*table)(const std::vector<R>&)) {
  present(output, utils::record::dump_list(records), [&] { return render_table(table(records)); });
}

}  // namespace assets_cli
