#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "utils/log.h"

namespace fuzz {

namespace {

// The trees make_tree made, removed when the target exits: libFuzzer ends a run (-runs,
// -max_total_time, the last input given) through exit, which runs the handler. Constructed before
// the handler is registered, so it is still there when the handler runs.
std::vector<std::filesystem::path>& made_trees() {
  static std::vector<std::filesystem::path> trees;
  return trees;
}

void remove_made_trees() {
  for (const auto& tree : made_trees()) {
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
  }
}

}  // namespace

void silence_logs() { utils::log::install_outputs({}, spdlog::level::off); }

std::vector<std::string_view> split_parts(std::string_view input, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  parts.resize(max_parts);
  return parts;
}

std::filesystem::path make_tree(const std::string& name, std::initializer_list<const char*> files) {
  const std::filesystem::path tree =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(tree);
  if (made_trees().empty()) std::atexit(remove_made_trees);
  made_trees().push_back(tree);
  for (const char* file : files) {
    const std::filesystem::path path = tree / file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  return tree;
}

}  // namespace fuzz
