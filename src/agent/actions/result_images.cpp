#include "agent/actions/result_images.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "agent/actions/file_actions.h"
#include "platform/file_status.h"
#include "platform/local_time.h"
#include "utils/base64.h"
#include "utils/glob.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/text.h"

namespace agent {

using utils::log::cut;
namespace {

namespace pt = utils::path_text;
using drive::XmlRpcValue;

// The local time as YYYYmmddHHMMSS and six digits of microseconds.
std::string session_time_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  const std::tm local = platform::local_time(std::chrono::system_clock::to_time_t(now));
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return fmt::format("{}{:06d}", text, micros);
}

// A value's text for the log lines: JSON where JSON can hold it, the type name otherwise.
std::string value_text(const XmlRpcValue& value) {
  if (value.is_string()) return value.as_string();
  try {
    return utils::compact_text(value.to_json());
  } catch (const std::exception&) {
    return "<" + value.type_name() + ">";
  }
}

// Python's wording for "x in value" on a value that is not a container.
std::string not_iterable(const XmlRpcValue& value) {
  return "argument of type '" + value.type_name() + "' is not iterable";
}

// Whether `"LogFile" in result` holds, as Python reads it: a key of a dictionary, a part of a
// text, an item of a list.
bool names_log_file(const XmlRpcValue* result, const XmlRpcValue* log_file) {
  if (log_file != nullptr) return true;
  if (result == nullptr) return false;
  if (result->is_string()) return result->as_string().find("LogFile") != std::string::npos;
  return result->is_array() && std::any_of(result->as_array().begin(), result->as_array().end(),
                                           [](const XmlRpcValue& v) {
                                             return v.is_string() && v.as_string() == "LogFile";
                                           });
}

// The path of `result["LogFile"]` for a result that names a log file; throws with Python's wording
// when the result is no dictionary or the entry is no text.
const std::string& log_file_path(const XmlRpcValue& result, const XmlRpcValue* log_file) {
  if (log_file == nullptr) {
    throw std::invalid_argument(result.is_string()
                                    ? "string indices must be integers"
                                    : "list indices must be integers or slices, not str");
  }
  if (!log_file->is_string()) {
    throw std::invalid_argument("expected str, bytes or os.PathLike object, not " +
                                log_file->type_name());
  }
  return log_file->as_string();
}

// The folder of the log file that the result dictionary names, or "" when it names none or a
// failure was logged.
std::string log_directory_of(const XmlRpcValue& resultDict) {
  const auto& log = utils::log::root();
  std::string log_directory;
  const XmlRpcValue* result = resultDict.find("Result");
  const XmlRpcValue* log_file = result != nullptr ? result->find("LogFile") : nullptr;
  try {
    if (result != nullptr && !result->is_struct() && !result->is_string() && !result->is_array()) {
      throw std::invalid_argument(not_iterable(*result));
    }
    if (names_log_file(result, log_file)) {
      const std::string& path = log_file_path(*result, log_file);
      SPDLOG_LOGGER_DEBUG(log, "imageFileProcess(): LogFile={0}", cut(path));
      const auto [folder, name] = pt::split(path);
      log_directory = folder;
      SPDLOG_LOGGER_INFO(log, "Using log directory {0}, {1}", cut(log_directory), cut(name));
    } else {
      SPDLOG_LOGGER_INFO(log, "Using existing log path \"{}\"", log_directory);
      if (log->should_log(spdlog::level::debug)) {
        SPDLOG_LOGGER_DEBUG(log, "imageFileProcess(resultDict={0})", cut(value_text(resultDict)));
      }
    }
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_INFO(log, "Error updating log path {0}", cut(e.what()));
  }
  return log_directory;
}

// Modification time in nanoseconds since the epoch, following links; nullopt when unreadable.
std::optional<std::int64_t> modification_time(const std::string& path) {
  try {
    return platform::file_status(pt::to_path(path)).modified_ns;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool note_pair(std::vector<std::pair<std::string, std::string>>& pairs, const std::string& from,
               const std::string& to) {
  for (const auto& p : pairs) {
    if (p.first == from) return false;
  }
  pairs.emplace_back(from, to);
  return true;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace

// ---- ImageHandling ----

ImageHandling::ImageHandling()
    : reference_pattern_(kImageReferencePattern),
      name_pattern_(kImageNamePattern),
      white_space_(R"(\s)") {}

ImageHandling::~ImageHandling() = default;

void ImageHandling::sessionLocationSetup(const nlohmann::ordered_json& message) {
  if (!message.is_object() || !message.contains("cmd") || !message.contains("arg")) return;
  const auto& cmd = message["cmd"];
  const auto& arg = message["arg"];
  if (!cmd.is_string() || cmd.get<std::string>() != "StartSession" || !arg.is_string()) return;
  sessionDirectory_ = arg.get<std::string>();
  uniqueSessionName_ = pt::split(sessionDirectory_).second + "_" + session_time_stamp();
  if (utils::log::root()->should_log(spdlog::level::debug)) {
    SPDLOG_LOGGER_DEBUG(
        utils::log::root(),
        "sessionLocationSetup(data={0}):sessionDirectory={1}, uniqueSessionname={2}",
        cut(utils::compact_text(message)), cut(sessionDirectory_), cut(uniqueSessionName_));
  }
}

ImageMap ImageHandling::imageFileProcess(const XmlRpcValue& resultDict) {
  const auto& log = utils::log::root();
  ImageMap images = ImageMap::object();
  const std::string log_directory = log_directory_of(resultDict);

  const XmlRpcValue* output = resultDict.find("Output");
  if (output == nullptr) return images;
  if (!output->is_string()) {
    SPDLOG_LOGGER_INFO(log, "returned value of {0} is not iterable", cut(value_text(*output)));
    return images;
  }
  // The images travel base64-encoded in the reply beside the result; together they get what a
  // reply may hold.
  std::size_t reply_left = kMaxReplyContentBytes;
  try {
    const std::string& text = output->as_string();
    const auto references = reference_pattern_.find_all(text);
    // Sized once: growing the map would copy every image already in it.
    images = utils::object_with_room(references.size());
    for (const auto& m : references) {
      std::string full_name = text.substr(m.group_begin, m.group_end - m.group_begin);
      const auto [head, tail] = pt::split(full_name);
      SPDLOG_LOGGER_DEBUG(log,
                          "imageFileProcess(): image name={0}, head={1}, tail={2}, "
                          "logDirectory={3}",
                          cut(full_name), cut(head), cut(tail), cut(log_directory));
      if (head.empty()) full_name = locate_image(tail, log_directory);
      if (std::optional<ImageMap> entry = encode_image(full_name, tail, reply_left / 4 * 3)) {
        reply_left -=
            std::min(reply_left, (*entry)["contents"].get_ref<const std::string&>().size());
        images[tail] = std::move(*entry);
      }
    }
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_INFO(log, "imageFileProcess() exception {0}", cut(e.what()));
  }
  return images;
}

std::string ImageHandling::locate_image(const std::string& name,
                                        const std::string& log_directory) const {
  const auto& log = utils::log::root();
  try {
    if (log_directory.empty()) {
      std::string latest = findLatestInSessionDirectory(name);
      SPDLOG_LOGGER_DEBUG(log, "using latest file in suite {0}", cut(latest));
      return latest;
    }
    SPDLOG_LOGGER_DEBUG(log, "using log directory {0} for {1}", cut(log_directory), cut(name));
    return pt::join(log_directory, name);
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_INFO(log, "Error constructing full path {0}", cut(e.what()));
    return name;
  }
}

std::optional<ImageMap> ImageHandling::encode_image(const std::string& full_name,
                                                    const std::string& name,
                                                    std::size_t max_bytes) {
  const auto& log = utils::log::root();
  try {
    SPDLOG_LOGGER_INFO(log, "Encoding image {0}", cut(name));
    std::string contents = utils::base64_encode(utils::text::read_bytes(full_name, max_bytes));
    const std::string unique_path = constructUniquePathName(full_name);
    SPDLOG_LOGGER_DEBUG(log, "image info to server: name={0}, fullpath={1}, uniquePath={2}",
                        cut(name), cut(full_name), cut(unique_path));
    ImageMap entry = ImageMap::object();
    entry["fullpath"] = full_name;
    entry["uniquePath"] = unique_path;
    entry["contents"] = std::move(contents);
    return entry;
  } catch (const utils::text::FileTooLargeError& e) {
    SPDLOG_LOGGER_ERROR(log, "Image {0} left out, the reply could not hold it: {1}", cut(name),
                        cut(e.what()));
    return std::nullopt;
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_INFO(log, "Error encoding images {0}", cut(e.what()));
    return std::nullopt;
  }
}

std::string ImageHandling::findLatestInSessionDirectory(const std::string& fileName) const {
  // The walk sees hidden folders but does not follow links to folders; only files count.
  utils::glob::Options walk;
  walk.wildcards_match_hidden = true;
  walk.double_star_follows_links = false;
  walk.case_insensitive = false;
  walk.max_entries = kMaxWalkEntries;
  const std::string results = pt::join(sessionDirectory_, "Results");
  std::string latest;
  std::int64_t latest_time = 0;
  if (fileName.empty()) return latest;
  for (const auto& path :
       utils::glob::glob_in(results, "**/" + utils::glob::escape(fileName), walk)) {
    std::error_code ec;
    if (std::filesystem::is_directory(pt::to_path(path), ec)) continue;
    const auto time = modification_time(path);
    if (time && *time > latest_time) {
      latest_time = *time;
      latest = path;
    }
  }
  return latest;
}

bool ImageHandling::is_subdir(const std::string& path, const std::string& directory) const {
  // Both sides resolved, so a link into or out of the folder is judged by where it leads.
  const std::string rel = pt::relative(pt::resolved(path), pt::resolved(directory));
  return !(rel.size() >= 3 && rel.compare(0, 2, "..") == 0 && pt::is_separator(rel[2]));
}

std::string ImageHandling::constructUniquePathName(const std::string& fullPathAndName) {
  std::string rel_path;
  if (is_subdir(fullPathAndName, sessionDirectory_)) {
    // Relative between the resolved forms, the same ones is_subdir judged: a link in the session
    // path can then never put ".." into the server path.
    rel_path = pt::relative(pt::resolved(fullPathAndName), pt::resolved(sessionDirectory_));
  } else {
    rel_path = pt::split(fullPathAndName).second;
  }
  std::string path = uniqueSessionName_.empty() ? rel_path : pt::join(uniqueSessionName_, rel_path);
  path = replace_all(path, "\\", "/");
  SPDLOG_LOGGER_DEBUG(utils::log::root(),
                      "constructUniquePathName({0}):{1} uniqueSessionName={2}, relPath={3}",
                      cut(fullPathAndName), cut(path), cut(uniqueSessionName_), cut(rel_path));
  const std::size_t dot = path.rfind(".png");
  path.insert(dot == std::string::npos ? path.size() : dot, "_" + std::to_string(uniqId_));
  ++uniqId_;
  return path;
}

void ImageHandling::note_pairs(const ImageMap& images, const std::string& text,
                               Pairs& full_to_short, Pairs& short_to_unique) const {
  for (const auto& m : name_pattern_.find_all(text)) {
    const std::string name = text.substr(m.group_begin, m.group_end - m.group_begin);
    const auto [head, tail] = pt::split(name);
    if (!head.empty()) note_pair(full_to_short, name, tail);
    const auto entry = images.find(tail);
    if (entry != images.end()) {
      note_pair(short_to_unique, tail, entry->at("uniquePath").get<std::string>());
    }
  }
}

std::string ImageHandling::apply_pairs(std::string text, const Pairs& full_to_short,
                                       const Pairs& short_to_unique) const {
  for (const auto& [full, short_name] : full_to_short) text = replace_all(text, full, short_name);
  for (const auto& [short_name, unique] : short_to_unique) {
    std::string escaped;
    std::size_t pos = 0;
    for (const auto& m : white_space_.find_all(unique)) {
      escaped.append(unique, pos, m.begin - pos);
      escaped += "%20";
      pos = m.end;
    }
    escaped.append(unique, pos);
    text = replace_all(text, short_name, escaped);
  }
  return text;
}

std::string ImageHandling::replaceImageFileNames(const ImageMap& images,
                                                 const std::string& result) const {
  Pairs full_to_short;
  Pairs short_to_unique;
  note_pairs(images, result, full_to_short, short_to_unique);
  return apply_pairs(result, full_to_short, short_to_unique);
}

std::string ImageHandling::replaceImageFileNames(const ImageMap& images,
                                                 const XmlRpcValue& result) const {
  if (!result.is_string()) {
    throw ImageRewriteError("expected string or bytes-like object, got '" + result.type_name() +
                            "'");
  }
  return replaceImageFileNames(images, result.as_string());
}

void ImageHandling::rewrite_text(const ImageMap& images, XmlRpcValue& value, Pairs& full_to_short,
                                 Pairs& short_to_unique) const {
  const std::string& text = value.as_string();
  note_pairs(images, text, full_to_short, short_to_unique);
  if (!full_to_short.empty() || !short_to_unique.empty()) {
    value = XmlRpcValue(apply_pairs(text, full_to_short, short_to_unique));
  }
}

void ImageHandling::rewrite_struct(const ImageMap& images, XmlRpcValue::Struct& members) const {
  Pairs full_to_short;
  Pairs short_to_unique;
  for (auto& [key, value] : members) {
    if (value.is_struct()) {
      rewrite_struct(images, value.as_struct());
    } else if (value.is_string()) {
      rewrite_text(images, value, full_to_short, short_to_unique);
    }
  }
}

void ImageHandling::replaceImageFileNamesDict(const ImageMap& images, XmlRpcValue& resDict) const {
  if (!resDict.is_struct()) {
    throw ImageRewriteError("expected a dictionary, got '" + resDict.type_name() + "'");
  }
  rewrite_struct(images, resDict.as_struct());
}

ImageMap ImageHandling::embedResultImages(XmlRpcValue& text, XmlRpcValue& resultDict) {
  ImageMap images = imageFileProcess(resultDict);
  try {
    if (text.is_string()) {
      Pairs full_to_short;
      Pairs short_to_unique;
      rewrite_text(images, text, full_to_short, short_to_unique);
    } else {
      text = XmlRpcValue(replaceImageFileNames(images, text));  // the type error
    }
    replaceImageFileNamesDict(images, resultDict);
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "Failed to replace images\n{}",
                        utils::log::error_details(e));
  }
  return images;
}

}  // namespace agent
