#include "agent/actions/content_hash.h"

#include "utils/path_text.h"

namespace agent {
namespace {

constexpr std::int64_t kModulus = std::int64_t{1} << 25;

}  // namespace

std::int64_t calculateCRC(std::string_view s) {
  std::int64_t value = 0;
  // Bytes of 0x80 and above belong to characters beyond ASCII, which do not count.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 127) continue;
    if (c == '\n') value = (31 * value + 13) % kModulus;
    value = (31 * value + c) % kModulus;
  }
  return value;
}

std::pair<std::string, std::string> fileNameFromPath(std::string_view path) {
  std::size_t cut = path.size();
  while (cut > 0 && !utils::path_text::is_separator(path[cut - 1])) --cut;
  if (cut == 0) return {std::string(), std::string(path)};
  std::string folder(path.substr(0, cut - 1));
  while (!folder.empty() && utils::path_text::is_separator(folder.back())) folder.pop_back();
  std::string name(path.substr(cut));
  if (name.empty()) name = utils::path_text::split(folder).second;
  return {folder, name};
}

std::string toForwardSlash(std::string_view fileName) {
  std::string out;
  for (const auto& element : utils::path_text::elements(fileName)) {
    if (!out.empty()) out += '/';
    out += element;
  }
  return out;
}

}  // namespace agent
