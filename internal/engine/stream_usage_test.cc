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
#include "internal/provider/bedrock.h"
#include "internal/provider/copilot.h"
#include "internal/provider/eventstream_test_support.h"
#include "internal/provider/google.h"
#include "internal/provider/google_vertex.h"
#include "internal/provider/openai.h"
#include "internal/provider/openai_compatible.h"
#include "internal/tool/tool.h"

namespace nimbo::engine {
namespace {

using ::testing::ElementsAre;

// Wraps one JSON payload as a server-sent event: a "data: " line ended by the blank line that
// closes the event, so several calls can be joined into one stream body.
std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// The whole stream goes out as a single body chunk, so these tests check how replies are parsed,
// not how chunks are split.
testing::ScriptedReply SSE(std::string body) {
  return {.headers = {{"Content-Type", "text/event-stream"}}, .body_chunks = {std::move(body)}};
}

// Chat completions: the counts in a last chunk with empty "choices".
testing::ScriptedReply ChatReply(int64_t input) {
  // Three chunks: the text, an empty delta that carries the finish reason, then a usage-only chunk
  // whose "choices" is empty, ahead of the "[DONE]" marker. Only prompt_tokens varies;
  // completion_tokens is always 56. The doubled braces are fmt's escape for literal braces.
  return SSE(Data(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"ok"}}]})") +
             Data(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
             Data(fmt::format(R"({{"id":"c1","choices":[],"usage":{{"prompt_tokens":{},)"
                              R"("completion_tokens":56}}}})",
                              input)) +
             "data: [DONE]\n\n");
}

// Anthropic: the input at the start, the final output count at the end.
testing::ScriptedReply AnthropicReply(int64_t input) {
  // message_start reports 1 output token and message_delta reports 56. The test expects 56, not
  // 57, so the later figure must replace the earlier one rather than add to it.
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

// Each test runs with its working directory in one temporary directory and HOME in another, with
// the session store kept under HOME's "sessions".
class StreamUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(project_.path());
    // Held in a member optional so that HOME keeps pointing at the temporary directory for the
    // whole test and is released with the fixture.
    home_env_.emplace("HOME", home_.path().c_str());
    auto s = session::NewStore(home_.Join("sessions"));
    ASSERT_TRUE(s) << s.error().What();
    store_ = std::move(*s);
    tool::RegisterBuiltinTools(registry_);
  }
  // SetUp changed the process-wide working directory; putting it back keeps later tests from
  // starting inside this fixture's directory.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // One turn with snapshots on, so that the step is reported; streamed
  // unless asked otherwise.
  std::vector<StreamEvent> Turn(std::shared_ptr<provider::Provider> p, std::string name,
                                std::string model, bool streaming = true) {
    config::Config cfg;
    cfg.provider = name;
    cfg.streaming = streaming;
    // Compaction is on as well; the first test's 190000-token cases depend on it for their closing
    // "compaction" event.
    cfg.snapshot = true;
    cfg.compaction = true;
    SharedConfig settings(cfg);
    auto engine = BuildEngine(*store_, settings,
                              {.client = std::move(p),
                               .agent_record = agent::GetAgent("coder", nullptr),
                               .registry = &registry_})
                      .value();
    std::vector<StreamEvent> events;
    // Gathers every event the turn streams, in order, so callers can check both the sequence and
    // the "step_end" payload.
    engine->OnStream([&](StreamEvent ev) { events.push_back(std::move(ev)); });
    // Each call makes a new session and overwrites id_, so a later Get(id_) sees only this turn:
    // the user's message and one reply.
    auto s = store_->Create("coder", model, name);
    EXPECT_TRUE(s);
    id_ = (*s)->ID;
    // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that has a return
    // value; the events still come back for checking.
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
  // The window leaves 200000 − 16384 = 183616 tokens of input. So 1234 input tokens end the turn
  // with "done", while 190000 is past the limit and ends it with "compaction".
  const Case cases[] = {
      {"anthropic", 1234, "done"},
      {"anthropic", 190000, "compaction"},
      {"groq", 1234, "done"},
      {"groq", 190000, "compaction"},
  };
  for (const Case& c : cases) {
    // Label added to every failure message so a failing case can be told apart.
    const std::string what = c.client + " " + std::to_string(c.input);
    std::shared_ptr<provider::Provider> p;
    if (c.client == "anthropic") {
      srv_.Enqueue(AnthropicReply(c.input));
      p = provider::NewAnthropicProvider("k", srv_.URL() + "/v1");
    } else {
      srv_.Enqueue(ChatReply(c.input));
      p = provider::NewOpenAICompatibleProvider("groq", "k", srv_.URL() + "/v1");
    }
    // The session is always priced as anthropic's claude-sonnet-4-5, even when groq's client
    // streams the reply. That is why the expected cost below uses those names for both clients.
    std::vector<StreamEvent> events = Turn(p, "anthropic", "claude-sonnet-4-5");
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.Type);
    // The fourth event depends on the case; events[2] is therefore always the "step_end" report.
    ASSERT_THAT(types, ElementsAre("step_start", "text", "step_end", c.ending)) << what;
    // The expected cost comes from the same pricing function the engine uses. This test checks
    // that the streamed counts reach it, not the prices themselves.
    const double cost = calculateCost({.InputTokens = c.input, .OutputTokens = 56}, "anthropic",
                                      "claude-sonnet-4-5");
    ASSERT_TRUE(events[2].Tokens) << what;
    EXPECT_EQ(events[2].Tokens->Input, c.input) << what;
    EXPECT_EQ(events[2].Tokens->Output, 56) << what;
    EXPECT_DOUBLE_EQ(events[2].Cost, cost) << what;
    session::Session s = **store_->Get(id_);
    ASSERT_EQ(s.Messages.size(), 2u) << what;
    EXPECT_EQ(s.Messages[1].TokensIn, c.input) << what;
    EXPECT_EQ(s.Messages[1].TokensOut, 56) << what;
    // The session is new, so its running total is exactly this one step's cost.
    ASSERT_TRUE(s.Summary) << what;
    EXPECT_DOUBLE_EQ(s.Summary->TotalCost, cost) << what;
  }
}

// Each service's usage figures in its own shape, whole and streamed: what the
// session stores of them and what the step costs at the model table's
// prices. The input kinds come apart (Anthropic's cache counts beside its
// input, OpenAI's and Gemini's cached tokens out of their prompt counts),
// and every output token counts, thinking too (Gemini's thoughts beside its
// candidates, xAI's reasoning beside its completion).
TEST_F(StreamUsageTest, EachServicesUsageIsStoredAndPricedAsBilled) {
  testing::ScopedEnv access("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "secret");
  testing::ScopedEnv session_token("AWS_SESSION_TOKEN", nullptr);
  testing::ScopedEnv project("GOOGLE_CLOUD_PROJECT", nullptr);
  testing::ScopedEnv gcloud("GCLOUD_PROJECT", nullptr);

  // Anthropic's figures; Bedrock's are the same.
  const std::string anthropic_usage = R"({"input_tokens":472,"cache_creation_input_tokens":2000,)"
                                      R"("cache_read_input_tokens":10000,"output_tokens":89})";
  // One Anthropic stream in two wrappings. frames=false gives plain SSE for the Anthropic client;
  // frames=true wraps each event with ChunkFrame for Bedrock. Both carry the same counts, and the
  // final output count of 89 replaces the 1 sent at the start.
  auto anthropic_stream = [&](bool frames) {
    const std::vector<std::string> events = {
        R"({"type":"message_start","message":{"id":"m1","role":"assistant","content":[],)"
        R"("usage":{"input_tokens":472,"cache_creation_input_tokens":2000,)"
        R"("cache_read_input_tokens":10000,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
        R"("usage":{"output_tokens":89}})",
        R"({"type":"message_stop"})"};
    std::string body;
    for (const std::string& e : events) {
      body += frames ? provider::eventstreamtest::ChunkFrame(e) : Data(e);
    }
    testing::ScriptedReply r = SSE(body);
    // Event-stream frames are not SSE, so the content type that SSE() set is replaced.
    if (frames) r.headers = {{"Content-Type", "application/vnd.amazon.eventstream"}};
    return r;
  };
  // The whole-reply shape shared by Anthropic and Bedrock, carrying the same usage object as the
  // stream.
  const std::string anthropic_whole =
      R"({"id":"m1","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],)"
      R"("stop_reason":"end_turn","usage":)" +
      anthropic_usage + "}";

  // Chat completions: OpenAI's cached tokens are inside prompt_tokens and
  // its reasoning inside completion_tokens.
  auto chat = [](const std::string& usage, bool stream) {
    if (!stream) {
      return testing::ScriptedReply{
          .headers = {{"Content-Type", "application/json"}},
          .body_chunks = {R"({"id":"c1","model":"m","choices":[{"index":0,"message":)"
                          R"({"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                          R"("usage":)" +
                          usage + "}"}};
    }
    // The streamed form puts the usage in a last chunk with empty "choices", after the chunk that
    // carries the finish reason.
    return SSE(Data(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":"ok"}}]})") +
               Data(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{},)"
                    R"("finish_reason":"stop"}]})") +
               Data(R"({"id":"c1","model":"m","choices":[],"usage":)" + usage + "}") +
               "data: [DONE]\n\n");
  };
  const std::string openai_usage =
      R"({"prompt_tokens":10000,"completion_tokens":500,"total_tokens":10500,)"
      R"("prompt_tokens_details":{"cached_tokens":8000},)"
      R"("completion_tokens_details":{"reasoning_tokens":300}})";
  // xAI counts the reasoning on top of completion_tokens, as its total says.
  const std::string xai_usage =
      R"({"prompt_tokens":1000,"completion_tokens":20,"total_tokens":1330,)"
      R"("prompt_tokens_details":{"cached_tokens":600},)"
      R"("completion_tokens_details":{"reasoning_tokens":310}})";
  // DeepSeek names its cache hits on its own.
  const std::string deepseek_usage =
      R"({"prompt_tokens":1000,"completion_tokens":100,"total_tokens":1100,)"
      R"("prompt_cache_hit_tokens":800,"prompt_cache_miss_tokens":200})";

  // The Responses API: cached tokens inside input_tokens, reasoning inside
  // output_tokens.
  const std::string responses_usage =
      R"({"input_tokens":10000,"input_tokens_details":{"cached_tokens":8000},)"
      R"("output_tokens":500,"output_tokens_details":{"reasoning_tokens":300},)"
      R"("total_tokens":10500})";
  // In the streamed form the counts arrive only inside "response.completed", which embeds the same
  // reply as the whole form. Any count read from an earlier event would be wrong.
  auto responses = [&](bool stream) {
    const std::string reply =
        R"({"id":"resp_1","status":"completed","output":[{"type":"message","content":)"
        R"([{"type":"output_text","text":"ok"}]}],"usage":)" +
        responses_usage + "}";
    if (!stream) {
      return testing::ScriptedReply{.headers = {{"Content-Type", "application/json"}},
                                    .body_chunks = {reply}};
    }
    return SSE("event: response.created\n" +
               Data(R"({"type":"response.created","response":{"id":"resp_1"}})") +
               "event: response.output_text.delta\n" +
               Data(R"({"type":"response.output_text.delta","delta":"ok"})") +
               "event: response.completed\n" +
               Data(R"({"type":"response.completed","response":)" + reply + "}"));
  };

  // Gemini: the cached content inside promptTokenCount, the thoughts beside
  // candidatesTokenCount.
  auto gemini = [](const std::string& usage, bool stream) {
    // Streamed, the whole reply is one SSE event, so both forms carry identical usageMetadata.
    const std::string reply =
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok"}]},)"
        R"("finishReason":"STOP"}],"usageMetadata":)" +
        usage + "}";
    if (!stream) {
      return testing::ScriptedReply{.headers = {{"Content-Type", "application/json"}},
                                    .body_chunks = {reply}};
    }
    return SSE(Data(reply));
  };
  // Thoughts sit beside candidates: 89 + 300 = 389 output tokens, and the total is 12472 + 389 =
  // 12861.
  const std::string thinking =
      R"({"promptTokenCount":12472,"candidatesTokenCount":89,"thoughtsTokenCount":300,)"
      R"("totalTokenCount":12861})";
  // Same figures, except that 10000 of the 12472 prompt tokens came from cached content.
  const std::string thinking_cached =
      R"({"promptTokenCount":12472,"cachedContentTokenCount":10000,)"
      R"("candidatesTokenCount":89,"thoughtsTokenCount":300,"totalTokenCount":12861})";

  using Make = std::function<std::shared_ptr<provider::Provider>(const std::string& url)>;
  struct Case {
    std::string provider;
    std::string model;
    Make make;
    std::function<testing::ScriptedReply(bool stream)> reply;
    // Only the token fields and Cost are compared; the other fields are left at their defaults.
    session::Message want;  // its token counts and cost
  };
  // Anthropic reports cache reads and writes beside its input, so 472 is stored unreduced.
  // 0.013251 is the sum of the four counts, each at its per-million price.
  const auto anthropic_counts = session::Message{.TokensIn = 472,
                                                 .TokensOut = 89,
                                                 .TokensCacheRead = 10000,
                                                 .TokensCacheWrite = 2000,
                                                 .Cost = 0.013251};
  // 8000 of the 10000 prompt tokens were cached, so 2000 are billed as input at 1.25 and 8000 at
  // 0.125. Output stays at 500 because the 300 reasoning tokens are already inside it: (2500 +
  // 5000 + 1000) / 1e6 = 0.0085.
  const auto openai_counts =
      session::Message{.TokensIn = 2000,
                       .TokensOut = 500,
                       .TokensReasoning = 300,
                       .TokensCacheRead = 8000,
                       .Cost = (2000 * 1.25 + 500 * 10 + 8000 * 0.125) / 1e6};
  // Output is 89 + 300 = 389 at 0.60 per million and input is 12472 at 0.15: (1870.8 + 233.4) /
  // 1e6.
  const double flash = (12472 * 0.15 + 389 * 0.60) / 1e6;
  // The two gpt-5.1-codex cases use the Responses API replies, while gpt-5.1 uses chat
  // completions. All three OpenAI-shaped cases expect the same counts.
  const std::vector<Case> cases = {
      {"anthropic", "claude-sonnet-4-5",
       [](const std::string& u) { return provider::NewAnthropicProvider("k", u + "/v1"); },
       [&](bool stream) {
         return stream ? anthropic_stream(false)
                       : testing::ScriptedReply{.headers = {{"Content-Type", "application/json"}},
                                                .body_chunks = {anthropic_whole}};
       },
       anthropic_counts},
      {"bedrock", "anthropic.claude-sonnet-4-5-20250929-v1:0",
       [](const std::string& u) {
         // The Bedrock client gets a region and is pointed at the scripted server through
         // base_url.
         return std::make_shared<provider::BedrockProvider>(
             "us-east-1", provider::BedrockOptions{.base_url = u});
       },
       [&](bool stream) {
         return stream ? anthropic_stream(true)
                       : testing::ScriptedReply{.headers = {{"Content-Type", "application/json"}},
                                                .body_chunks = {anthropic_whole}};
       },
       anthropic_counts},
      {"openai", "gpt-5.1",
       [](const std::string& u) { return provider::NewOpenAIProvider("k", u + "/v1"); },
       [&](bool stream) { return chat(openai_usage, stream); }, openai_counts},
      {"openai", "gpt-5.1-codex",
       [](const std::string& u) { return provider::NewOpenAIProvider("k", u + "/v1"); }, responses,
       openai_counts},
      {"azure", "gpt-5.1-codex",
       [](const std::string& u) { return provider::NewAzureOpenAIProvider("k", u); }, responses,
       openai_counts},
      {"copilot", "gpt-5.1",
       [](const std::string& u) {
         // This expected message sets no Cost, so a Copilot step is expected to be stored and
         // reported at 0 despite the same counts as OpenAI.
         return std::make_shared<provider::CopilotProvider>(
             "gho_t", provider::CopilotOptions{.base_url = u});
       },
       [&](bool stream) { return chat(openai_usage, stream); },
       session::Message{
           .TokensIn = 2000, .TokensOut = 500, .TokensReasoning = 300, .TokensCacheRead = 8000}},
      {"xai", "grok-3-mini",
       [](const std::string& u) { return provider::NewXAIProvider("k", u + "/v1"); },
       [&](bool stream) { return chat(xai_usage, stream); },
       session::Message{.TokensIn = 400,
                        .TokensOut = 330,
                        .TokensReasoning = 310,
                        .TokensCacheRead = 600,
                        .Cost = (400 * 0.30 + 330 * 0.50 + 600 * 0.075) / 1e6}},
      {"deepseek", "deepseek-chat",
       [](const std::string& u) { return provider::NewDeepSeekProvider("k", u + "/v1"); },
       [&](bool stream) { return chat(deepseek_usage, stream); },
       session::Message{.TokensIn = 200,
                        .TokensOut = 100,
                        .TokensCacheRead = 800,
                        .Cost = (200 * 0.14 + 100 * 0.28 + 800 * 0.014) / 1e6}},
      {"google", "gemini-2.5-flash",
       [](const std::string& u) { return provider::NewGoogleProvider("k", u); },
       // The Gemini client fetches the reply whole either way.
       [&](bool) { return gemini(thinking, false); },
       session::Message{
           .TokensIn = 12472, .TokensOut = 389, .TokensReasoning = 300, .Cost = flash}},
      // Vertex AI bills the Gemini API's prices.
      {"google-vertex", "gemini-2.5-flash",
       [](const std::string& u) {
         // The two Vertex cases differ only in the cache figure. The cached one bills 12472 −
         // 10000 = 2472 as input and 10000 as cache reads at 0.0375.
         return provider::NewGoogleVertexProvider("k", {.gemini_base_url = u});
       },
       [&](bool stream) { return gemini(thinking, stream); },
       session::Message{
           .TokensIn = 12472, .TokensOut = 389, .TokensReasoning = 300, .Cost = flash}},
      {"google-vertex", "gemini-2.5-flash",
       [](const std::string& u) {
         return provider::NewGoogleVertexProvider("k", {.gemini_base_url = u});
       },
       [&](bool stream) { return gemini(thinking_cached, stream); },
       session::Message{.TokensIn = 2472,
                        .TokensOut = 389,
                        .TokensReasoning = 300,
                        .TokensCacheRead = 10000,
                        .Cost = (2472 * 0.15 + 389 * 0.60 + 10000 * 0.0375) / 1e6}},
  };
  // Every case runs streamed and whole, and each run queues exactly one reply, since a turn ending
  // in plain text makes one request.
  for (const Case& c : cases) {
    for (bool stream : {true, false}) {
      const std::string what = c.provider + " " + c.model + (stream ? ", streamed" : ", whole");
      srv_.Enqueue(c.reply(stream));
      std::vector<StreamEvent> events = Turn(c.make(srv_.URL()), c.provider, c.model, stream);
      // Reads back the session Turn just created; the stored message must match the expected
      // counts field by field.
      session::Session s = **store_->Get(id_);
      ASSERT_EQ(s.Messages.size(), 2u) << what;
      const session::Message& m = s.Messages[1];
      EXPECT_EQ(m.Content, "ok") << what;
      EXPECT_EQ(m.TokensIn, c.want.TokensIn) << what;
      EXPECT_EQ(m.TokensOut, c.want.TokensOut) << what;
      EXPECT_EQ(m.TokensReasoning, c.want.TokensReasoning) << what;
      EXPECT_EQ(m.TokensCacheRead, c.want.TokensCacheRead) << what;
      EXPECT_EQ(m.TokensCacheWrite, c.want.TokensCacheWrite) << what;
      EXPECT_DOUBLE_EQ(m.Cost, c.want.Cost) << what;
      ASSERT_TRUE(s.Summary) << what;
      EXPECT_DOUBLE_EQ(s.Summary->TotalCost, c.want.Cost) << what;
      // The step's report carries every count.
      const StreamEvent* end = nullptr;
      // Keeps the last "step_end" seen; a reply with no tool call produces one step.
      for (const StreamEvent& e : events) {
        if (e.Type == "step_end") end = &e;
      }
      ASSERT_NE(end, nullptr) << what;
      ASSERT_TRUE(end->Tokens) << what;
      // All five counts are compared at once, so a count dropped from the report fails even when
      // the stored message is right.
      EXPECT_EQ(*end->Tokens, (session::StepTokens{.Input = c.want.TokensIn,
                                                   .Output = c.want.TokensOut,
                                                   .Reasoning = c.want.TokensReasoning,
                                                   .CacheRead = c.want.TokensCacheRead,
                                                   .CacheWrite = c.want.TokensCacheWrite}))
          << what;
      EXPECT_DOUBLE_EQ(end->Cost, c.want.Cost) << what;
    }
  }
}

}  // namespace
}  // namespace nimbo::engine
