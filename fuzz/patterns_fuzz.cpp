// File-name patterns: the file actions' glob over a small fixed tree (hidden names, a link loop,
// a broken link), one name against one pattern element, escaping, and the image-name patterns
// over a result text. Input: the pattern, NUL, a name, NUL, a result text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/actions/result_images.h"
#include "agent/drive/xmlrpc_value.h"
#include "fuzz_support.h"
#include "utils/glob.h"

namespace {

std::filesystem::path tree;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  tree =
      fuzz::make_tree("nuv-fuzz-patterns",
                      {"suite/Scripts/main.script", "suite/Scripts/.hidden", "suite/Images/a.png",
                       "suite/Images/[x].png", "suite/Images/sub/b*.png", "suite/.vam/index",
                       "suite/Results/Run 1/LogFile.txt", "suite/Results/Run 1/shot.png"});
  std::filesystem::create_directory_symlink("..", tree / "suite/Images/sub/up");
  std::filesystem::create_symlink("missing", tree / "suite/Images/broken.png");
  // The image lookup searches the session below the working folder: keep it inside the tree.
  std::filesystem::current_path(tree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
  const std::string pattern(parts[0]);
  const std::string name(parts[1]);

  utils::glob::Options options;
  options.max_entries = 10000;  // the file actions always bound their walk
  try {
    (void)utils::glob::glob_in((tree / "suite").string(), pattern, options);
    (void)utils::glob::glob((tree / "suite").string() + "/" + pattern, options);
  } catch (const utils::glob::ListingError&) {
  }

  (void)utils::glob::match_name(pattern, name, false);
  (void)utils::glob::match_name(pattern, name, true);
  // A name made literal matches itself.
  if (name.find('/') == std::string::npos &&
      !utils::glob::match_name(utils::glob::escape(name), name, false)) {
    std::abort();
  }

  agent::ImageHandling images;
  agent::drive::XmlRpcValue text{std::string(parts[2])};
  agent::drive::XmlRpcValue dictionary = agent::drive::XmlRpcValue::empty_struct();
  dictionary.set("Output", std::string(parts[2]));
  (void)images.embedResultImages(text, dictionary);
  return 0;
}
