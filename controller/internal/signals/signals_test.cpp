#include "internal/signals/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace {

// Exits with 0 when a subscription made after a request hears it at once.
[[noreturn]] void SubscribeAfterARequest() {
  int early = 0;
  auto first = mirro::signals::Subscribe([&](int sig) { early = sig; });
  mirro::signals::Deliver(SIGTERM);
  // A server that subscribes only now, while starting up, still hears the
  // request, once and at once; later ones as they come.
  int late = 0;
  int heard = 0;
  auto second = mirro::signals::Subscribe([&](int sig) {
    late = sig;
    ++heard;
  });
  const bool replayed = late == SIGTERM && heard == 1;
  mirro::signals::Deliver(SIGINT);
  std::_Exit(early == SIGINT && replayed && late == SIGINT && heard == 2 ? 0 : 1);
}

// A request is the process's for good, so the check runs in a child process.
TEST(Signals, ARequestMadeBeforeASubscriptionReachesItAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SubscribeAfterARequest(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
