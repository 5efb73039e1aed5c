/*
 * Exercises Context from the outside: the background context, cancellation flowing down to
 * children and never up, deadlines enforced by the shared timer without polling, WaitFor and Wait,
 * and the rules of OnCancel and RemoveCallback when they race with a cancel. Tests that could
 * deadlock on a lock held across a callback run their body through WithinSeconds, which ends the
 * process rather than hang.
 */
#include "internal/platform/context.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbo {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Runs fn on another thread; a deadlock fails the test instead of hanging it.
void WithinSeconds(int secs, std::function<void()> fn) {
  // The promise is shared with the detached thread, which can outlive this frame when the wait
  // times out.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (fut.wait_for(std::chrono::seconds(secs)) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << secs << "s (deadlock?)";
    // _Exit ends the process at once, without destructors: the stuck thread still runs fn and may
    // touch captures of the failed test.
    std::_Exit(1);
  }
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
  // A background context keeps no callbacks: OnCancel returns 0 without running fn.
  EXPECT_EQ(bg.OnCancel([] { FAIL(); }), 0u);
}

TEST(ContextTest, CancelEndsContextAndChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err().has_value());

  // Cancelling a child leaves its parent and siblings alone.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel();
  cancel();  // a second cancel changes nothing
  ASSERT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  auto err = sibling.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->What(), "context canceled");
  EXPECT_TRUE(err->Is(ErrorCode::kCanceled));

  // A child made from an ended context is ended at once, for the same reason.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Err()->What(), "context canceled");
  cancel_late();
  cancel_sibling();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineExceeded) {
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_LT(Clock::now() - start, 3s);
  auto err = ctx.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->What(), "context deadline exceeded");
  EXPECT_TRUE(err->Is(ErrorCode::kDeadlineExceeded));
  cancel();  // after the deadline the reason stays
  EXPECT_EQ(ctx.Err()->What(), "context deadline exceeded");
}

TEST(ContextTest, ChildrenInheritTheEarlierDeadline) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 40ms);
  // A later deadline than the parent's is not kept: WithDeadline keeps the earlier one and adds no
  // timer entry, leaving the parent's entry to end it.
  auto [longer, cancel_longer] = Context::WithTimeout(parent, 1h);
  auto [plain, cancel_plain] = Context::WithCancel(parent);
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  auto [shorter, cancel_shorter] = Context::WithTimeout(parent, 1ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_TRUE(shorter.WaitFor(5s));
  // Ending a child never reaches up: the parent still waits for its own 40ms.
  EXPECT_FALSE(parent.Done());

  // The parent's timer entry ends the parent, whose callbacks finish longer and plain with its
  // reason, so all three report the deadline.
  EXPECT_TRUE(longer.WaitFor(5s));
  EXPECT_EQ(longer.Err()->What(), "context deadline exceeded");
  EXPECT_EQ(plain.Err()->What(), "context deadline exceeded");
  EXPECT_EQ(parent.Err()->What(), "context deadline exceeded");
  cancel();
  cancel_longer();
  cancel_plain();
  cancel_shorter();
}

// Nothing here calls Done or WaitFor; only the timer thread's CheckDeadline can end the context
// and run the callback.
TEST(ContextTest, DeadlineFiresCallbacksWithoutPolling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  std::promise<void> fired;
  ctx.OnCancel([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  cancel();
}

TEST(ContextTest, WaitForReturnsOnCancelOrTimeout) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto start = Clock::now();
  // No deadline and no cancel: WaitFor waits the whole 30ms and returns false.
  EXPECT_FALSE(ctx.WaitFor(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);

  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  ctx.Wait();  // returns at once when done
}

TEST(ContextTest, OnCancelRunsOnceAndAtOnceWhenDone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  auto id = ctx.OnCancel([&] { ++calls; });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(calls, 0);
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);

  int late = 0;
  std::thread::id ran_on;
  // Registered after the end, the callback runs at once on this thread and gets id 0, since there
  // is nothing to remove.
  auto late_id = ctx.OnCancel([&] {
    ++late;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(late_id, 0u);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // The id is neither stored nor running any more, so this returns without waiting.
  ctx.RemoveCallback(id);  // already ran: nothing to do
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int removed = 0, kept = 0;
  auto a = ctx.OnCancel([&] { ++removed; });
  ctx.OnCancel([&] { ++kept; });
  ctx.RemoveCallback(a);
  ctx.RemoveCallback(a);
  ctx.RemoveCallback(12345);
  cancel();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(kept, 1);
}

TEST(ContextTest, CallbackMayRemoveCallbacksDuringCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int second = 0;
  Context::CallbackId self = 0, other = 0;
  // Running inside Finish, the callback removes itself: running equals self but on this same
  // thread, so there is no wait; other is still in the map and is erased before Finish reaches it.
  self = ctx.OnCancel([&, c = ctx] {
    c.RemoveCallback(self);   // itself: must not wait for itself
    c.RemoveCallback(other);  // not yet run: must not run
  });
  other = ctx.OnCancel([&] { ++second; });
  WithinSeconds(5, [c = cancel] { c(); });
  EXPECT_EQ(second, 0);
}

TEST(ContextTest, RemoveCallbackWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto id = ctx.OnCancel([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  started.get_future().wait();
  // The callback runs on the canceller's thread, so RemoveCallback waits on the condition variable
  // until Finish clears running after the callback returns.
  ctx.RemoveCallback(id);
  // The callback's captures may be freed now: it must have returned.
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, CallbackOwningAChildContextCanBeDropped) {
  // Dropping the callback destroys the only reference to a child context,
  // whose teardown unregisters from this parent: no lock may be held then.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  WithinSeconds(5, [p = parent] {
    auto child = Context::WithCancel(p).first;
    auto id = p.OnCancel([child] { (void)child.Done(); });
    // The lambda now holds the only reference to child; RemoveCallback destroys it after releasing
    // the lock, and the child's teardown then locks the parent to erase its entry.
    child = Context();
    p.RemoveCallback(id);
  });
  WithinSeconds(5, [p = parent, c = cancel] {
    auto child = Context::WithCancel(p).first;
    p.OnCancel([child] { (void)child.Done(); });
    child = Context();
    // Finish destroys each callback with the parent's lock released, so the same teardown can take
    // that lock.
    c();
  });
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    // One vector per thread, so no push_back races; keeping each child alive keeps its state, and
    // its unrun OnCancel, until the root's cancel reaches it.
    std::vector<std::vector<Context>> kept(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t, r = root] {
        for (int i = 0; i < 50; ++i) {
          auto [child, cancel_child] = Context::WithCancel(r);
          child.OnCancel([&] { ++fired; });
          if (i % 3 == 0) cancel_child();
          kept[t].push_back(child);
        }
      });
    }
    // The root's cancel races the registrations: each child ends by its own cancel, by the root's
    // cascade, or at once in WithCancel if the root is already done.
    threads.emplace_back([c = cancel] { c(); });
    for (auto& t : threads) t.join();
    // Every callback ran exactly once: those whose child was cancelled, the
    // ones ended by the root, and those registered after the end.
    EXPECT_EQ(fired.load(), 4 * 50);
  }
}

}  // namespace
}  // namespace nimbo
