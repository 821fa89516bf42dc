#include "assets_cli/error_report.h"

#include "assets_cli/output.h"
#include "utils/log.h"

namespace assets_cli {

// The INI reader's texts name the file, line and option but never a value, so every error is
// shown as its kind and message.
std::string error_line(const std::exception& error) {
  return "error: " + utils::log::exception_kind(error) + ": " + printable(error.what()) + "\n";
}

}  // namespace assets_cli
