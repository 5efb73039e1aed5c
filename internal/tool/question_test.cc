/*
 * Tests the question tool with per-session states kept in a map and a replaceable answerer that
 * stands in for a front end. They cover the path with no answerer, and answers given synchronously
 * inside the answerer and later from another thread. They also cover cancellation while waiting
 * and with an already-cancelled context, and errors in decoding the input.
 */
#include "internal/tool/question.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/tool/state.h"

namespace nimbo::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

Json Question(std::string header, std::vector<std::string> labels, bool multiple = false) {
  Json options = Json::array();
  for (const auto& l : labels) options.push_back({{"label", l}, {"description", "about " + l}});
  return Json{{"question", "Which " + header + "?"},
              {"header", header},
              {"options", options},
              {"multiple", multiple}};
}

class QuestionTest : public ::testing::Test {
 protected:
  // answerer_ is copied into the ToolContext when the call is made, so each test sets it before
  // calling Ask.
  ToolResult Ask(const Context& ctx, const std::string& session, const Json& input) {
    auto r = tool_.Execute(
        ctx, {.SessionID = session, .State = State(session), .Answerer = answerer_}, input);
    EXPECT_TRUE(r) << "question returned an error value";
    return r ? *r : ToolResult{};
  }
  // The session's state, as a store keeps one per session.
  std::shared_ptr<SessionState> State(const std::string& session) {
    std::lock_guard lock(mu_);
    std::shared_ptr<SessionState>& s = states_[session];
    if (!s) s = std::make_shared<SessionState>();
    return s;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionState>> states_;  // guarded by mu_

  ToolDef tool_ = QuestionTool();
  QuestionAnswerer answerer_;  // the front end's, handed to each call
};

TEST_F(QuestionTest, WithoutAnAnswererReturnsAtOnce) {
  // The deadline only turns a regression into a failure instead of a hang.
  auto [ctx, cancel] = Context::WithTimeout(Context(), 5s);
  auto start = std::chrono::steady_clock::now();
  ToolResult r = Ask(ctx, "q-none", Json{{"questions", Json::array({Question("DB", {"a"})})}});
  // Returning within a second shows the call did not wait on the context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Error: questions cannot be answered"));
  // Nothing suggests that some other front end could answer.
  EXPECT_THAT(r.Output, HasSubstr("ask the question in your reply"));
  EXPECT_THAT(r.Output, Not(HasSubstr("interface")));
  // The call returns before anything is published, so the session has no question.
  EXPECT_FALSE(GetPendingQuestion(*State("q-none")));
}

TEST_F(QuestionTest, AnsweredQuestionsReportHeadersAndLabels) {
  std::vector<PendingQuestion> seen;
  // Answers from another thread, as a UI would, after the call has started
  // waiting or before: both must work.
  std::vector<std::thread> answerers;
  // The answerer runs on the asking thread, so seen is touched only there and needs no lock.
  answerer_ = [&](const PendingQuestion& q) {
    seen.push_back(q);
    if (q.Header == "Lang") {
      // Answering from inside the answerer works because the entry is published before the
      // answerer is told.
      EXPECT_TRUE(AnswerQuestion(*State("q-ans"), {"Go", "C++"}));
      // A second answer to the same entry is refused.
      EXPECT_FALSE(AnswerQuestion(*State("q-ans"), {"twice"}));
    } else {
      // This answer usually arrives after the wait has begun, exercising the signalled path.
      answerers.emplace_back([this] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(AnswerQuestion(*State("q-ans"), {"Postgres"}));
      });
    }
  };

  ToolResult r = Ask(Context(), "q-ans",
                     Json{{"questions", Json::array({Question("Lang", {"Go", "C++"}, true),
                                                     Question("DB", {"Postgres", "SQLite"})})}});
  // The threads are joined before anything they wrote is checked.
  for (auto& t : answerers) t.join();
  EXPECT_FALSE(r.IsError) << r.Output;
  // Lines follow the order of the questions, and Lang's two labels are joined with ", ".
  EXPECT_EQ(r.Output, "Lang: Go, C++\nDB: Postgres");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ID, "q-ans-Lang");
  EXPECT_EQ(seen[0].Question, "Which Lang?");
  EXPECT_TRUE(seen[0].Multiple);
  EXPECT_TRUE(seen[0].Custom);
  ASSERT_EQ(seen[0].Options.size(), 2u);
  EXPECT_EQ(seen[0].Options[1].Label, "C++");
  EXPECT_EQ(seen[0].Options[1].Description, "about C++");
  // The answerer receives the question before any answer, so Answer is still empty.
  EXPECT_TRUE(seen[0].Answer.empty());

  // The answered entry stays until the session's next question.
  auto pending = GetPendingQuestion(*State("q-ans"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Header, "DB");
  EXPECT_EQ(pending->Answer, std::vector<std::string>{"Postgres"});
  // The last entry is already answered, and a session that never asked anything has no entry.
  EXPECT_FALSE(AnswerQuestion(*State("q-ans"), {"again"}));
  EXPECT_FALSE(AnswerQuestion(*State("q-unknown"), {"x"}));
}

TEST_F(QuestionTest, CancellationEndsTheWaitAndRemovesTheQuestion) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  // Tells the cancelling thread that the question has been published.
  answerer_ = [&](const PendingQuestion&) {
    std::lock_guard lock(mu);
    asked = true;
    cv.notify_all();
  };
  auto [ctx, cancel] = Context::WithCancel(Context());
  // cancel is captured by copy so the thread keeps its own handle.
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
    // While the call waits, the question is visible to the front end.
    EXPECT_TRUE(GetPendingQuestion(*State("q-cancel")));
    lock.unlock();
    // The test's lock is released first, so the answerer is never blocked behind it.
    cancel();
  });
  ToolResult r = Ask(ctx, "q-cancel", Json{{"questions", Json::array({Question("A", {"x"})})}});
  canceller.join();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Question cancelled by user");
  // Cancellation removed the entry, so neither lookup nor a late answer finds it.
  EXPECT_FALSE(GetPendingQuestion(*State("q-cancel")));
  EXPECT_FALSE(AnswerQuestion(*State("q-cancel"), {"late"}));

  // Already cancelled: no wait at all.
  r = Ask(ctx, "q-cancel", Json{{"questions", Json::array({Question("B", {"y"})})}});
  EXPECT_EQ(r.Output, "Question cancelled by user");
}

TEST_F(QuestionTest, InputChecks) {
  // A no-op answerer keeps the answerer check from masking the decoding cases; none of them
  // reaches a wait.
  answerer_ = [](const PendingQuestion&) {};
  struct Case {
    const char* name;
    Json input;
    bool is_error;
    std::string prefix;
  };
  // Each case gives the expected error flag and the output prefix; an empty prefix also requires
  // empty output.
  const std::vector<Case> cases = {
      {"no input", Json(), true, "Error: questions parameter required"},
      {"empty list", Json{{"questions", Json::array()}}, false, ""},
      {"not a list", Json{{"questions", "why?"}}, true,
       "Error: invalid questions format: json: cannot unmarshal string"},
      {"options not a list", Json{{"questions", Json::array({{{"header", "h"}, {"options", 3}}})}},
       true, "Error: invalid questions format: json: cannot unmarshal number"},
      {"label a number",
       Json{{"questions", Json::array({{{"options", Json::array({{{"label", 1}}})}}})}}, true,
       "Error: invalid questions format: json: cannot unmarshal number into field Option.label"},
  };
  for (const auto& c : cases) {
    ToolResult r = Ask(Context(), "q-input", c.input);
    EXPECT_EQ(r.IsError, c.is_error) << c.name;
    EXPECT_THAT(r.Output, StartsWith(c.prefix)) << c.name;
    if (c.prefix.empty()) {
      EXPECT_EQ(r.Output, "") << c.name;
    }
  }
  // No case got as far as publishing a question.
  EXPECT_FALSE(GetPendingQuestion(*State("q-input")));
}

}  // namespace
}  // namespace nimbo::tool
