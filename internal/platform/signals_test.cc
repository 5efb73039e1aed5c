#include "internal/platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

bool Blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(SignalWatcherTest, OnlyTheWatcherThreadTakesTheSignals) {
  ASSERT_FALSE(Blocked(SIGUSR1));
  std::atomic<int> got{0};
  std::atomic<bool> onWatcher{false};
  {
    SignalWatcher w({SIGUSR1}, [&](int sig) {
      onWatcher = !Blocked(SIGUSR1);
      got = sig;
    });
    // The making thread and the threads it starts leave the signal to the
    // watcher: none of them is interrupted in a call of its own.
    EXPECT_TRUE(Blocked(SIGUSR1));
    bool inLater = false;
    std::thread([&] { inLater = Blocked(SIGUSR1); }).join();
    EXPECT_TRUE(inLater);

    ::kill(::getpid(), SIGUSR1);
    for (int i = 0; i < 400 && got == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(got.load(), SIGUSR1);
  EXPECT_TRUE(onWatcher.load());
  // The default disposition and the thread's mask are back once the
  // watcher is gone.
  struct sigaction sa {};
  sigaction(SIGUSR1, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  EXPECT_FALSE(Blocked(SIGUSR1));
}

}  // namespace
}  // namespace nimbo::platform
