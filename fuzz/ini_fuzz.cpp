// The settings file: parsing, then every value of every section expanded (references across
// sections, "$$", depth and size limits).
#include <cstdint>

#include "agent/settings/ini_config_parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  agent::IniConfigParser parser;
  try {
    parser.read_string(fuzz::as_text(data, size), "fuzz.ini");
  } catch (const agent::IniConfigError&) {
    return 0;
  }
  auto sections = parser.sections();
  sections.push_back("DEFAULT");
  for (const auto& section : sections) {
    try {
      for (const auto& [key, value] : parser.get_config_items_by_section(section)) {
        (void)parser.get(section, key);
      }
    } catch (const agent::IniConfigError&) {
    }
  }
  return 0;
}
