// How nuv-assets turns a path that the user typed into a file system path. Pure; safe from any
// thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/path_text.h"

namespace assets_cli {

// The path that `text` names, written with the platform's own separators ("C:/a/b" is "C:\a\b"
// on Windows; elsewhere the path is the text as it is). The asset manager joins asset names and
// local paths to it with that separator, so every path a command shows is written one way rather
// than half as typed and half as joined ("C:/a/b\Asset\x.txt").
inline std::filesystem::path path_argument(std::string_view text) {
  std::filesystem::path path = utils::path_text::to_path(text);
  path.make_preferred();
  return path;
}

}  // namespace assets_cli
