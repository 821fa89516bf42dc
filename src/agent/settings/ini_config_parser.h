// IniConfigParser: the INI file reader of the default mode. Sections, a DEFAULT section seen by
// every other one, continuation lines, whole-line comments, keys matched without regard to case,
// and "${key}", "${section:key}" and "$$" expanded when a value is read. The errors follow Python's
// configparser (strict mode, extended interpolation), which the test tool shares, but their texts
// never quote a value or a line: any value may be a secret. They name the file, the line, the
// section and the option instead.
// Not thread-safe while reading a file; const members may be called from any thread afterwards.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace agent {

// Base of every failure to read, parse or expand an INI file; the message is the whole text and
// holds no value of the file.
class IniConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The file is too large to read, or is not UTF-8 (utils::text reports unreadable files).
class IniFileError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class DuplicateSectionError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class DuplicateOptionError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class MissingSectionHeaderError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class ParsingError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class NoSectionError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class NoOptionError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class InterpolationMissingOptionError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class InterpolationSyntaxError : public IniConfigError {
  using IniConfigError::IniConfigError;
};
class InterpolationDepthError : public IniConfigError {
  using IniConfigError::IniConfigError;
};

class IniConfigParser {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;

  // Files above this size are refused rather than read into memory.
  static constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;
  // Expanded values above this size are refused (references can multiply a value's length).
  static constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20;
  // References are followed this many levels deep at most.
  static constexpr int kMaxInterpolationDepth = 10;

  IniConfigParser() = default;

  // Parses `file` into the store when it names an existing file; does nothing when it does not.
  // Throws IniConfigError for a file that cannot be read or parsed.
  void read_ini_file(const std::string& file);
  // Parses `text`; `source` names it in error messages.
  void read_string(std::string_view text, const std::string& source);

  // Section names in file order, without "DEFAULT".
  std::vector<std::string> sections() const;
  // The (key, expanded value) pairs of `section`, DEFAULT's keys first. Throws NoSectionError
  // and the expansion errors.
  Items get_config_items_by_section(const std::string& section) const;
  // One expanded value, falling back to DEFAULT. Throws NoSectionError or NoOptionError.
  std::string get(const std::string& section, const std::string& option) const;

 private:
  // One read_string() pass over one text.
  class Reader;

  // Where a raw value was read, for the error texts.
  struct Origin {
    std::string source;
    std::size_t line = 0;
  };

  struct Options {
    Items items;                  // raw values in file order
    std::vector<Origin> origins;  // one per item
    std::unordered_map<std::string, std::size_t> index;
    const std::string* find(const std::string& key) const;
    const Origin* origin(const std::string& key) const;
    void set(const std::string& key, std::string value, Origin origin);
  };

  const Options* section_options(const std::string& section) const;
  // The raw value of `option` in `section` or DEFAULT; nullptr when there is none.
  const std::string* raw_value(const std::string& section, const std::string& option) const;
  // "option 'k' in section 'a' ('/x.ini' [line  2])": where a value is, without the value.
  std::string describe(const std::string& section, const std::string& option) const;
  std::string expand(const std::string& section, const std::string& option,
                     const std::string& raw) const;
  void interpolate(const std::string& section, const std::string& option, std::string& out,
                   std::string_view rest, int depth) const;

  Options defaults_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Options> sections_;
};

}  // namespace agent
