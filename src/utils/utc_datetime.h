// UtcDateTime: a moment with microsecond precision and the UTC offset it was written with, read
// from and written as ISO 8601 text. A plain value: safe to copy between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

class UtcDateTime {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  // The Unix epoch in UTC.
  constexpr UtcDateTime() = default;
  // `offset` is the zone the moment is shown in (east of UTC positive); |offset| < 24 h.
  constexpr explicit UtcDateTime(TimePoint instant, std::chrono::minutes offset = {})
      : instant_(instant), offset_(offset) {}

  // A UTC moment from its calendar parts; the parts are not range-checked beyond what
  // std::chrono normalises.
  static UtcDateTime from_parts(int year, unsigned month, unsigned day, int hour, int minute,
                                int second, int microsecond = 0);
  // The current moment in UTC, cut to microseconds.
  static UtcDateTime now();

  // Reads "YYYY-MM-DD" "T" or " " "HH:MM[:SS[.f...]]" with an optional zone "Z", "+HH", "+HH:MM"
  // or "+HHMM" (or "-"). Without a zone the text is taken as UTC. Fraction digits beyond six are
  // cut. Returns nothing for any other text or an impossible date or time.
  static std::optional<UtcDateTime> parse(std::string_view text);

  // ISO 8601 extended form in the value's own offset: "2021-03-04T05:06:07+00:00", with
  // ".ffffff" after the seconds only when the microseconds are not zero.
  std::string iso_text() const;

  TimePoint instant() const { return instant_; }
  std::chrono::minutes offset() const { return offset_; }

  // Moments compare by instant, whatever zone they are shown in.
  friend bool operator==(const UtcDateTime& a, const UtcDateTime& b) {
    return a.instant_ == b.instant_;
  }
  friend std::strong_ordering operator<=>(const UtcDateTime& a, const UtcDateTime& b) {
    return a.instant_ <=> b.instant_;
  }

 private:
  TimePoint instant_{};
  std::chrono::minutes offset_{};
};

}  // namespace utils

template <>
struct std::hash<utils::UtcDateTime> {
  std::size_t operator()(const utils::UtcDateTime& value) const noexcept {
    return std::hash<long long>{}(
        static_cast<long long>(value.instant().time_since_epoch().count()));
  }
};
