#include "asset_manager/common/suite_info.h"

#include <fmt/format.h>

#include <algorithm>

#include "asset_manager/common/plain_text.h"
#include "utils/path_text.h"
#include "utils/text.h"

namespace asset_manager {
namespace {

constexpr std::string_view kHelperSuitesKey = "helperSuitesInfo";
constexpr std::string_view kHelpedSuitesKey = "helpedSuitesInfo";

// Drops the first and the last character (the enclosing brackets or quotes).
std::string_view inner(std::string_view text) {
  return text.size() < 2 ? std::string_view() : text.substr(1, text.size() - 2);
}

// A double quote opens or closes a quoted value only where the writer puts one: after " = " or
// before "; " / ";\n". Any other quote is an ordinary character.
bool flips_quote(std::string_view body, std::size_t at) {
  if (at >= 3 && body.substr(at - 3, 3) == " = ") return true;
  const std::string_view after = body.substr(at + 1, 2);
  return after == "; " || after == ";\n";
}

std::string list_value(const std::vector<std::string>& paths) {
  if (paths.empty()) return "()";
  std::string value = "(";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) value += ", ";
    value += "{filePath = \"";
    value += paths[i];
    value += "\"; }";
  }
  value += ")";
  return value;
}

}  // namespace

SuiteInfoSyntaxError::SuiteInfoSyntaxError()
    : std::runtime_error("An error was encountered while reading the SuiteInfo file") {}

SuiteInfoDict::SuiteInfoDict(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

void SuiteInfoDict::set(std::string_view key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

const std::string* SuiteInfoDict::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::vector<std::string> get_key_value_pairs(std::string_view body) {
  std::vector<std::string> entries;
  int depth = 0;
  bool in_quote = false;
  std::size_t entry_start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool escaped = i > 0 && body[i - 1] == '\\';
    if ((c == '{' || c == '}') && !escaped && !in_quote) {
      depth += c == '{' ? 1 : -1;
    } else if (c == '"') {
      if (flips_quote(body, i)) in_quote = !in_quote;
    } else if (c == ';' && depth == 0 && !in_quote) {
      entries.emplace_back(strip_white_space(body.substr(entry_start, i - entry_start)));
      entry_start = i + 1;
    }
    if (depth < 0) throw SuiteInfoSyntaxError();
  }
  return entries;
}

SuiteInfoDict parse_dict(std::string_view body) {
  SuiteInfoDict result;
  for (const std::string& entry : get_key_value_pairs(body)) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view text = entry;
    result.set(strip_white_space(text.substr(0, equals)),
               std::string(strip_white_space(text.substr(equals + 1))));
  }
  return result;
}

ReadWriteSuiteInfo::ReadWriteSuiteInfo(std::filesystem::path suite_info_path)
    : suite_info_path_(std::move(suite_info_path)) {}

SuiteInfoDict ReadWriteSuiteInfo::get_suite_info_dict(const std::optional<std::string>& raw) const {
  std::string text;
  if (raw.has_value() && !raw->empty()) {
    text = *raw;
  } else {
    if (!std::filesystem::exists(suite_info_path_)) {
      throw UnableToLoadSuiteInfoException(
          fmt::format("The VLF suite information file: {} does not exist",
                      utils::path_text::to_text(suite_info_path_)));
    }
    text = utils::text::read_text(utils::path_text::to_text(suite_info_path_));
  }
  const auto unparsable = [this] {
    return UnableToLoadSuiteInfoException(
        fmt::format("Unable to parse the VLF suite information: {}",
                    utils::path_text::to_text(suite_info_path_)));
  };
  const std::string_view trimmed = strip_white_space(text);
  if (trimmed.empty() || trimmed.front() != '{' || trimmed.back() != '}') throw unparsable();
  SuiteInfoDict result;
  try {
    result = parse_dict(inner(trimmed));
  } catch (const SuiteInfoSyntaxError&) {
    throw unparsable();
  }
  if (result.empty()) throw unparsable();
  return result;
}

void ReadWriteSuiteInfo::write_to_file(const SuiteInfoDict& suite_info_dict,
                                       const std::filesystem::path& output_path) {
  utils::text::write_text(utils::path_text::to_text(output_path), to_text(suite_info_dict));
}

std::string ReadWriteSuiteInfo::to_text(const SuiteInfoDict& suite_info_dict) {
  // Every entry, the last one included, is followed by "; "; an empty map still gets one.
  std::string text = "{";
  for (std::size_t i = 0; i < suite_info_dict.size(); ++i) {
    const auto& [key, value] = suite_info_dict.entries()[i];
    if (i > 0) text += "; ";
    text += key;
    text += " = ";
    text += value;
  }
  text += "; }";
  return text;
}

SuiteInfoModifier::SuiteInfoModifier(SuiteInfoDict& suite_info_dict)
    : suite_info_dict_(suite_info_dict) {}

std::vector<std::string> SuiteInfoModifier::suites_of(std::string_view key,
                                                      const char* missing_message) const {
  const std::string* value = suite_info_dict_.find(key);
  if (value == nullptr) throw UnableToLoadSuiteInfoException(missing_message);
  const std::string_view list = inner(*value);

  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '{') ++depth;
    if (list[i] == '}') --depth;
    if (list[i] == ',' && depth == 0) {
      pieces.push_back(strip_white_space(list.substr(piece_start, i - piece_start)));
      piece_start = i + 1;
    }
  }
  pieces.push_back(strip_white_space(list.substr(piece_start)));

  std::vector<std::string> paths;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    const SuiteInfoDict entry = parse_dict(inner(piece));
    const std::string* disabled = entry.find("disabled");
    if (disabled != nullptr && *disabled == "1") continue;
    const std::string* file_path = entry.find("filePath");
    if (file_path == nullptr || file_path->size() < 2 || file_path->front() != '"' ||
        file_path->back() != '"') {
      throw UnableToLoadSuiteInfoException(
          fmt::format("A suite entry of {} has no quoted filePath: {}", key, piece));
    }
    paths.emplace_back(inner(*file_path));
  }
  return paths;
}

std::vector<std::string> SuiteInfoModifier::get_helper_suites() const {
  return suites_of(kHelperSuitesKey, "Unable to read helper suites from SuiteInfo");
}

std::vector<std::string> SuiteInfoModifier::get_helped_suites() const {
  return suites_of(kHelpedSuitesKey, "Unable to read helped suites from SuiteInfo");
}

std::vector<std::string> SuiteInfoModifier::replace_backslash_in_path_list(
    const std::vector<std::string>& paths) {
  std::vector<std::string> result = paths;
  for (std::string& path : result) std::replace(path.begin(), path.end(), '\\', '/');
  return result;
}

void SuiteInfoModifier::replace_help_suite_paths(const std::vector<std::string>& helper_paths,
                                                 const std::vector<std::string>& helped_paths) {
  suite_info_dict_.set(kHelperSuitesKey, list_value(helper_paths));
  suite_info_dict_.set(kHelpedSuitesKey, list_value(helped_paths));
}

void SuiteInfoModifier::update_help_suite_paths(const std::filesystem::path& new_path,
                                                const std::vector<std::string>& helper_paths,
                                                const std::vector<std::string>& helped_paths) {
  replace_help_suite_paths(replace_backslash_in_path_list(helper_paths),
                           replace_backslash_in_path_list(helped_paths));
  ReadWriteSuiteInfo::write_to_file(suite_info_dict_, new_path);
}

}  // namespace asset_manager
