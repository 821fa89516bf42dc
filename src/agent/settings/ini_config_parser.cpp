#include "agent/settings/ini_config_parser.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "utils/path_text.h"
#include "utils/py_repr.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace agent {
namespace {

// Python's str.isspace() for one character.
bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the whitespace character at `pos`, or 0 (also at the end and on bytes that are not
// valid UTF-8).
std::size_t space_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto c = utils::utf8::decode(s, pos);
  return c.valid && is_space(c.code_point) ? c.length : 0;
}

// Number of bytes of trailing whitespace ending at `end`.
std::size_t trailing_space(std::string_view s, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (space_at(s, end - length) == length) return length;
  }
  return 0;
}

std::string_view lstrip(std::string_view s) {
  std::size_t pos = 0;
  while (std::size_t n = space_at(s, pos)) pos += n;
  return s.substr(pos);
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (std::size_t n = trailing_space(s, end)) end -= n;
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

// Indentation in characters, as Python counts it (a multi-byte blank is one character).
std::size_t indent_level(std::string_view line) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (std::size_t n = space_at(line, pos)) {
    pos += n;
    ++count;
  }
  return pos == line.size() ? 0 : count;
}

// Python's str.lower() for ASCII and the Latin-1 letters.
std::string lower(std::string_view key) {
  std::string out(key);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto d = static_cast<unsigned char>(out[i + 1]);
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 32);
      ++i;
    }
  }
  return out;
}

// Python's "[line %2d]" field.
std::string line_field(std::size_t lineno) { return fmt::format("[line {:2d}]", lineno); }

// The line number of byte `offset` in `text`, counting "\n", "\r\n" and "\r" as line ends.
std::size_t line_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
    }
  }
  return line;
}

}  // namespace

const std::string* IniConfigParser::Options::find(const std::string& key) const {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &items[it->second].second;
}

const IniConfigParser::Origin* IniConfigParser::Options::origin(const std::string& key) const {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &origins[it->second];
}

void IniConfigParser::Options::set(const std::string& key, std::string value, Origin where) {
  const auto [it, added] = index.try_emplace(key, items.size());
  if (added) {
    items.emplace_back(key, std::move(value));
    origins.push_back(std::move(where));
  } else {
    items[it->second].second = std::move(value);
    origins[it->second] = std::move(where);
  }
}

// The state of one read_string() pass. Raw values are kept as lists of lines until the end of the
// text, then joined, so that continuation lines can still extend them: no value reaches the store
// unless the whole text was read, though the sections met before a failure stay created.
class IniConfigParser::Reader {
 public:
  Reader(IniConfigParser& parser, const std::string& source) : parser_(parser), source_(source) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One line of the text, with the "\n" that ended it.
  void read_line(const std::string& line);
  // Stores the values read, then throws ParsingError when some lines could not be parsed.
  void finish();

 private:
  struct Pending {
    Options* options;
    std::string key;
    std::size_t lineno;  // of the line with the key
    std::vector<std::string> lines;
  };

  // The name in a section header ("[name]"; text after the last "]" is ignored), or nothing.
  static std::optional<std::string> section_name(std::string_view value);
  // The value that an indented or a blank line extends: the last option read, unless a section
  // header came after it or its key was empty. nullptr when there is none.
  Pending* continued_value();
  void start_section(std::string name);
  // A "key = value" or "key: value" line.
  void read_option(std::string_view value);
  // Records a line that cannot be parsed; `reason` says why without quoting the line.
  void note_parse_error(std::string_view reason);

  IniConfigParser& parser_;
  const std::string& source_;
  std::vector<Pending> pending_;
  std::unordered_map<std::string, bool> sections_added_;  // in this text
  std::unordered_map<std::string, bool> options_added_;   // "section\0key", in this text
  Options* current_ = nullptr;
  std::string current_name_;
  std::size_t option_index_ = 0;  // 1 + the index in pending_ of continued_value(); 0 for none
  std::size_t indent_ = 0;        // of the line that started the current value
  std::string parse_errors_;
  std::size_t lineno_ = 0;
};

void IniConfigParser::read_ini_file(const std::string& file) {
  std::error_code ec;
  const std::filesystem::path file_path = utils::path_text::to_path(file);
  if (!std::filesystem::exists(file_path, ec)) return;
  if (std::filesystem::is_regular_file(file_path, ec) &&
      std::filesystem::file_size(file_path, ec) > kMaxFileBytes && !ec) {
    throw IniFileError(
        fmt::format("File is larger than {} MiB: {}", kMaxFileBytes >> 20, utils::py_repr(file)));
  }
  // Folders, pipes and devices are refused.
  const std::string bytes = utils::text::read_bytes(file);
  // Checked here rather than by decode_text, whose message shows the offending byte.
  if (const auto bad = utils::text::first_invalid_utf8(bytes)) {
    throw IniFileError(fmt::format("File {} is not valid UTF-8 {}", utils::py_repr(file),
                                   line_field(line_of(bytes, *bad))));
  }
  read_string(utils::text::decode_text(bytes), file);
}

void IniConfigParser::read_string(std::string_view text, const std::string& source) {
  // A byte-order mark is not part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  Reader reader(*this, source);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Lines end at "\n", "\r\n" or "\r"; the line keeps a "\n" for the messages, as Python's does.
    std::size_t end = text.find_first_of("\r\n", pos);
    std::string line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = std::string(text.substr(pos, end - pos)) + "\n";
      pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    reader.read_line(line);
  }
  reader.finish();
}

std::optional<std::string> IniConfigParser::Reader::section_name(std::string_view value) {
  const auto close = value.rfind(']');
  if (value.front() != '[' || close == std::string_view::npos || close < 2) return std::nullopt;
  return std::string(value.substr(1, close - 1));
}

IniConfigParser::Reader::Pending* IniConfigParser::Reader::continued_value() {
  Pending* option = pending_.empty() || option_index_ == 0 ? nullptr : &pending_[option_index_ - 1];
  if (current_ == nullptr || option == nullptr || option->key.empty()) return nullptr;
  return option;
}

void IniConfigParser::Reader::read_line(const std::string& line) {
  ++lineno_;
  const std::string_view stripped = strip(line);
  const bool comment = stripped.starts_with('#') || stripped.starts_with(';');
  const std::string_view value = comment ? std::string_view() : stripped;
  if (value.empty()) {
    // A blank line inside a value is kept; a comment line is skipped.
    if (Pending* option = continued_value(); !comment && option != nullptr) {
      option->lines.emplace_back();
    }
    return;
  }
  const std::size_t level = indent_level(line);
  if (Pending* option = continued_value(); option != nullptr && level > indent_) {
    option->lines.emplace_back(value);
    return;
  }
  indent_ = level;
  if (std::optional<std::string> name = section_name(value)) {
    start_section(std::move(*name));
  } else {
    read_option(value);
  }
}

void IniConfigParser::Reader::start_section(std::string name) {
  if (name == "DEFAULT") {
    current_ = &parser_.defaults_;
  } else if (parser_.sections_.contains(name)) {
    if (sections_added_.contains(name)) {
      throw DuplicateSectionError(fmt::format("While reading from {} {}: section {} already exists",
                                              utils::py_repr(source_), line_field(lineno_),
                                              utils::py_repr(name)));
    }
    current_ = &parser_.sections_[name];
    sections_added_[name] = true;
  } else {
    current_ = &parser_.sections_[name];
    parser_.order_.push_back(name);
    sections_added_[name] = true;
  }
  current_name_ = std::move(name);
  option_index_ = 0;
}

void IniConfigParser::Reader::read_option(std::string_view value) {
  const auto delimiter = value.find_first_of("=:");
  if (current_ == nullptr) {
    // The option is named when the line has one; the rest of the line is never shown.
    const std::string key =
        delimiter == std::string_view::npos ? "" : lower(rstrip(value.substr(0, delimiter)));
    throw MissingSectionHeaderError(fmt::format(
        "File contains no section headers.\nfile: {}, line: {}{}", utils::py_repr(source_), lineno_,
        key.empty() ? "" : ", option " + utils::py_repr(key)));
  }
  if (delimiter == std::string_view::npos) {
    note_parse_error("no '=' or ':' in the line");
    return;
  }
  const std::string key = lower(rstrip(value.substr(0, delimiter)));
  // An empty key is reported at the end, but still counts as an option of the section.
  if (key.empty()) note_parse_error("no option name before the separator");
  const std::string added_key = current_name_ + '\0' + key;
  if (options_added_.contains(added_key)) {
    throw DuplicateOptionError(fmt::format(
        "While reading from {} {}: option {} in section {} already exists", utils::py_repr(source_),
        line_field(lineno_), utils::py_repr(key), utils::py_repr(current_name_)));
  }
  options_added_[added_key] = true;
  pending_.push_back({current_, key, lineno_, {std::string(strip(value.substr(delimiter + 1)))}});
  option_index_ = pending_.size();
}

void IniConfigParser::Reader::note_parse_error(std::string_view reason) {
  if (parse_errors_.empty()) {
    parse_errors_ = "Source contains parsing errors: " + utils::py_repr(source_);
  }
  parse_errors_ += "\n\t" + line_field(lineno_) + ": ";
  parse_errors_ += reason;
}

void IniConfigParser::Reader::finish() {
  for (Pending& entry : pending_) {
    std::string joined;
    for (std::size_t i = 0; i < entry.lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += entry.lines[i];
    }
    entry.options->set(entry.key, std::string(rstrip(joined)), {source_, entry.lineno});
  }
  if (!parse_errors_.empty()) throw ParsingError(parse_errors_);
}

std::vector<std::string> IniConfigParser::sections() const { return order_; }

const IniConfigParser::Options* IniConfigParser::section_options(const std::string& section) const {
  if (section == "DEFAULT") return &defaults_;
  const auto it = sections_.find(section);
  return it == sections_.end() ? nullptr : &it->second;
}

const std::string* IniConfigParser::raw_value(const std::string& section,
                                              const std::string& option) const {
  const Options* options = section_options(section);
  if (options == nullptr) return nullptr;
  if (const std::string* value = options->find(option)) return value;
  return defaults_.find(option);
}

IniConfigParser::Items IniConfigParser::get_config_items_by_section(
    const std::string& section) const {
  const Options* options = section_options(section);
  if (options == nullptr) throw NoSectionError("No section: " + utils::py_repr(section));
  // DEFAULT's keys come first; a key that the section overrides keeps DEFAULT's position.
  Items items;
  for (const auto& [key, value] : defaults_.items) {
    const std::string* own = options->find(key);
    items.emplace_back(key, own != nullptr ? *own : value);
  }
  if (options != &defaults_) {
    for (const auto& [key, value] : options->items) {
      if (defaults_.find(key) == nullptr) items.emplace_back(key, value);
    }
  }
  for (auto& [key, value] : items) value = expand(section, key, value);
  return items;
}

std::string IniConfigParser::get(const std::string& section, const std::string& option) const {
  if (section_options(section) == nullptr) {
    throw NoSectionError("No section: " + utils::py_repr(section));
  }
  const std::string key = lower(option);
  const std::string* raw = raw_value(section, key);
  if (raw == nullptr) {
    throw NoOptionError(
        fmt::format("No option {} in section: {}", utils::py_repr(key), utils::py_repr(section)));
  }
  return expand(section, key, *raw);
}

std::string IniConfigParser::describe(const std::string& section, const std::string& option) const {
  std::string text =
      fmt::format("option {} in section {}", utils::py_repr(option), utils::py_repr(section));
  const Options* options = section_options(section);
  const Origin* where = options != nullptr ? options->origin(option) : nullptr;
  if (where == nullptr && options != nullptr && options->find(option) == nullptr) {
    where = defaults_.origin(option);
  }
  if (where != nullptr) {
    text += fmt::format(" ({} {})", utils::py_repr(where->source), line_field(where->line));
  }
  return text;
}

std::string IniConfigParser::expand(const std::string& section, const std::string& option,
                                    const std::string& raw) const {
  std::string out;
  interpolate(section, option, out, raw, 1);
  return out;
}

void IniConfigParser::interpolate(const std::string& section, const std::string& option,
                                  std::string& out, std::string_view rest, int depth) const {
  // No message below quotes the value or a part of it (a reference included): the value may be a
  // secret. describe() says where the value is instead.
  if (depth > kMaxInterpolationDepth) {
    throw InterpolationDepthError(
        fmt::format("Recursion limit exceeded in value substitution: {} contains an "
                    "interpolation key which cannot be substituted in {} steps",
                    describe(section, option), kMaxInterpolationDepth));
  }
  const auto grow = [&](std::string_view text) {
    if (out.size() + text.size() > kMaxValueBytes) {
      throw InterpolationSyntaxError(fmt::format("Value of {} expands beyond {} MiB",
                                                 describe(section, option), kMaxValueBytes >> 20));
    }
    out.append(text);
  };
  const auto syntax_error = [&](std::string_view what) {
    return InterpolationSyntaxError(
        fmt::format("Bad value syntax: {}: {}", describe(section, option), what));
  };
  while (!rest.empty()) {
    const auto dollar = rest.find('$');
    if (dollar == std::string_view::npos) {
      grow(rest);
      return;
    }
    grow(rest.substr(0, dollar));
    rest.remove_prefix(dollar);
    if (rest.size() > 1 && rest[1] == '$') {
      grow("$");
      rest.remove_prefix(2);
      continue;
    }
    if (rest.size() < 2 || rest[1] != '{') {
      throw syntax_error("'$' must be followed by '$' or '{'");
    }
    const auto close = rest.find('}', 2);
    if (close == std::string_view::npos || close == 2) {
      throw syntax_error("bad interpolation variable reference");
    }
    const std::string reference(rest.substr(2, close - 2));
    rest.remove_prefix(close + 1);
    std::vector<std::string> path;
    for (std::size_t start = 0;;) {
      const auto colon = reference.find(':', start);
      path.push_back(reference.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (path.size() > 2) throw syntax_error("more than one ':' in an interpolation reference");
    const std::string target_section = path.size() == 1 ? section : path[0];
    const std::string target_option = lower(path.back());
    const std::string* value = raw_value(target_section, target_option);
    if (value == nullptr) {
      throw InterpolationMissingOptionError(
          fmt::format("Bad value substitution: {} contains an interpolation key which is not a "
                      "valid option name",
                      describe(section, option)));
    }
    if (value->find('$') != std::string::npos) {
      interpolate(target_section, target_option, out, *value, depth + 1);
    } else {
      grow(*value);
    }
  }
}

}  // namespace agent
