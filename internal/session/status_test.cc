/*
 * Tests StatusManager on the system clock: idle is never stored, retry records carry their
 * attempt, reason and due time, and the listener sees every change in order until it is replaced.
 * Also checks the exact JSON text of RunStatus.
 */
#include "internal/session/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace nimbo::session {
namespace {

using namespace std::chrono_literals;

TEST(StatusManagerTest, IdleIsNeverStored) {
  StatusManager m;
  // A session that was never set reads as idle and leaves the table empty.
  EXPECT_EQ(m.Get("aaaaaaaa").Type, StatusType::kIdle);
  EXPECT_FALSE(m.IsBusy("aaaaaaaa"));
  EXPECT_TRUE(m.List().empty());

  m.SetBusy("aaaaaaaa");
  EXPECT_EQ(m.Get("aaaaaaaa").Type, StatusType::kBusy);
  EXPECT_TRUE(m.IsBusy("aaaaaaaa"));
  EXPECT_EQ(m.List().size(), 1u);

  m.SetIdle("aaaaaaaa");
  EXPECT_EQ(m.Get("aaaaaaaa").Type, StatusType::kIdle);
  EXPECT_TRUE(m.List().empty());
}

TEST(StatusManagerTest, RetryCarriesAttemptReasonAndDueTime) {
  StatusManager m;
  platform::Time before = platform::Time::Now();
  // The manager reads the real clock between the two readings here, so NextAt must lie between
  // before+8s and after+8s.
  m.SetRetry("aaaaaaaa", 3, "Rate Limited", 8s);
  platform::Time after = platform::Time::Now();

  RunStatus s = m.Get("aaaaaaaa");
  EXPECT_EQ(s.Type, StatusType::kRetry);
  EXPECT_EQ(s.Attempt, 3);
  EXPECT_EQ(s.Message, "Rate Limited");
  EXPECT_GE(s.NextAt, before.Add(8s));
  EXPECT_LE(s.NextAt, after.Add(8s));
  EXPECT_TRUE(m.IsBusy("aaaaaaaa"));

  // The snapshot is the caller's own.
  auto table = m.List();
  table.erase("aaaaaaaa");
  EXPECT_EQ(m.List().size(), 1u);
}

TEST(StatusManagerTest, ListenerSeesEverySetInOrder) {
  StatusManager m;
  std::vector<std::string> seen;
  m.OnChange([&](const std::string& id, const RunStatus& s) {
    seen.push_back(id + ":" + std::string(s.Type.Text()) + ":" + std::to_string(s.Attempt));
  });
  m.SetBusy("aaaaaaaa");
  m.SetRetry("aaaaaaaa", 1, "x", 1ms);
  m.SetBusy("aaaaaaaa");
  m.SetIdle("aaaaaaaa");
  // Setting a session idle that was never stored still reaches the listener.
  m.SetIdle("bbbbbbbb");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"aaaaaaaa:busy:0", "aaaaaaaa:retry:1", "aaaaaaaa:busy:0",
                                      "aaaaaaaa:idle:0", "bbbbbbbb:idle:0"}));

  // A later listener replaces the earlier one.
  int calls = 0;
  m.OnChange([&](const std::string&, const RunStatus&) { ++calls; });
  m.SetBusy("aaaaaaaa");
  EXPECT_EQ(calls, 1);
  // The first listener is no longer called, so seen stays at five entries.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(StatusManagerTest, JSONForm) {
  EXPECT_EQ(platform::Marshal(ToJSON(RunStatus{.Type = StatusType::kBusy})),
            R"({"type":"busy","next_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(platform::Marshal(ToJSON(RunStatus{.Type = StatusType::kRetry,
                                               .Attempt = 2,
                                               .Message = "Connection error",
                                               .NextAt = platform::Time::FromUnix(1700000000, 0)})),
            R"({"type":"retry","attempt":2,"message":"Connection error",)"
            R"("next_at":"2023-11-14T22:13:20Z"})");
}

}  // namespace
}  // namespace nimbo::session
