#include "internal/platform/signals.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

TEST(SignalWatcherTest, DeliversSignalsToCallbackThread) {
  std::atomic<int> got{0};
  {
    SignalWatcher w({SIGUSR1}, [&](int sig) { got = sig; });
    raise(SIGUSR1);
    for (int i = 0; i < 200 && got == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(got.load(), SIGUSR1);
  // The default disposition is back once the watcher is gone.
  struct sigaction sa {};
  sigaction(SIGUSR1, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace nimbo::platform
