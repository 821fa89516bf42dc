#include "assets_cli/error_report.h"

#include <string_view>

#include "agent/settings/ini_config_parser.h"
#include "assets_cli/output.h"
#include "utils/log.h"

namespace assets_cli {
namespace {

std::string ini_error_text(const agent::IniConfigError& error) {
  if (dynamic_cast<const agent::InterpolationSyntaxError*>(&error) != nullptr) {
    // Its text quotes the rest of the value after the "$".
    return "a value holds a \"$\" that starts no \"${...}\" reference; write a literal \"$\" as "
           "\"$$\" (the value is not shown)";
  }
  std::string_view text = error.what();
  // Later lines quote the lines of the file; " Raw value:" precedes a value.
  text = text.substr(0, text.find('\n'));
  text = text.substr(0, text.find(" Raw value:"));
  return std::string(text);
}

}  // namespace

std::string error_line(const std::exception& error) {
  const auto* ini_error = dynamic_cast<const agent::IniConfigError*>(&error);
  const std::string message = ini_error != nullptr ? ini_error_text(*ini_error) : error.what();
  return "error: " + utils::log::exception_kind(error) + ": " + printable(message) + "\n";
}

}  // namespace assets_cli
