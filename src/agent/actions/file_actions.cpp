#include "agent/actions/file_actions.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/actions/content_hash.h"
#include "utils/glob.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/text.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
namespace pt = utils::path_text;

const ActionJson kError = {{"result", "error"}};
const ActionJson kSuccess = {{"result", "success"}};

// What one entry of a result takes in the wire form besides its texts (keys, quotes, a number,
// indentation, punctuation), counted generously; the texts themselves are counted exactly.
constexpr std::size_t kEntryWireBytes = 256;

// The wire form of an action's result, counted as the result is built, against the limit.
class ReplyBudget {
 public:
  ReplyBudget(const char* action, std::size_t limit) : action_(action), limit_(limit) {}

  // Adds `bytes` for `kind` and the quoted `name` (none: `kind` alone); ReplyTooLargeError when
  // the total passes the limit. The message is built only then: listings call this per entry.
  void add(std::size_t bytes, std::string_view kind, std::string_view name = {}) {
    if (bytes > limit_ - used_) {
      std::string what(kind);
      if (!name.empty()) what += "'" + std::string(name) + "'";
      throw ReplyTooLargeError(std::string(action_) + " reply would pass the limit of " +
                               std::to_string(limit_) + " bytes at " + what);
    }
    used_ += bytes;
  }

  // The text of `file`, counted. Its size is checked before it is read: a file's text never
  // takes fewer bytes in the reply than the file has, less one (the quotes, less a byte-order
  // mark), so a larger file cannot fit. Memory is the file's size once.
  std::string read_text(const std::string& file) {
    std::string text;
    try {
      text = utils::text::read_text(file, limit_ - used_ + 1);
    } catch (const utils::text::FileTooLargeError& e) {
      throw ReplyTooLargeError(std::string(action_) + " reply would pass the limit of " +
                               std::to_string(limit_) + " bytes: " + e.what());
    }
    add(utils::quoted_json_size(text), "file ", file);
    return text;
  }

 private:
  const char* action_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

// A path argument: a text without NUL characters (a NUL would silently cut the path the system
// sees). Throws ActionArgumentError naming the key.
std::string path_text(const ActionJson* value, const char* key) {
  if (value == nullptr) throw ActionArgumentError(std::string("missing '") + key + "'");
  if (!value->is_string()) {
    throw ActionArgumentError(std::string("'") + key + "' must be a text, not " +
                              value->type_name());
  }
  std::string text = value->get<std::string>();
  if (text.find('\0') != std::string::npos) {
    throw ActionArgumentError(std::string("'") + key + "' holds a NUL character");
  }
  return text;
}

const ActionJson* member(const ActionJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(pt::to_path(path), ec);
}

// Files matching `relative_pattern` below `folder`, in file-system order. A folder that exists
// under its exact name is taken literally; otherwise its pattern characters keep their meaning.
// The walk follows links to folders but never enters one already on its way down, and stops
// past the entry limit (utils::glob::EntryLimitError).
std::vector<std::string> find_below(const std::string& folder, const std::string& relative_pattern,
                                    const FileActionLimits& limits) {
  if (folder.empty()) return {};
  utils::glob::Options options;
  options.max_entries = limits.walk_entries;
  if (is_folder(folder)) return utils::glob::glob_in(folder, relative_pattern, options);
  return utils::glob::glob(folder + "/" + relative_pattern, options);
}

// The refusals that the actions with an error result report themselves.
template <typename Action>
ActionJson error_result_on_failure(Action&& action) {
  try {
    return action();
  } catch (const ReplyTooLargeError& e) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "{}", e.what());
    return kError;
  } catch (const utils::glob::EntryLimitError& e) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "{}", e.what());
    return kError;
  } catch (const std::exception&) {
    return kError;
  }
}

// Matches that are folders are not files to read.
std::vector<std::string> files_only(std::vector<std::string> paths) {
  std::erase_if(paths, [](const std::string& p) { return is_folder(p); });
  return paths;
}

ActionJson file_entry(const char* name_key, const std::string& name, std::string contents,
                      ReplyBudget& budget) {
  budget.add(kEntryWireBytes + utils::quoted_json_size(name), "", name);
  const std::int64_t hash = calculateCRC(contents);
  ActionJson entry = ActionJson::object();
  entry[name_key] = name;
  entry["contents"] = std::move(contents);
  entry["hash"] = hash;
  return entry;
}

}  // namespace

ActionJson listLexiq(const ActionJson& path, const FileActionLimits& limits) {
  const std::string folder = path_text(&path, "path");
  ReplyBudget budget("listLexiq", limits.reply_bytes);
  ActionJson out = ActionJson::array();
  for (const auto& file : files_only(find_below(folder, "**/*.script", limits))) {
    std::string contents = budget.read_text(file);
    out.push_back(file_entry("scriptFile", toForwardSlash(pt::relative(file, folder)),
                             std::move(contents), budget));
  }
  return out;
}

ActionJson listCsv(const ActionJson& paths, const FileActionLimits& limits) {
  if (!paths.is_array()) {
    throw ActionArgumentError(std::string("'path' must be an array of folders, not ") +
                              paths.type_name());
  }
  ReplyBudget budget("listCsv", limits.reply_bytes);
  ActionJson out = ActionJson::array();
  for (const auto& item : paths) {
    const std::string folder = path_text(&item, "path");
    for (const auto& file : files_only(find_below(folder, "*.csv", limits))) {
      std::string contents = budget.read_text(file);
      out.push_back(file_entry("csvFile", pt::split(file).second, std::move(contents), budget));
    }
  }
  return out;
}

ActionJson fetchFile(const ActionJson& path, const FileActionLimits& limits) {
  const std::string text = path_text(&path, "path");
  std::vector<std::string> folders;
  std::size_t start = 0;
  for (std::size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
    folders.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  auto [last_folder, name] = fileNameFromPath(text.substr(start));
  folders.push_back(last_folder);

  std::optional<std::string> first;
  for (const auto& folder : folders) {
    for (const auto& file : find_below(folder, name, limits)) {
      // Every match is read (an unreadable one fails the action); only the first is kept, so
      // each is held to a reply of its own.
      std::string contents = ReplyBudget("fetchFile", limits.reply_bytes).read_text(file);
      if (!first) first = std::move(contents);
      name = pt::split(file).second;  // later folders look for the name found here
    }
  }
  if (!first) throw FetchFileNotFoundError("file not found in any folder: " + text);
  return *first;
}

ActionJson readFile(const ActionJson& arg, const FileActionLimits& limits) {
  return error_result_on_failure([&]() -> ActionJson {
    ReplyBudget budget("readFile", limits.reply_bytes);
    budget.add(kEntryWireBytes, "its keys");
    return {{"result", "success"},
            {"contents", budget.read_text(path_text(member(arg, "path"), "path"))}};
  });
}

ActionJson saveFile(const ActionJson& arg) {
  const std::string path = path_text(member(arg, "path"), "path");
  const std::string folder = fileNameFromPath(path).first;
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(pt::to_path(folder), ec);
    if (ec && !is_folder(folder)) {
      throw FolderCreationError("cannot create folder '" + folder + "': " + ec.message());
    }
  }
  const ActionJson* content = member(arg, "content");
  if (content == nullptr || !content->is_string()) return kError;
  try {
    utils::text::write_text(path, content->get<std::string>());
    return kSuccess;
  } catch (const std::exception&) {
    return kError;
  }
}

ActionJson delFile(const ActionJson& arg) {
  try {
    const std::string path = path_text(member(arg, "path"), "path");
    // unlink never removes a folder, and removes a link itself rather than what it points to.
#ifdef _WIN32
    // The wide form: the narrow one reads the path in the system's code page, not UTF-8.
    return ::_wunlink(pt::to_path(path).c_str()) == 0 ? kSuccess : kError;
#else
    return ::unlink(path.c_str()) == 0 ? kSuccess : kError;
#endif
  } catch (const std::exception&) {
    return kError;
  }
}

ActionJson listFiles(const ActionJson& arg, const FileActionLimits& limits) {
  return error_result_on_failure([&]() -> ActionJson {
    const std::string folder = path_text(member(arg, "path"), "path");
    ReplyBudget budget("listFiles", limits.reply_bytes);
    ActionJson out = ActionJson::array();
    for (const auto& path : find_below(folder, "**/*", limits)) {
      // The part below the listed folder. (Only the leading occurrence of the folder's text is
      // taken off, so a folder name that recurs deeper in the path stays intact.)
      std::string rel = path.starts_with(folder) ? path.substr(folder.size()) : path;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      const auto first = rel.find_first_not_of("/\\");
      rel = first == std::string::npos ? std::string() : rel.substr(first);
      while (!rel.empty() && (rel.back() == '/' || rel.back() == '\\')) rel.pop_back();
      budget.add(kEntryWireBytes + utils::quoted_json_size(path) + utils::quoted_json_size(rel), "",
                 path);
      std::error_code ec;
      ActionJson entry = ActionJson::object();
      entry["path"] = path;
      entry["relpath"] = rel;
      entry["type"] = fs::is_regular_file(pt::to_path(path), ec) ? "file" : "dir";
      out.push_back(std::move(entry));
    }
    return out;
  });
}

ActionJson run_file_action(const ActionJson& message) {
  const ActionJson* action = member(message, "action");
  if (action == nullptr || !action->is_string()) return ActionJson::array();
  const std::string name = action->get<std::string>();
  auto top_path = [&]() -> const ActionJson& {
    const ActionJson* path = member(message, "path");
    if (path == nullptr) throw ActionArgumentError("missing 'path'");
    return *path;
  };
  static const ActionJson kNoArg = ActionJson::object();
  const ActionJson* arg = member(message, "arg");
  const ActionJson& arg_or_empty = arg != nullptr ? *arg : kNoArg;

  if (name == "listLexiq") return listLexiq(top_path());
  if (name == "listCsv") return listCsv(top_path());
  if (name == "fetchFile") return fetchFile(top_path());
  if (name == "readFile") return readFile(arg_or_empty);
  if (name == "saveFile") return saveFile(arg_or_empty);
  if (name == "delFile") return delFile(arg_or_empty);
  if (name == "listFiles") return listFiles(arg_or_empty);
  return ActionJson::array();
}

}  // namespace agent
