// An asset's .vamignore file: reading the patterns, matching them against a small fixed tree
// (hidden names, nested folders, a link loop), and writing them back, which must read back to the
// same rules.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "asset_manager/client/ignore_rules.h"
#include "fuzz_support.h"
#include "utils/glob.h"

namespace {

std::filesystem::path tree;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  tree = fuzz::make_tree("nuv-fuzz-vamignore",
                         {"SuiteInfo", "Scripts/main.script", "Scripts/.hidden.script",
                          "Images/a.png", "Images/sub/b [1].png", ".vam/index", ".vamignore",
                          "Results/run 1/log.txt", "deep/a/b/c/d/e.txt"});
  std::filesystem::create_directory_symlink("..", tree / "deep/a/loop");
  std::filesystem::create_symlink("missing", tree / "Images/broken.png");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in{std::string(fuzz::as_text(data, size))};
  const asset_manager::IgnoreRules rules = asset_manager::read_vam_ignore(in);
  // Written rules read back the same, except a pattern that begins with "#": the format has no
  // escape for it, and a line that begins with "#" is a comment.
  std::ostringstream out;
  rules.write_vam_ignore(out);
  std::istringstream written(out.str());
  auto expected = rules.patterns();
  std::erase_if(expected, [](const std::string& pattern) { return pattern.starts_with('#'); });
  if (asset_manager::read_vam_ignore(written).patterns() != expected) std::abort();
  try {
    const auto ignored = rules.get_ignored_files(tree);
    const auto noticed = rules.get_noticed_files(tree);
    for (const auto& path : noticed) {
      if (ignored.count(path) != 0) std::abort();
    }
  } catch (const utils::glob::PatternError&) {
  } catch (const utils::glob::ListingError&) {
  }
  return 0;
}
