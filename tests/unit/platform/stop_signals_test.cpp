#include "platform/stop_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

namespace platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32

TEST(StopSignalWatch, PosixOnly) {
  GTEST_SKIP() << "POSIX signal handlers (sigaction, raise, a second signal's default action); "
                  "Windows stops through console control events";
}

#else

void (*current_handler(int number))(int) {
  struct sigaction action {};
  ::sigaction(number, nullptr, &action);
  return action.sa_handler;
}

extern "C" void previous_handler(int) {}

TEST(StopSignalWatch, HandsTheSignalToTheWatcherThenRestoresThePreviousHandlers) {
  ::signal(SIGINT, &previous_handler);
  std::promise<int> delivered;
  {
    const StopSignalWatch watch([&](int number) { delivered.set_value(number); },
                                RepeatedSignal::kExit);
    EXPECT_EQ(watch.signal(), 0);
    EXPECT_NE(current_handler(SIGINT), &previous_handler);
    ASSERT_EQ(::raise(SIGINT), 0);
    auto got = delivered.get_future();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), SIGINT);
    EXPECT_EQ(watch.signal(), SIGINT);
  }
  EXPECT_EQ(current_handler(SIGINT), &previous_handler);
  ::signal(SIGINT, SIG_DFL);
}

TEST(StopSignalWatchDeathTest, ASecondSignalEndsTheProcessAsChosen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Any second stop signal: exit status 128 + its number, whatever the first one was.
  EXPECT_EXIT(
      {
        const StopSignalWatch watch([](int) {}, RepeatedSignal::kExit);
        ::raise(SIGTERM);
        ::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
  // The same signal again gets its default action; the first one alone does not end anything.
  EXPECT_EXIT(
      {
        const StopSignalWatch watch([](int) {}, RepeatedSignal::kDefaultAction);
        ::raise(SIGTERM);
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        const StopSignalWatch watch([](int) {}, RepeatedSignal::kExit);
        ::raise(SIGTERM);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

#endif  // _WIN32

TEST(SignalName, NamesTheStopSignals) {
  EXPECT_EQ(signal_name(SIGINT), "SIGINT");
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(0), "signal 0");
}

}  // namespace
}  // namespace platform
