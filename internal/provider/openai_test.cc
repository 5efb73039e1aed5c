/*
 * Tests the chat-completions provider against a ScriptedServer that replays queued replies and
 * records each request it received. The fixture builds one provider aimed at the server's "/v1"
 * path. Each test enqueues replies, calls CreateMessage or StreamMessage, then checks the returned
 * response or error, the body the server recorded, or the chunks a Recorder collected through the
 * stream callback. Helpers from chat_test_support (SimpleRequest, TextChunk, ToolChunk,
 * StreamReply, kDone) build requests and event-stream bodies, so the expected strings follow their
 * formats. Every call here is preceded by a reply of its own, because replies are consumed in
 * queue order.
 */
#include "internal/provider/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"
#include "internal/provider/chat_test_support.h"

namespace nimbo::provider {
namespace {

using namespace chattest;
using nimbo::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Holds one server and one provider for each test. The provider is built after srv_ because
// members initialise in declaration order, and it needs srv_.URL().
class OpenAITest : public ::testing::Test {
 protected:
  // The request body that the provider sent for `req`.
  std::string SentBody(const MessageRequest& req) {
    // An empty choices list makes the call succeed with no content, since only the request side
    // matters to callers of SentBody.
    srv_.EnqueueBody(R"({"choices":[]})");
    auto r = p_.CreateMessage(Context(), req);
    EXPECT_TRUE(r) << r.error().What();
    auto reqs = srv_.Requests();
    // If the server recorded nothing, for example because the request failed before it was sent,
    // this returns "" so the caller's comparison fails instead of calling back() on an empty list.
    return reqs.empty() ? "" : reqs.back().body;
  }

  ScriptedServer srv_;
  OpenAIProvider p_{"sk-test", srv_.URL() + "/v1"};
};

TEST_F(OpenAITest, NameAndModels) {
  EXPECT_EQ(p_.Name(), "openai");
  auto m = p_.Models();
  // Models() hands back a copy: after m is cleared, a second call still yields the full count. The
  // checks at front, back and index 29 pin the order of the list.
  ASSERT_EQ(m.size(), 42u);
  EXPECT_EQ(m.front(), "gpt-5.3-codex");
  EXPECT_EQ(m[29], "o3");
  EXPECT_EQ(m.back(), "text-embedding-ada-002");
  m.clear();
  EXPECT_EQ(p_.Models().size(), 42u);
  // With only a key, the factory falls back to the public endpoint as its base URL.
  EXPECT_EQ(NewOpenAIProvider("k")->client().BaseURL(), "https://api.openai.com/v1");
}

TEST_F(OpenAITest, ConversationAsSent) {
  MessageRequest req{.Model = "gpt-4o", .System = "Be <brief>"};
  req.Messages = {
      Message{.Role = Role::kUser, .Content = std::string("read a")},
      Message{.Role = Role::kAssistant,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kText, .Text = "Let me "},
                      {.Type = BlockType::kText, .Text = "look.", .Reasoning = "never sent"},
                      {.Type = BlockType::kToolUse,
                       .ID = "call_1",
                       .Name = "read",
                       .Input = Json{{"path", "a"}, {"limit", 5}}},
                      {.Type = BlockType::kToolUse, .ID = "call_x"},  // no name: left out
                      {.Type = BlockType::kToolUse, .ID = "call_2", .Name = "ls"},  // no input
                      {.Type = platform::Kind<BlockType>::Parse("thinking"), .Text = "left out"},
                  }},
      // Tool results alone: two "tool" messages and no empty user message.
      Message{.Role = Role::kUser,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kToolResult, .ToolUseID = "call_1", .Content = "line"},
                      {.Type = BlockType::kToolResult,
                       .ToolUseID = "call_2",
                       .Content = Json::array({"a", 1})},
                      {.Type = BlockType::kToolResult, .Content = "no id: left out"},
                  }},
      Message{.Role = Role::kAssistant},  // empty: left out
      Message{.Role = Role::kUser,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kToolResult, .ToolUseID = "call_3", .Content = ""},
                      {.Type = BlockType::kText, .Text = "and now?"},
                  }},
  };
  // The expected body shows the conversions. The system prompt becomes a leading "system" message.
  // Object keys come out sorted. Text blocks join into one string and reasoning is dropped. Each
  // tool call carries its input as a JSON string, or "{}" when it has none. Each tool result
  // becomes its own "tool" message, with JSON content serialised to text. Text after tool results
  // follows them as a user message. There is no token or temperature field because both are zero.
  EXPECT_EQ(
      SentBody(req),
      R"({"messages":[{"content":"Be \u003cbrief\u003e","role":"system"},)"
      R"({"content":"read a","role":"user"},)"
      R"({"content":"Let me look.","role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"limit\":5,\"path\":\"a\"}","name":"read"},"id":"call_1",)"
      R"("type":"function"},{"function":{"arguments":"{}","name":"ls"},"id":"call_2",)"
      R"("type":"function"}]},)"
      R"({"content":"line","role":"tool","tool_call_id":"call_1"},)"
      R"({"content":"[\"a\",1]","role":"tool","tool_call_id":"call_2"},)"
      R"({"content":"","role":"tool","tool_call_id":"call_3"},)"
      R"({"content":"and now?","role":"user"}],"model":"gpt-4o"})");
}

// convertMessages is static, so it is called directly with no server involved.
TEST_F(OpenAITest, ToolCallsWithoutIDGetOne) {
  MessageRequest req = SimpleRequest();
  req.Messages.push_back(
      Message{.Role = Role::kAssistant,
              .Content = std::vector<ContentBlock>{{.Type = BlockType::kToolUse, .Name = "ls"}}});
  auto msgs = OpenAIProvider::convertMessages(req);
  // The two messages are SimpleRequest's single user message and the assistant message that
  // carries the call.
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[1].ToolCalls.size(), 1u);
  // A call with no ID gets a generated one: "call_" followed by 24 lowercase hex digits.
  EXPECT_THAT(msgs[1].ToolCalls[0].ID, MatchesRegex("call_[0-9a-f]{24}"));
  // A tool result without content at all goes out as "null".
  req.Messages.push_back(Message{
      .Role = Role::kUser,
      .Content = std::vector<ContentBlock>{{.Type = BlockType::kToolResult, .ToolUseID = "c"}}});
  // Converting again from the same request gives the same first two messages plus the new tool
  // message.
  msgs = OpenAIProvider::convertMessages(req);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].Content, "null");
}

// Each case fixes which token field is sent and whether temperature is sent. For gpt-5.1 and the
// o-series, max_completion_tokens is used and temperature is left out. For gpt-4o and gpt-4.1,
// max_tokens is used and temperature is kept. A zero or negative limit (0, -3) and a zero
// temperature send no field at all.
TEST_F(OpenAITest, LimitsTemperatureAndTools) {
  struct Case {
    std::string model;
    int64_t max_tokens;
    double temperature;
    std::string want;
  };
  const std::string msgs = R"("messages":[{"content":"hi","role":"user"}])";
  const std::vector<Case> cases = {
      {"gpt-5.1", 16384, 0.7,
       R"({"max_completion_tokens":16384,)" + msgs + R"(,"model":"gpt-5.1"})"},
      {"gpt-4o", 16384, 0.7,
       R"({"max_tokens":16384,)" + msgs + R"(,"model":"gpt-4o","temperature":0.7})"},
      {"o4-mini", 0, 0.2, "{" + msgs + R"(,"model":"o4-mini"})"},
      {"o1", 5, 0, R"({"max_completion_tokens":5,)" + msgs + R"(,"model":"o1"})"},
      {"gpt-4.1", 0, 0, "{" + msgs + R"(,"model":"gpt-4.1"})"},
      {"gpt-4.1", -3, 1.1, "{" + msgs + R"(,"model":"gpt-4.1","temperature":1.1})"},
  };
  for (const auto& c : cases) {
    MessageRequest req = SimpleRequest(c.model);
    req.MaxTokens = c.max_tokens;
    req.Temperature = c.temperature;
    req.TopP = 0.9;  // never sent
    // The model name is streamed with a failure so that the failing case can be told apart in the
    // loop.
    EXPECT_EQ(SentBody(req), c.want) << c.model;
  }

  MessageRequest req = SimpleRequest();
  req.Tools = {Tool{.Name = "read",
                    .Description = "Read a file",
                    .InputSchema =
                        Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
               Tool{.Name = "noop", .InputSchema = nullptr}};
  // An empty description is left out of the function object, and a null schema goes out as
  // "parameters":null instead of being dropped.
  EXPECT_THAT(SentBody(req),
              HasSubstr(R"("tools":[{"function":{"description":"Read a file","name":"read",)"
                        R"("parameters":{"properties":{"path":{"type":"string"}},)"
                        R"("type":"object"}},"type":"function"},)"
                        R"({"function":{"name":"noop","parameters":null},"type":"function"}])"));

  req.Model = "gpt-4o";
  req.Temperature = 1e300;  // no single-precision value holds it
  // Encoding fails before any reply is read, and the error carries the "openai API error:" prefix.
  auto r = p_.CreateMessage(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("openai API error: json: unsupported value"));
}

// Each finish_reason maps to the engine's stop word: stop to end_turn, tool_calls to tool_use,
// length to max_tokens, while content_filter passes through as it is.
TEST_F(OpenAITest, OneShotReplies) {
  struct Case {
    std::string finish;
    std::string stop_reason;
  };
  for (const Case& c : std::vector<Case>{{"stop", "end_turn"},
                                         {"tool_calls", "tool_use"},
                                         {"length", "max_tokens"},
                                         {"content_filter", "content_filter"}}) {
    // The same reply serves every case: only its finish_reason changes.
    srv_.EnqueueBody(
        R"({"id":"chatcmpl-1","model":"gpt-4o-2024","choices":[{"index":0,"message":{"role":)"
        R"("assistant","content":"Looking.","tool_calls":[)"
        R"({"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
        R"({"id":"","type":"function","function":{"name":"ls","arguments":"[1]"}},)"
        R"({"id":"call_c","type":"function","function":{"name":"","arguments":"{}"}}]},)"
        R"("finish_reason":")" +
        c.finish +
        R"("},{"message":{"content":"second choice"}}],)"
        R"("usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})");
    auto r = p_.CreateMessage(Context(), SimpleRequest());
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->ID, "chatcmpl-1");
    EXPECT_EQ(r->Model, "gpt-4o-2024");
    EXPECT_EQ(r->Role, Role::kAssistant);
    EXPECT_EQ(r->StopReason.Text(), c.stop_reason);
    EXPECT_EQ(r->Usage.InputTokens, 12);
    EXPECT_EQ(r->Usage.OutputTokens, 34);
    // The three blocks are the text, call_a and the ls call. The call with an empty name is
    // dropped, and only the first choice is read, so "second choice" never appears.
    ASSERT_EQ(r->Content.size(), 3u);
    EXPECT_EQ(r->Content[0].Text, "Looking.");
    EXPECT_EQ(r->Content[1].ID, "call_a");
    EXPECT_EQ(r->Content[1].Input, (Json{{"path", "a"}}));
    EXPECT_THAT(r->Content[2].ID, MatchesRegex("call_[0-9a-f]{24}"));
    EXPECT_EQ(r->Content[2].Name, "ls");
    // The arguments "[1]" parse as an array, not an object, so no input is set.
    EXPECT_FALSE(r->Content[2].Input.has_value());  // not an object
  }

  // With an empty choices list, the reply has no content and no stop reason, and the test expects
  // an input count of 0 even though prompt_tokens was 3.
  srv_.EnqueueBody(R"({"id":"x","model":"m","choices":[],"usage":{"prompt_tokens":3}})");
  auto r = p_.CreateMessage(Context(), SimpleRequest());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Role, Role::kAssistant);
  EXPECT_TRUE(r->Content.empty());
  EXPECT_EQ(r->StopReason, StopReason::kNone);
  EXPECT_EQ(r->Usage.InputTokens, 0);
}

TEST_F(OpenAITest, FailureTexts) {
  // The error text combines the numeric status, the status line and the message taken from the
  // JSON error object.
  srv_.EnqueueBody(R"({"error":{"message":"Rate limit reached for gpt-4o"}})", "application/json",
                   429);
  auto r = p_.CreateMessage(Context(), SimpleRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "openai API error: error, status code: 429, status: 429 Too Many Requests, message: "
            "Rate limit reached for gpt-4o");

  // A non-JSON body still yields the status in the text. Only the prefix is checked here, because
  // the message part is whatever the body gave.
  srv_.EnqueueBody("upstream gone", "text/plain", 503);
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              ::testing::StartsWith("openai stream error: error, status code: 503, status: 503 "
                                    "Service Unavailable, message: "));
  // The failure comes before any chunk, so the callback is never invoked.
  EXPECT_TRUE(rec.chunks.empty());

  // A run of 301 newlines after one event trips the limit on empty messages before [DONE] is
  // reached.
  srv_.Enqueue(StreamReply(TextChunk("a") + std::string(301, '\n') + kDone));
  st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "stream receive error: stream has sent too many empty messages");
}

TEST_F(OpenAITest, StreamedText) {
  // The opening delta with a role and empty content yields no text delta, and the closing empty
  // choices chunk yields nothing either.
  srv_.Enqueue(StreamReply(Data(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})") +
                           TextChunk("Hel") + TextChunk("lo ") + TextChunk("world") +
                           Data(R"({"choices":[]})") + kDone));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(rec.Summary(), ElementsAre("start text", "delta Hel", "delta lo ", "delta world",
                                         "stop", "message_stop"));
  // All chunks of a single text block share index 0.
  for (const auto& c : rec.chunks) EXPECT_EQ(c.Index, 0);
  const MessageResponse& reply = rec.assembler.Response();
  ASSERT_EQ(reply.Content.size(), 1u);
  EXPECT_EQ(reply.Content[0].Text, "Hello world");
  EXPECT_EQ(reply.StopReason, StopReason::kEndTurn);
  // The zero input count is compared against what the assembler was fed, not against a usage
  // object.
  EXPECT_EQ(reply.Usage.InputTokens, 0);  // no token counts in a stream
  EXPECT_THAT(srv_.Requests().at(0).body, HasSubstr(R"("stream":true)"));
}

TEST_F(OpenAITest, StreamedToolCallsByIndex) {
  // Two calls interleaved by index; a fragment without index joins call 0; a
  // call whose first fragment has no name is dropped; a call without
  // arguments has no input.
  const std::string body =
      TextChunk("Reading.") +
      ToolChunk(
          R"([{"index":0,"id":"call_a","type":"function","function":{"name":"read","arguments":""}}])") +
      ToolChunk(
          R"([{"index":1,"id":"call_b","type":"function","function":{"name":"grep","arguments":"{\"pat"}}])") +
      ToolChunk(R"([{"index":0,"function":{"arguments":"{\"path\":"}}])") +
      ToolChunk(
          R"([{"index":1,"function":{"arguments":"tern\":\"x\"}"}},{"function":{"arguments":"\"a\"}"}}])") +
      ToolChunk(R"([{"index":2,"id":"call_c","function":{"arguments":"{}"}}])") +
      ToolChunk(R"([{"index":2,"function":{"name":"late"}}])") +
      ToolChunk(R"([{"index":3,"id":"call_d","function":{"name":"ls"}}])") +
      ToolChunk(R"([{"index":4,"function":{"name":"anon","arguments":"{\"k\":1}"}}])",
                "tool_calls") +
      kDone;
  srv_.Enqueue(StreamReply(body));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_TRUE(st) << st.error().What();
  auto summary = rec.Summary();
  // The eight entries are the text start, its delta, its stop, four tool starts (call_a, call_b,
  // call_d and the unnamed-id call) and message_stop. call_c is missing because its first fragment
  // had no name, even though a later fragment named it "late".
  ASSERT_EQ(summary.size(), 8u);
  EXPECT_THAT(
      std::vector<std::string>(summary.begin(), summary.begin() + 6),
      ElementsAre("start text", "delta Reading.", "stop",
                  R"(start tool_use call_a read {"path":"a"})",
                  R"(start tool_use call_b grep {"pattern":"x"})", "start tool_use call_d ls -"));
  // Index 4 had no ID, so its ID is generated.
  EXPECT_THAT(summary[6], MatchesRegex(R"(start tool_use call_[0-9a-f]{24} anon \{"k":1\})"));
  EXPECT_EQ(summary[7], "message_stop");

  const MessageResponse& reply = rec.assembler.Response();
  // The five blocks are the text and the four calls that were kept.
  ASSERT_EQ(reply.Content.size(), 5u);
  EXPECT_EQ(reply.Content[1].Input, (Json{{"path", "a"}}));
  EXPECT_EQ(reply.StopReason, StopReason::kToolUse);
}

TEST_F(OpenAITest, FinishReasonStopEndsTheStream) {
  // A finish_reason of "stop" ends the reading. The call already streamed is never started, and
  // the text after it is never read.
  srv_.Enqueue(StreamReply(
      TextChunk("Done") +
      ToolChunk(R"([{"index":0,"id":"call_a","function":{"name":"read","arguments":"{}"}}])") +
      TextChunk("", "stop") + TextChunk("never read") + kDone));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(rec.Summary(), ElementsAre("start text", "delta Done", "stop", "message_stop"));
}

TEST_F(OpenAITest, StreamWithoutDoneOrFinishIsACutStream) {
  srv_.Enqueue(StreamReply(
      TextChunk("partial") +
      ToolChunk(R"([{"index":0,"id":"call_a","function":{"name":"ls","arguments":"{}"}}])")));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "stream receive error: stream ended before the reply was complete");
  // The call the cut reply named is never handed on to be run.
  EXPECT_THAT(rec.Summary(), ElementsAre("start text", "delta partial"));

  // A finish_reason of "tool_calls" completes the reply even without [DONE].
  srv_.Enqueue(StreamReply(
      TextChunk("whole") +
      ToolChunk(R"([{"index":0,"id":"call_a","function":{"name":"ls","arguments":"{}"}}])",
                "tool_calls")));
  Recorder done;
  st = p_.StreamMessage(Context(), SimpleRequest(), done.Callback());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(done.Summary(), ElementsAre("start text", "delta whole", "stop",
                                          "start tool_use call_a ls {}", "message_stop"));
}

TEST_F(OpenAITest, AbsurdFragmentIndexFails) {
  // Indices -1 and 256 fail with the offending value in the text. The passing case at 255 shows
  // that 0 through 255 are accepted.
  for (int index : {-1, 256}) {
    srv_.Enqueue(StreamReply(
        ToolChunk(fmt::format(R"([{{"index":{},"id":"c","function":{{"name":"ls"}}}}])", index)) +
        kDone));
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(),
              fmt::format("stream receive error: tool call index {} out of range", index));
  }
  srv_.Enqueue(
      StreamReply(ToolChunk(R"([{"index":255,"id":"c","function":{"name":"ls"}}])") + kDone));
  Recorder rec;
  EXPECT_TRUE(p_.StreamMessage(Context(), SimpleRequest(), rec.Callback()));
}

TEST_F(OpenAITest, CallbackErrorIsReturnedUnchanged) {
  srv_.Enqueue(StreamReply(TextChunk("a") + TextChunk("b") + kDone));
  int calls = 0;
  // The callback fails on the first delta, so it sees the block start and that delta only.
  auto st = p_.StreamMessage(Context(), SimpleRequest(), [&](const StreamChunk& c) -> Status {
    ++calls;
    if (c.Type == ChunkType::kBlockDelta) return Fail("listener gone");
    return Ok();
  });
  ASSERT_FALSE(st);
  // The callback's error comes back verbatim, without a stream prefix.
  EXPECT_EQ(st.error().What(), "listener gone");
  // Two calls means the stream stopped at the first failure, and "b" was never delivered.
  EXPECT_EQ(calls, 2);
}

TEST_F(OpenAITest, CancellationEndsAHungStream) {
  using namespace std::chrono_literals;
  // The server waits 20s between chunks and sends no content length, so only cancellation can end
  // the read after "a".
  srv_.Enqueue(nimbo::testing::ScriptedReply{
      .body_chunks = {TextChunk("a"), kDone}, .chunk_delay = 20s, .content_length = false});
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller;
  auto t0 = std::chrono::steady_clock::now();
  auto st = p_.StreamMessage(ctx, SimpleRequest(), [&](const StreamChunk& c) -> Status {
    if (c.Type == ChunkType::kBlockDelta) {
      // The lambda captures cancel by copy, so the thread stays valid while it sleeps. It cancels
      // 50ms after the first delta.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    return Ok();
  });
  // The join happens before any ASSERT, because a std::thread still joinable at destruction calls
  // std::terminate.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(st);
  // Returning within 3s shows that the cancellation interrupted the 20s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("stream receive error: "));
  // The code survives wrapping under the "stream receive error: " text, so callers can still
  // detect cancellation.
  EXPECT_TRUE(st.error().Is(ErrorCode::kCanceled)) << st.error().What();
}

}  // namespace
}  // namespace nimbo::provider
