#include "internal/session/turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbo::session {
namespace {

using namespace std::chrono_literals;

// A table whose marks are recorded, and turns that wait for the test to
// let them end.
class TurnTableTest : public ::testing::Test {
 protected:
  StatusManager statuses_;
  TurnTable table_{statuses_, [this](const std::string& id, bool busy) {
                     std::lock_guard lock(mu_);
                     log_.push_back(id + (busy ? ":busy" : ":idle"));
                   }};

  void Log(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool WaitPending(const std::string& id, int n) {
    for (int i = 0; i < 1000; ++i) {
      if (table_.Pending(id) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
};

TEST_F(TurnTableTest, TurnsOfASessionRunOneAtATimeInTheOrderTheyCame) {
  Result<Turn> first = table_.Begin(Context(), "aaaaaaaa");
  ASSERT_TRUE(first.has_value());
  first->MarkBusy();

  // Another session is not held up.
  {
    Result<Turn> other = table_.Begin(Context(), "bbbbbbbb");
    ASSERT_TRUE(other.has_value());
  }

  std::vector<std::thread> turns;
  for (int i = 1; i <= 3; ++i) {
    turns.emplace_back([&, i] {
      Result<Turn> t = table_.Begin(Context(), "aaaaaaaa");
      ASSERT_TRUE(t.has_value());
      Log("start " + std::to_string(i));
      t->MarkBusy();
      std::this_thread::sleep_for(2ms);
      Log("end " + std::to_string(i));
    });
    // Each asks only after the one before is queued, so the order is known.
    ASSERT_TRUE(WaitPending("aaaaaaaa", i + 1));
  }
  std::this_thread::sleep_for(20ms);
  // All wait for the first.
  EXPECT_EQ(Logged(), (std::vector<std::string>{"aaaaaaaa:busy"}));
  first->End();
  for (auto& t : turns) t.join();
  // Busy once, idle once: the turns hand the session over busy.
  EXPECT_EQ(Logged(), (std::vector<std::string>{"aaaaaaaa:busy", "start 1", "end 1", "start 2",
                                                "end 2", "start 3", "end 3", "aaaaaaaa:idle"}));
  EXPECT_EQ(table_.Pending("aaaaaaaa"), 0);
}

TEST_F(TurnTableTest, AWaitCancelledLeavesTheQueueAndChangesNothing) {
  Result<Turn> first = table_.Begin(Context(), "aaaaaaaa");
  ASSERT_TRUE(first.has_value());

  auto [ctx, cancel] = Context::WithCancel(Context());
  Result<Turn> gaveUp;
  std::thread waiter([&, ctx = ctx] { gaveUp = table_.Begin(ctx, "aaaaaaaa"); });
  ASSERT_TRUE(WaitPending("aaaaaaaa", 2));
  std::thread next([&] {
    Result<Turn> t = table_.Begin(Context(), "aaaaaaaa");
    ASSERT_TRUE(t.has_value());
    Log("next ran");
  });
  ASSERT_TRUE(WaitPending("aaaaaaaa", 3));
  cancel();
  waiter.join();
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(gaveUp.error().Is(ErrorCode::kCanceled)) << gaveUp.error().What();
  EXPECT_EQ(table_.Pending("aaaaaaaa"), 2);

  // An already cancelled context does not wait either.
  EXPECT_FALSE(table_.Begin(ctx, "aaaaaaaa").has_value());

  // No turn marked the session busy, so none marks it idle.
  first->End();
  next.join();
  EXPECT_EQ(Logged(), (std::vector<std::string>{"next ran"}));
  EXPECT_EQ(table_.Pending("aaaaaaaa"), 0);

  // A free session is taken even under an ended context: only a wait is
  // cut short.
  EXPECT_TRUE(table_.Begin(ctx, "aaaaaaaa").has_value());
}

// The status manager follows the turn alone: busy, retry while it waits,
// busy again, and no entry once it has ended; a turn that never marked the
// session busy leaves no entry either way.
TEST_F(TurnTableTest, TheRunStatusIsWrittenByTheTurnAlone) {
  std::vector<std::string> seen;
  statuses_.OnChange([&](const std::string&, const RunStatus& s) {
    seen.push_back(std::string(s.Type.Text()) + (s.Attempt != 0 ? std::to_string(s.Attempt) : ""));
  });
  {
    Result<Turn> t = table_.Begin(Context(), "aaaaaaaa");
    ASSERT_TRUE(t.has_value());
    t->MarkBusy();
    EXPECT_TRUE(statuses_.IsBusy("aaaaaaaa"));
    t->Retrying(2, "Rate Limited", 8s);
    const RunStatus waiting = statuses_.Get("aaaaaaaa");
    EXPECT_EQ(waiting.Type, StatusType::kRetry);
    EXPECT_EQ(waiting.Message, "Rate Limited");
    t->Resumed();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"busy", "retry2", "busy", "idle"}));
  EXPECT_TRUE(statuses_.List().empty());
  EXPECT_EQ(Logged(), (std::vector<std::string>{"aaaaaaaa:busy", "aaaaaaaa:idle"}));
  statuses_.OnChange(nullptr);
}

TEST_F(TurnTableTest, ATurnThatComesDuringTheIdleWriteMarksBusyAfterIt) {
  // The marker of the ending turn blocks until a new turn has queued.
  std::mutex gate;
  bool queued = false;
  std::condition_variable cv;
  std::vector<std::string> marks;
  StatusManager statuses;
  TurnTable table(statuses, [&](const std::string&, bool busy) {
    std::unique_lock lock(gate);
    marks.push_back(busy ? "busy" : "idle");
    if (!busy) cv.wait_for(lock, 10s, [&] { return queued; });
  });
  std::thread ender([&] {
    Result<Turn> t = table.Begin(Context(), "aaaaaaaa");
    t->MarkBusy();
  });
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(gate);
      if (marks.size() == 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::thread later([&] {
    Result<Turn> t = table.Begin(Context(), "aaaaaaaa");
    t->MarkBusy();
  });
  for (int i = 0; i < 1000 && table.Pending("aaaaaaaa") < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(table.Pending("aaaaaaaa"), 2);
  {
    std::lock_guard lock(gate);
    queued = true;
  }
  cv.notify_all();
  ender.join();
  later.join();
  // The late turn's "busy" comes after the idle it waited out, never before.
  EXPECT_EQ(marks, (std::vector<std::string>{"busy", "idle", "busy", "idle"}));
}

}  // namespace
}  // namespace nimbo::session
