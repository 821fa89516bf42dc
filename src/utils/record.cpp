#include "utils/record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "utils/json_parse.h"
#include "utils/json_text.h"
#include "utils/url.h"

namespace utils::record {
namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%';
}

// No blanks or control characters anywhere in a URL.
bool has_no_blank(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// "host[:port]", "[v6]:port", with an optional "userinfo@" in front.
bool is_valid_authority(std::string_view authority) {
  authority = url::without_user_info(authority);
  if (authority.empty()) return false;
  const url::HostPort parts = url::split_host_port(authority);
  const auto digits = [](std::string_view port) {
    return !port.empty() &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (parts.port && !digits(*parts.port)) return false;
  const std::string_view host = parts.host;
  if (parts.ip_literal) {
    return parts.well_formed && !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
  }
  return !host.empty() && host.front() != '.' && host.front() != '-' &&
         std::all_of(host.begin(), host.end(), is_host_char);
}

}  // namespace

ValidationError::ValidationError(Json messages)
    : std::runtime_error(record_text(messages)), messages_(std::move(messages)) {}

std::string Text::load(const Json& input) const {
  if (!input.is_string()) throw FieldError(kNotStringMessage);
  return input.get<std::string>();
}

bool Boolean::load(const Json& input) const {
  if (!input.is_boolean()) throw FieldError(kNotBooleanMessage);
  return input.get<bool>();
}

bool is_valid_url(std::string_view text, bool relative) {
  if (text.empty() || !has_no_blank(text)) return false;
  if (relative && text.front() == '/') return true;
  // "scheme://" with an authority; what follows it is not checked.
  const url::Parts parts = url::split(text);
  return !parts.scheme.empty() && parts.netloc && !parts.netloc->empty() &&
         is_valid_authority(*parts.netloc);
}

std::string Url::load(const Json& input) const {
  if (!input.is_string()) throw FieldError(kNotStringMessage);
  const auto& value = input.get_ref<const std::string&>();
  if (!is_valid_url(value, relative)) throw FieldError(kNotUrlMessage);
  return value;
}

UtcDateTime UtcDateTimeField::load(const Json& input) const {
  if (input.is_string()) {
    if (auto value = UtcDateTime::parse(input.get_ref<const std::string&>())) return *value;
  }
  throw FieldError(kNotDateTimeMessage);
}

namespace detail {

std::string input_text(const Json& input) {
  return input.is_string() ? input.get<std::string>() : compact_text(input);
}

void throw_unknown_enum_member() {
  throw std::invalid_argument("enumeration member without a JSON form");
}

// Within the nesting limit: a record's raw members are copied and dumped recursively.
Json parse_text(std::string_view text) { return parse_json(text); }

std::string read_stream(std::istream& file) {
  std::ostringstream buffer;
  buffer << file.rdbuf();
  if (file.bad()) throw std::ios_base::failure("cannot read the record file");
  return std::move(buffer).str();
}

std::string read_path(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("cannot open record file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) {
    throw std::filesystem::filesystem_error("cannot read record file", path,
                                            std::make_error_code(std::errc::io_error));
  }
  return text;
}

void write_stream(std::ostream& file, const std::string& text) {
  file << text;
  if (!file) throw std::ios_base::failure("cannot write the record file");
}

void write_path(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    throw std::filesystem::filesystem_error("cannot create record file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  file << text;
  file.close();
  if (file.fail()) {
    throw std::filesystem::filesystem_error("cannot write record file", path,
                                            std::make_error_code(std::errc::io_error));
  }
}

std::string record_json_text(const Json& value) { return record_text(value); }

std::size_t combine(std::size_t seed, std::size_t value) {
  // splitmix64 finaliser of the value, folded into the seed.
  std::uint64_t z = static_cast<std::uint64_t>(value) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<std::size_t>((static_cast<std::uint64_t>(seed) * 31) ^ z);
}

std::size_t set_hash(std::vector<std::size_t> hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::size_t seed = 0x2545f491u;
  for (const auto h : hashes) seed = combine(seed, h);
  return seed;
}

std::size_t json_plain_hash(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return kNoneHash;
    case Json::value_t::boolean:
      // Like Python, true hashes as 1 and false as 0 (and compares so in JSON equality too).
      return std::hash<std::int64_t>{}(value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return std::hash<std::int64_t>{}(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      return std::in_range<std::int64_t>(v)
                 ? std::hash<std::int64_t>{}(static_cast<std::int64_t>(v))
                 : std::hash<std::uint64_t>{}(v);
    }
    case Json::value_t::number_float: {
      // 2.0 == 2 in JSON equality, so integral reals hash as the integer.
      const auto d = value.get<double>();
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
        return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
      }
      return std::hash<double>{}(d);
    }
    case Json::value_t::string:
      return std::hash<std::string>{}(value.get_ref<const std::string&>());
    case Json::value_t::array:
      throw UnhashableError("unhashable type: 'list'");
    case Json::value_t::object:
      throw UnhashableError("unhashable type: 'dict'");
    default:
      throw UnhashableError("unhashable JSON value");
  }
}

std::size_t json_general_hash(const Json& value) {
  if (!value.is_array()) return json_plain_hash(value);
  std::size_t seed = value.size();
  for (const auto& e : value) seed = combine(seed, json_plain_hash(e));
  return seed;
}

std::size_t json_freeze_hash(const Json& value) {
  std::vector<std::size_t> hashes;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      hashes.push_back(combine(std::hash<std::string>{}(key), json_freeze_hash(item)));
    }
    return set_hash(std::move(hashes));
  }
  if (value.is_array()) {
    for (const auto& e : value) hashes.push_back(json_plain_hash(e));
    return set_hash(std::move(hashes));
  }
  return json_plain_hash(value);
}

}  // namespace detail
}  // namespace utils::record
