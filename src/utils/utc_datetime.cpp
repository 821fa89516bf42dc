#include "utils/utc_datetime.h"

#include <cstdio>

namespace utils {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads exactly `count` digits at text[pos]; advances pos.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The zone suffix starting at text[pos] (which is not the end): the offset in minutes.
std::optional<minutes> parse_zone(std::string_view text, std::size_t& pos) {
  if (take(text, pos, 'Z')) return minutes{0};
  int sign = 0;
  if (take(text, pos, '+')) {
    sign = 1;
  } else if (take(text, pos, '-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const auto h = digits(text, pos, 2);
  if (!h || *h > 23) return std::nullopt;
  int m = 0;
  if (pos < text.size()) {
    take(text, pos, ':');  // "+HH:MM" and "+HHMM" alike
    const auto mm = digits(text, pos, 2);
    if (!mm || *mm > 59) return std::nullopt;
    m = *mm;
  }
  return minutes{sign * (*h * 60 + m)};
}

}  // namespace

UtcDateTime UtcDateTime::from_parts(int year, unsigned month, unsigned day, int hour, int minute,
                                    int second, int microsecond) {
  const std::chrono::sys_days date{std::chrono::year{year} / std::chrono::month{month} /
                                   std::chrono::day{day}};
  return UtcDateTime{date + hours{hour} + minutes{minute} + seconds{second} +
                     microseconds{microsecond}};
}

UtcDateTime UtcDateTime::now() {
  return UtcDateTime{std::chrono::floor<microseconds>(std::chrono::system_clock::now())};
}

std::optional<UtcDateTime> UtcDateTime::parse(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !take(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !take(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || !(take(text, pos, 'T') || take(text, pos, ' '))) return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !take(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  int micro = 0;
  if (take(text, pos, ':')) {
    const auto s = digits(text, pos, 2);
    if (!s) return std::nullopt;
    second = *s;
    if (take(text, pos, '.')) {
      std::size_t count = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (count < 6) micro = micro * 10 + (text[pos] - '0');
        ++count;
        ++pos;
      }
      if (count == 0) return std::nullopt;
      for (; count < 6; ++count) micro *= 10;
    }
  }
  minutes offset{0};
  if (pos < text.size()) {
    const auto zone = parse_zone(text, pos);
    if (!zone || pos != text.size()) return std::nullopt;
    offset = *zone;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (*year < 1 || !date.ok() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  const auto local = std::chrono::sys_days{date} + hours{*hour} + minutes{*minute} +
                     seconds{second} + microseconds{micro};
  return UtcDateTime{local - offset, offset};
}

std::string UtcDateTime::iso_text() const {
  const auto local = instant_ + offset_;
  const auto date_days = std::chrono::floor<days>(local);
  const std::chrono::year_month_day date{date_days};
  const std::chrono::hh_mm_ss time{local - date_days};
  char buffer[64];
  int length = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  std::string text(buffer, static_cast<std::size_t>(length));
  if (const auto micro = time.subseconds().count(); micro != 0) {
    length = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micro));
    text.append(buffer, static_cast<std::size_t>(length));
  }
  const auto total = offset_.count();
  const long long magnitude = total < 0 ? -total : total;
  length = std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", total < 0 ? '-' : '+',
                         magnitude / 60, magnitude % 60);
  text.append(buffer, static_cast<std::size_t>(length));
  return text;
}

}  // namespace utils
