#include "utils/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <string>

#include "utils/utf8.h"

namespace utils {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return "PCRE2 error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern) : code_(std::make_unique<Code>()) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, context.get());
  if (code_->code == nullptr) {
    throw RegexError("cannot compile pattern at offset " + std::to_string(offset) + ": " +
                     pcre2_message(error));
  }
  // Without JIT (not built, or no executable memory) the interpreter runs the same pattern.
  (void)pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  std::vector<Match> out;
  std::size_t start = 0;
  std::uint32_t options = 0;
  while (start <= subject.size()) {
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), start, options, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) throw RegexError(pcre2_message(rc));
    options = PCRE2_NO_UTF_CHECK;  // the whole subject was checked by the first call
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    Match m{ov[0], ov[1], ov[0], ov[0]};
    if (rc > 1 && ov[2] != PCRE2_UNSET) {
      m.group_begin = ov[2];
      m.group_end = ov[3];
    }
    out.push_back(m);
    if (m.end == m.begin) {
      if (m.end >= subject.size()) break;
      // Step over one whole UTF-8 character after an empty match.
      start = m.end + 1;
      while (start < subject.size() && utf8::is_continuation(subject[start])) ++start;
    } else {
      start = m.end;
    }
  }
  return out;
}

}  // namespace utils
