#include "asset_manager/common/suite_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <system_error>
#include <unordered_map>

#include "asset_manager/common/plain_text.h"
#include "platform/writable_file.h"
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

namespace {

// Calls `entry` with each top-level entry of a dictionary body, trimmed, as a view into `body`.
template <class Entry>
void for_each_entry(std::string_view body, Entry&& entry) {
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
      entry(strip_white_space(body.substr(entry_start, i - entry_start)));
      entry_start = i + 1;
    }
    if (depth < 0) throw SuiteInfoSyntaxError();
  }
}

}  // namespace

SuiteInfoTooLargeError::SuiteInfoTooLargeError(std::size_t max_entries)
    : std::runtime_error(fmt::format("more than {} entries", max_entries)) {}

std::vector<std::string> get_key_value_pairs(std::string_view body) {
  std::vector<std::string> entries;
  for_each_entry(body, [&](std::string_view entry) { entries.emplace_back(entry); });
  return entries;
}

SuiteInfoDict parse_dict(std::string_view body, std::size_t max_entries) {
  SuiteInfoDict result;
  // Key (a view into `body`) -> its position in the result: a repeated key keeps its first
  // place and takes the later value, without a search through the entries for every key.
  std::unordered_map<std::string_view, std::size_t> positions;
  for_each_entry(body, [&](std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = strip_white_space(entry.substr(0, equals));
    std::string value(strip_white_space(entry.substr(equals + 1)));
    const auto [at, is_new] = positions.try_emplace(key, result.entries_.size());
    if (!is_new) {
      result.entries_[at->second].second = std::move(value);
      return;
    }
    if (result.entries_.size() == max_entries) throw SuiteInfoTooLargeError(max_entries);
    result.entries_.emplace_back(std::string(key), std::move(value));
  });
  return result;
}

ReadWriteSuiteInfo::ReadWriteSuiteInfo(std::filesystem::path suite_info_path, std::size_t max_bytes)
    : suite_info_path_(std::move(suite_info_path)), max_bytes_(max_bytes) {}

SuiteInfoDict ReadWriteSuiteInfo::get_suite_info_dict(const std::optional<std::string>& raw) const {
  const std::string path_text = utils::path_text::to_text(suite_info_path_);
  const auto too_large = [&] {
    return UnableToLoadSuiteInfoException(fmt::format(
        "The VLF suite information file: {} is larger than {} bytes", path_text, max_bytes_));
  };
  std::string file_text;  // the file's text, when it is the file that is parsed
  std::string_view text;
  if (raw.has_value() && !raw->empty()) {
    if (raw->size() > max_bytes_) throw too_large();
    text = *raw;
  } else {
    if (!std::filesystem::exists(suite_info_path_)) {
      throw UnableToLoadSuiteInfoException(
          fmt::format("The VLF suite information file: {} does not exist", path_text));
    }
    // read_text refuses a file above the limit from its size, before reading (and one that
    // grows past it while read, as soon as it does).
    try {
      file_text = utils::text::read_text(path_text, max_bytes_);
    } catch (const utils::text::FileTooLargeError&) {
      throw too_large();
    }
    text = file_text;
  }
  const auto unparsable = [&] {
    return UnableToLoadSuiteInfoException(
        fmt::format("Unable to parse the VLF suite information: {}", path_text));
  };
  const std::string_view trimmed = strip_white_space(text);
  if (trimmed.empty() || trimmed.front() != '{' || trimmed.back() != '}') throw unparsable();
  SuiteInfoDict result;
  try {
    result = parse_dict(inner(trimmed));
  } catch (const SuiteInfoSyntaxError&) {
    throw unparsable();
  } catch (const SuiteInfoTooLargeError&) {
    throw UnableToLoadSuiteInfoException(
        fmt::format("The VLF suite information file: {} has more than {} entries", path_text,
                    kMaxSuiteInfoEntries));
  }
  if (result.empty()) throw unparsable();
  return result;
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Calls `put` with the pieces of the file's bytes in order: the byte-order mark, then the text
// of to_text with each LF as the platform's line end.
template <class Put>
void put_file_pieces(const SuiteInfoDict& suite_info_dict, Put&& put) {
  const auto put_value = [&](std::string_view value) {
    if constexpr (utils::text::kLineEnd == "\n") {
      put(value);
    } else {
      std::size_t start = 0;
      for (std::size_t end = value.find('\n'); end != std::string_view::npos;
           start = end + 1, end = value.find('\n', start)) {
        put(value.substr(start, end - start));
        put(utils::text::kLineEnd);
      }
      put(value.substr(start));
    }
  };
  put(kBom);
  put("{");
  // Every entry, the last one included, is followed by "; "; an empty map still gets one.
  for (std::size_t i = 0; i < suite_info_dict.size(); ++i) {
    const auto& [key, value] = suite_info_dict.entries()[i];
    if (i > 0) put("; ");
    put_value(key);
    put(" = ");
    put_value(value);
  }
  put("; }");
}

std::string errno_text(int error, const std::string& path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void ReadWriteSuiteInfo::write_to_file(const SuiteInfoDict& suite_info_dict,
                                       const std::filesystem::path& output_path) {
  // As utils::text::write_text opens and reports, with the pieces written as they are made.
  const std::string path = utils::path_text::to_text(output_path);
  const platform::WritableFile opened = platform::open_regular_for_writing(path);
  if (opened.outcome == platform::WritableOutcome::kNotRegular) {
    throw utils::text::TextFileError("Not a regular file: '" + path + "'");
  }
  if (opened.outcome != platform::WritableOutcome::kOpened) {
    throw utils::text::TextFileError(errno_text(opened.error, path));
  }
  std::unique_ptr<std::FILE, FileCloser> file(opened.file);
  put_file_pieces(suite_info_dict, [&](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      throw utils::text::TextFileError(errno_text(errno ? errno : EIO, path));
    }
  });
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0)
    throw utils::text::TextFileError(errno_text(errno ? errno : EIO, path));
}

std::string ReadWriteSuiteInfo::file_text(const SuiteInfoDict& suite_info_dict) {
  std::size_t size = 0;
  put_file_pieces(suite_info_dict, [&](std::string_view piece) { size += piece.size(); });
  std::string text;
  text.reserve(size);
  put_file_pieces(suite_info_dict, [&](std::string_view piece) { text += piece; });
  return text;
}

void ReadWriteSuiteInfo::write_file_text(std::ostream& out, const SuiteInfoDict& suite_info_dict) {
  put_file_pieces(suite_info_dict, [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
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
