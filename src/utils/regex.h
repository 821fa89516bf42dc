// Regular expressions over UTF-8 text, a thin wrapper of PCRE2. A compiled Regex is immutable:
// one instance may be matched from several threads at once (each call has its own match data).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace utils {

// A regular expression could not be compiled or matched (for example a subject that is not
// valid UTF-8). The message is PCRE2's.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A compiled PCRE2 pattern with UTF and UCP ("\w" is a letter or digit of any script), "." not
// matching "\n", JIT-compiled when the platform allows.
class Regex {
 public:
  struct Match {
    std::size_t begin = 0;  // byte offsets of the whole match
    std::size_t end = 0;
    std::size_t group_begin = 0;  // byte offsets of the first group
    std::size_t group_end = 0;
  };

  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every match, left to right, without overlap. Throws RegexError.
  std::vector<Match> find_all(std::string_view subject) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace utils
