// The turn loop with real model clients against a scripted server: what a
// streamed reply's counts become in the "step_end" report, the stored
// message and the overflow test.
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/build.h"
#include "internal/engine/checks.h"
#include "internal/engine/prompt.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/anthropic.h"
#include "internal/provider/openai_compatible.h"
#include "internal/tool/tool.h"

namespace nimbo::engine {
namespace {

using ::testing::ElementsAre;

std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

testing::ScriptedReply SSE(std::string body) {
  return {.headers = {{"Content-Type", "text/event-stream"}}, .body_chunks = {std::move(body)}};
}

// Chat completions: the counts in a last chunk with empty "choices".
testing::ScriptedReply ChatReply(int64_t input) {
  return SSE(Data(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"ok"}}]})") +
             Data(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
             Data(fmt::format(R"({{"id":"c1","choices":[],"usage":{{"prompt_tokens":{},)"
                              R"("completion_tokens":56}}}})",
                              input)) +
             "data: [DONE]\n\n");
}

// Anthropic: the input at the start, the final output count at the end.
testing::ScriptedReply AnthropicReply(int64_t input) {
  return SSE(
      Data(fmt::format(R"({{"type":"message_start","message":{{"id":"m1","role":"assistant",)"
                       R"("usage":{{"input_tokens":{},"output_tokens":1}}}}}})",
                       input)) +
      Data(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      Data(
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})") +
      Data(R"({"type":"content_block_stop","index":0})") +
      Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
           R"("usage":{"output_tokens":56}})") +
      Data(R"({"type":"message_stop"})"));
}

class StreamUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(project_.path());
    home_env_.emplace("HOME", home_.path().c_str());
    auto s = session::NewStore(home_.Join("sessions"));
    ASSERT_TRUE(s) << s.error().What();
    store_ = std::move(*s);
    tool::RegisterBuiltinTools(registry_);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // One streamed turn with snapshots on, so that the step is reported.
  std::vector<StreamEvent> Turn(std::shared_ptr<provider::Provider> p, std::string name,
                                std::string model) {
    config::Config cfg;
    cfg.provider = name;
    cfg.streaming = true;
    cfg.snapshot = true;
    cfg.compaction = true;
    SharedConfig settings(cfg);
    auto engine = BuildEngine(*store_, settings,
                              {.client = std::move(p),
                               .agent_record = agent::GetAgent("coder", nullptr),
                               .registry = &registry_})
                      .value();
    std::vector<StreamEvent> events;
    engine->OnStream([&](StreamEvent ev) { events.push_back(std::move(ev)); });
    auto s = store_->Create("coder", model, name);
    EXPECT_TRUE(s);
    id_ = (*s)->ID;
    EXPECT_TRUE(engine->Run(Context(), id_, "hi"));
    return events;
  }

  testing::TempDir home_;
  testing::TempDir project_;
  std::filesystem::path old_cwd_;
  std::optional<testing::ScopedEnv> home_env_;
  std::unique_ptr<session::Store> store_;
  tool::Registry registry_;
  testing::ScriptedServer srv_;
  std::string id_;
};

TEST_F(StreamUsageTest, StepEndAndMessageCarryTheStreamedCounts) {
  // The session's provider stays "anthropic", whose model has a window of
  // 200000 less a 16384 output reserve; the client that streams varies.
  struct Case {
    std::string client;
    int64_t input;
    std::string ending;
  };
  const Case cases[] = {
      {"anthropic", 1234, "done"},
      {"anthropic", 190000, "compaction"},
      {"groq", 1234, "done"},
      {"groq", 190000, "compaction"},
  };
  for (const Case& c : cases) {
    const std::string what = c.client + " " + std::to_string(c.input);
    std::shared_ptr<provider::Provider> p;
    if (c.client == "anthropic") {
      srv_.Enqueue(AnthropicReply(c.input));
      p = provider::NewAnthropicProvider("k", srv_.URL() + "/v1");
    } else {
      srv_.Enqueue(ChatReply(c.input));
      p = provider::NewOpenAICompatibleProvider("groq", "k", srv_.URL() + "/v1");
    }
    std::vector<StreamEvent> events = Turn(p, "anthropic", "claude-sonnet-4-5");
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.Type);
    ASSERT_THAT(types, ElementsAre("step_start", "text", "step_end", c.ending)) << what;
    const double cost =
        calculateCost({.InputTokens = c.input, .OutputTokens = 56}, "anthropic", "claude-sonnet-4-5");
    ASSERT_TRUE(events[2].Tokens) << what;
    EXPECT_EQ(events[2].Tokens->Input, c.input) << what;
    EXPECT_EQ(events[2].Tokens->Output, 56) << what;
    EXPECT_DOUBLE_EQ(events[2].Cost, cost) << what;
    session::Session s = **store_->Get(id_);
    ASSERT_EQ(s.Messages.size(), 2u) << what;
    EXPECT_EQ(s.Messages[1].TokensIn, c.input) << what;
    EXPECT_EQ(s.Messages[1].TokensOut, 56) << what;
    ASSERT_TRUE(s.Summary) << what;
    EXPECT_DOUBLE_EQ(s.Summary->TotalCost, cost) << what;
  }
}

}  // namespace
}  // namespace nimbo::engine
