// ImageHandling: finds the image files that a test-tool result names, embeds them, gives each a
// server path unique for the agent's life and rewrites the names in the result. A mix-in base of
// Top; not synchronised: used from the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/drive/frame_limit.h"
#include "agent/drive/xmlrpc_value.h"
#include "utils/regex.h"

namespace agent {

// A value handed to the rewriting is not a text.
class ImageRewriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Image map: file name -> {"fullpath", "uniquePath", "contents"}, in first-seen order.
using ImageMap = nlohmann::ordered_json;

class ImageHandling {
 public:
  // Image reference in the tool's output; the group is the name, to the last ".png" of its line.
  static constexpr std::string_view kImageReferencePattern =
      R"((?:Log|FAILURE|capturescreen|moveto|tracescreen)\s+(\w.*\.png))";
  // Image name in a result text, with white space on both sides.
  static constexpr std::string_view kImageNamePattern = R"(\s(\S*\.png)\s)";

  ImageHandling();
  virtual ~ImageHandling();
  ImageHandling(const ImageHandling&) = delete;
  ImageHandling& operator=(const ImageHandling&) = delete;

  // Notes a new session when the message is a "StartSession" command with a text argument.
  void sessionLocationSetup(const nlohmann::ordered_json& message);

  // The images named in the result's `Output`, read and embedded. Never throws: every failure is
  // logged and leaves that image (or the log directory) out.
  ImageMap imageFileProcess(const drive::XmlRpcValue& resultDict);

  // Path of the newest file of that name below the session's "Results" folder, or "".
  std::string findLatestInSessionDirectory(const std::string& fileName) const;

  // True when `path` lies inside `directory` (both resolved; "" is the working directory).
  bool is_subdir(const std::string& path, const std::string& directory) const;

  // The server path for one image; raises uniqId.
  std::string constructUniquePathName(const std::string& fullPathAndName);

  // The result text with its image names rewritten to their server paths.
  std::string replaceImageFileNames(const ImageMap& images, const std::string& result) const;
  // The same for a text result as the tool gave it; ImageRewriteError when it is not a text.
  std::string replaceImageFileNames(const ImageMap& images, const drive::XmlRpcValue& result) const;

  // Rewrites the image names in every text of the dictionary and of the dictionaries in it.
  void replaceImageFileNamesDict(const ImageMap& images, drive::XmlRpcValue& resDict) const;

  // The generic path's image steps for one command result: collects the images the dictionary
  // names, then rewrites their names in the text result and, in place, in the dictionary. A
  // failure of the rewriting is logged at ERROR "Failed to replace images" with its details and
  // leaves what was not rewritten by then as it was. Never throws.
  ImageMap embedResultImages(drive::XmlRpcValue& text, drive::XmlRpcValue& resultDict);

  const std::string& sessionDirectory() const { return sessionDirectory_; }
  const std::string& uniqueSessionName() const { return uniqueSessionName_; }
  std::uint64_t uniqId() const { return uniqId_; }

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  void note_pairs(const ImageMap& images, const std::string& text, Pairs& full_to_short,
                  Pairs& short_to_unique) const;
  std::string apply_pairs(std::string text, const Pairs& full_to_short,
                          const Pairs& short_to_unique) const;
  // Notes the pairs of the text `value` (adding to those given) and applies them to it in place;
  // a text with nothing to replace is left as it is, not copied (an output of megabytes).
  void rewrite_text(const ImageMap& images, drive::XmlRpcValue& value, Pairs& full_to_short,
                    Pairs& short_to_unique) const;
  void rewrite_struct(const ImageMap& images, drive::XmlRpcValue::Struct& members) const;
  // Where a bare image name lies: the newest file of that name in the session when no log
  // directory is known, the log directory's file otherwise; `name` itself when that fails (logged).
  std::string locate_image(const std::string& name, const std::string& log_directory) const;
  // The image map entry for the file at `full_name`, shown to the server as `name`; nothing when
  // the file cannot be read or is larger than `max_bytes` (logged; the latter at ERROR).
  std::optional<ImageMap> encode_image(const std::string& full_name, const std::string& name,
                                       std::size_t max_bytes);

  std::string sessionDirectory_;
  std::string uniqueSessionName_;
  std::uint64_t uniqId_ = 0;
  utils::Regex reference_pattern_;
  utils::Regex name_pattern_;
  utils::Regex white_space_;
};

}  // namespace agent
