#include "agent/stop_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(StopRequest, AWaitEndsWhenAnotherThreadRequestsAndTheFirstSignalCounts) {
  StopRequest stop;
  EXPECT_FALSE(stop.wait_for(1ms));
  EXPECT_NO_THROW(stop.throw_if_requested());
  std::jthread requester([&] { stop.request(SIGTERM); });
  // An hour: only the request can end this wait within the test's time.
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
  requester.join();
  stop.request(SIGINT);
  EXPECT_EQ(stop.signal(), SIGTERM);
  try {
    stop.throw_if_requested();
    ADD_FAILURE() << "no StopRequested thrown";
  } catch (const StopRequested& stopped) {
    EXPECT_EQ(stopped.signal(), SIGTERM);
  }
}

TEST(StopRequest, CallsTheWakerThatIsSetAndNoOtherOnce) {
  StopRequest stop;
  int woken = 0;
  stop.set_waker([&] { ++woken; });
  stop.set_waker(nullptr);
  stop.request(SIGINT);
  EXPECT_EQ(woken, 0);
  stop.set_waker([&] { ++woken; });
  stop.request(SIGTERM);
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace agent
