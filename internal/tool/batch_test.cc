/*
 * Tests the batch tool against a private registry of probe tools plus a batch bound to that same
 * registry, so nested batches resolve their tools there too. The probes echo their input, fail,
 * return an error value, sleep, or block on the fixture's mutex and condition variable, so a test
 * can prove that operations overlap or count how many run at once. The tests check the exact
 * answer text, its per-operation headers and closing count, permission denials at each nesting
 * level, the parallel cap, thread start failures and cancellation.
 */
#include "internal/tool/batch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbo::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Builds one operation entry, and the batch input that wraps a list of them.
Json Op(std::string tool, Json input) { return Json{{"tool", tool}, {"input", input}}; }
Json Ops(std::vector<Json> ops) { return Json{{"operations", Json(ops)}}; }

// A registry of probe tools, with a batch over that same registry so that
// nested batches stay inside it.
class BatchTest : public ::testing::Test {
 protected:
  BatchTest() {
    // echo answers with its input serialized as JSON, so a test sees exactly what input an
    // operation received.
    reg_.Register(Probe("echo", [](const Json& in) -> Result<ToolResult> {
      return TextResult("echo " + in.dump());
    }));
    reg_.Register(
        Probe("fail", [](const Json&) -> Result<ToolResult> { return ErrorResult("it failed"); }));
    // errval returns an error value rather than a ToolResult; the batch reports it as "Error: "
    // plus its message.
    reg_.Register(
        Probe("errval", [](const Json&) -> Result<ToolResult> { return Fail("broken executor"); }));
    reg_.Register(Probe("sleep", [](const Json& in) -> Result<ToolResult> {
      auto ms = InputInt(in, "ms").value_or(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return TextResult("slept " + std::to_string(ms));
    }));
    // Succeeds only when `want` calls are inside it at the same moment, which
    // proves the operations run concurrently.
    reg_.Register(Probe("meet", [this](const Json& in) -> Result<ToolResult> {
      auto want = InputInt(in, "want").value_or(1);
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      // Each arrival wakes the others. A call that waits 5 s without enough company answers
      // "alone" as an error, which is what a one-at-a-time run would give.
      if (!cv_.wait_for(lock, 5s, [&] { return arrived_ >= want; })) {
        return ErrorResult("alone");
      }
      return TextResult("met");
    }));
    // Records how many run at once and holds every call until the test
    // releases them.
    reg_.Register(Probe("gauge", [this](const Json&) -> Result<ToolResult> {
      std::unique_lock lock(mu_);
      ++running_;
      peak_ = std::max(peak_, running_);
      cv_.notify_all();
      // Each call stays inside until released_ is set, counted in running_, so peak_ records the
      // most calls inside at once.
      cv_.wait_for(lock, 10s, [&] { return released_; });
      --running_;
      return TextResult("ok");
    }));
    reg_.Register(BatchTool(BatchOptions{.registry = &reg_}));
  }

  // Wraps a plain input-to-result function as a ToolDef that ignores both contexts.
  ToolDef Probe(std::string name, std::function<Result<ToolResult>(const Json&)> fn) {
    return ToolDef{
        .Name = std::move(name),
        .Execute = [fn](const Context&, const ToolContext&, const Json& in) { return fn(in); }};
  }

  ToolResult Run(const Json& input, ToolContext tctx = {}) {
    // Goes through the registry by name, the same path a nested batch takes.
    auto r = reg_.Execute(Context(), tctx, "batch", input);
    EXPECT_TRUE(r) << "batch returned an error value";
    return r ? *r : ToolResult{};
  }

  Registry reg_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t arrived_ = 0;  // guarded by mu_
  int64_t running_ = 0, peak_ = 0;  // guarded by mu_
  bool released_ = false;           // guarded by mu_
};

TEST_F(BatchTest, ResultsFollowCallOrderWhateverFinishesFirst) {
  // The 80 ms operation finishes last but still comes first in the answer.
  ToolResult r =
      Run(Ops({Op("sleep", {{"ms", 80}}), Op("sleep", {{"ms", 1}}), Op("sleep", {{"ms", 40}})}));
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output,
            "--- sleep (operation 1) [OK] ---\nslept 80\n\n"
            "--- sleep (operation 2) [OK] ---\nslept 1\n\n"
            "--- sleep (operation 3) [OK] ---\nslept 40\n\n"
            "Batch completed: 3/3 succeeded");
}

TEST_F(BatchTest, OperationsRunConcurrently) {
  ToolResult r =
      Run(Ops({Op("meet", {{"want", 3}}), Op("meet", {{"want", 3}}), Op("meet", {{"want", 3}})}));
  EXPECT_EQ(r.Output.substr(r.Output.rfind("Batch")), "Batch completed: 3/3 succeeded");
}

TEST_F(BatchTest, FailuresAreReportedPerOperation) {
  ToolResult r = Run(
      Ops({Op("echo", {{"a", 1.5}}), Op("nope", Json::object()), Op("errval", Json::object())}));
  EXPECT_FALSE(r.IsError) << "one success makes the batch a success";
  EXPECT_THAT(r.Output, StartsWith("--- echo (operation 1) [OK] ---\necho {\"a\":1.5}\n\n"));
  EXPECT_THAT(r.Output, HasSubstr("--- nope (operation 2) [ERROR] ---\n"
                                  "Unknown tool: nope. Available tools: ["));
  EXPECT_THAT(r.Output,
              HasSubstr("--- errval (operation 3) [ERROR] ---\nError: broken executor\n\n"));
  EXPECT_THAT(r.Output, ::testing::EndsWith("Batch completed: 1/3 succeeded, 2 failed"));

  r = Run(Ops({Op("fail", Json::object()), Op("fail", Json::object())}));
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, ::testing::EndsWith("Batch completed: 0/2 succeeded, 2 failed"));
}

TEST_F(BatchTest, MissingOrNullInputIsEmpty) {
  ToolResult r = Run(Ops({Json{{"tool", "echo"}}, Json{{"tool", "echo"}, {"input", nullptr}}}));
  EXPECT_EQ(r.Output,
            "--- echo (operation 1) [OK] ---\necho {}\n\n"
            "--- echo (operation 2) [OK] ---\necho {}\n\n"
            "Batch completed: 2/2 succeeded");
}

TEST_F(BatchTest, BadInput) {
  struct Case {
    const char* name;
    Json input;
    std::string prefix;
  };
  // A null operations value decodes to an empty list, so it meets the empty-list message rather
  // than a format error.
  const std::vector<Case> cases = {
      {"no input", Json(), "Error: operations parameter required"},
      {"key missing", Json{{"ops", Json::array()}}, "Error: operations parameter required"},
      {"object", Json{{"operations", Json{{"tool", "echo"}}}},
       "Error: invalid operations format: json: cannot unmarshal object"},
      {"tool a number", Ops({Json{{"tool", 3}}}),
       "Error: invalid operations format: json: cannot unmarshal number into field Operation.tool"},
      {"input a text", Ops({Json{{"tool", "echo"}, {"input", "x"}}}),
       "Error: invalid operations format: json: cannot unmarshal string into field "
       "Operation.input"},
      {"empty", Ops({}), "Error: at least one operation required"},
      {"null", Json{{"operations", nullptr}}, "Error: at least one operation required"},
  };
  for (const auto& c : cases) {
    ToolResult r = Run(c.input);
    EXPECT_TRUE(r.IsError) << c.name;
    EXPECT_THAT(r.Output, StartsWith(c.prefix)) << c.name;
  }
}

TEST_F(BatchTest, DeniedOperationsDoNotRunAtAnyDepth) {
  // A nested batch checks its operations on an outer operation thread while the outer loop may
  // still be checking, so seen is locked.
  std::mutex seen_mu;
  std::vector<std::string> seen;
  ToolContext tctx{.CheckPermission = [&](const PermissionAsk& ask) -> Status {
    std::lock_guard lock(seen_mu);
    seen.push_back(std::string(ask.Tool));
    // Denies every sleep and any input with a "secret" text field.
    if (ask.Tool == "sleep" || InputString(*ask.Input, "secret")) return Fail("rule denies it");
    return Ok();
  }};

  // Outer: echo passes, echo with a secret is denied, the nested batch passes. Inner: sleep is
  // denied and echo runs, so the inner batch reports 1/2 and counts as a success, making the outer
  // 2/3.
  ToolResult r = Run(Ops({Op("echo", {{"x", 1}}), Op("echo", {{"secret", "y"}}),
                          Op("batch", Ops({Op("sleep", {{"ms", 1}}), Op("echo", {{"z", 2}})}))}),
                     tctx);
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("--- echo (operation 2) [ERROR] ---\n"
                                  "Permission denied: rule denies it\n\n"));
  // The nested batch is itself checked, then each of its operations.
  EXPECT_THAT(r.Output, HasSubstr("--- sleep (operation 1) [ERROR] ---\n"
                                  "Permission denied: rule denies it\n\n"));
  EXPECT_THAT(r.Output, HasSubstr("--- echo (operation 2) [OK] ---\necho {\"z\":2}"));
  EXPECT_THAT(r.Output, HasSubstr("Batch completed: 1/2 succeeded, 1 failed"));
  EXPECT_THAT(r.Output, ::testing::EndsWith("Batch completed: 2/3 succeeded, 1 failed"));
  // Five checks in all, three outer and two inner, in no fixed order across threads.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("echo", "echo", "batch", "sleep", "echo"));
}

TEST_F(BatchTest, AtMostTheCapRunAtOnce) {
  std::vector<Json> ops(100, Op("gauge", Json::object()));
  ToolResult r;
  // The batch runs on its own thread because every gauge call blocks until released below.
  std::thread batch([&] { r = Run(Ops(ops)); });
  {
    // Once the cap is reached, give any operation beyond it time to start
    // before letting them all finish.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s,
                             [&] { return running_ >= static_cast<int64_t>(kBatchMaxParallel); }));
    // The predicate is never true, so the lock is let go for the full 200 ms, giving any operation
    // beyond the cap time to start and raise peak_.
    cv_.wait_for(lock, 200ms, [] { return false; });
    released_ = true;
    cv_.notify_all();
  }
  batch.join();
  EXPECT_THAT(r.Output, ::testing::EndsWith("Batch completed: 100/100 succeeded"));
  // peak_ is read after the join, when no gauge call can change it.
  EXPECT_EQ(peak_, static_cast<int64_t>(kBatchMaxParallel));
}

TEST_F(BatchTest, NestedBatchesAtTheCapDoNotDeadlock) {
  // Every outer slot is taken by an inner batch that needs threads of its own.
  std::vector<Json> inner = {Op("sleep", {{"ms", 1}}), Op("sleep", {{"ms", 1}})};
  std::vector<Json> outer;
  // Two more than the cap: all 64 outer slots hold inner batches, which finish only because each
  // inner batch has a limiter of its own.
  for (size_t i = 0; i < kBatchMaxParallel + 2; ++i) outer.push_back(Op("batch", Ops(inner)));
  ToolResult r = Run(Ops(outer));
  EXPECT_THAT(r.Output, ::testing::EndsWith("Batch completed: 66/66 succeeded"));
}

TEST_F(BatchTest, ThreadThatCannotStartFailsOnlyItsOperation) {
  // Touched only on the calling thread, since start_thread is called from the batch's own loop.
  int started = 0;
  ToolDef batch = BatchTool(BatchOptions{
      .registry = &reg_, .start_thread = [&](std::function<void()> body) {
        // The second start throws, as a failed thread creation would; its slot is released, so the
        // third operation still runs.
        if (++started == 2) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
      }});
  auto r = batch.Execute(
      Context(), {}, Ops({Op("echo", {{"a", 1}}), Op("echo", {{"b", 2}}), Op("echo", {{"c", 3}})}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_THAT(r->Output, HasSubstr("--- echo (operation 2) [ERROR] ---\n"
                                   "Error: failed to start operation: "));
  EXPECT_THAT(r->Output, HasSubstr("echo {\"c\":3}"));
  EXPECT_THAT(r->Output, ::testing::EndsWith("Batch completed: 2/3 succeeded, 1 failed"));
}

TEST_F(BatchTest, CancellationReachesEveryOperation) {
  reg_.Register(ToolDef{
      .Name = "wait",
      .Execute = [](const Context& ctx, const ToolContext&, const Json&) -> Result<ToolResult> {
        // WaitFor returning false means the full 10 s passed without a cancellation.
        if (!ctx.WaitFor(10s)) return TextResult("not cancelled");
        return ErrorResult("cancelled");
      }});
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = reg_.Execute(ctx, {}, "batch", Ops({Op("wait", {}), Op("wait", {})}));
  canceller.join();
  ASSERT_TRUE(r);
  // Far under 10 s: cancelling ctx woke both operations early, and both report an error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(r->Output, ::testing::EndsWith("Batch completed: 0/2 succeeded, 2 failed"));
}

TEST(BatchDefinitionTest, Schema) {
  ToolDef def = BatchTool();
  EXPECT_EQ(def.Name, "batch");
  EXPECT_EQ(def.Parameters["required"], Json::array({"operations"}));
  EXPECT_EQ(def.Parameters["properties"]["operations"]["items"]["required"],
            Json::array({"tool", "input"}));
}

}  // namespace
}  // namespace nimbo::tool
