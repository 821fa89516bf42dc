#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <iterator>
#include <string>

#include "child_run.h"

namespace platform {
namespace {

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
  // Each zone in a child whose TZ names it from the start: this program's zone stays as it was.
  if (const auto which = test_support::child_case()) {
    const auto& c = cases[std::stoul(*which)];
    ::tzset();
    EXPECT_EQ(text(local_time(c.seconds)), c.local) << c.zone << " " << c.seconds;
    return;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto run = test_support::run_in_child(std::to_string(i), {{"TZ", cases[i].zone}});
    EXPECT_EQ(run.status, 0) << cases[i].zone << " " << cases[i].seconds << "\n" << run.output;
  }
}

}  // namespace
}  // namespace platform
