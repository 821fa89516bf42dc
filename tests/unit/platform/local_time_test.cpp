#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "os_faults.h"

namespace platform {
namespace {

// Sets TZ for one scope and makes the C library read it again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    test_support::set_env("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      test_support::set_env("TZ", old_->c_str());
    } else {
      test_support::unset_env("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string text(const std::tm& local) {
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %a", &local);
  return out;
}

TEST(LocalTime, BreaksDownInTheLocalZone) {
  const struct {
    const char* zone;
    std::time_t seconds;
    const char* local;
  } cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00 Thu"},          {"ABC-2", 0, "1970-01-01 02:00:00 Thu"},
      {"ABC+5", 86399, "1970-01-01 18:59:59 Thu"},     {"ABC+5", 0, "1969-12-31 19:00:00 Wed"},
      {"UTC0", 1700000000, "2023-11-14 22:13:20 Tue"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(text(local_time(c.seconds)), c.local) << c.zone << " " << c.seconds;
  }
}

}  // namespace
}  // namespace platform
