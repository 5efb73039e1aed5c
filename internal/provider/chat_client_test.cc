/*
 * Tests the chat-completions client against a ScriptedServer that answers queued replies in order
 * and records each request it gets. The marshalling tests check exact request bodies. The
 * ChatClientTest fixture reduces a streamed call to one list of strings: the first choice's text
 * from each chunk, then any failure as "<stage>: <text>". One vector per case then covers both
 * what the handler saw and how the stream ended. The ChatStreamReader tests feed body bytes
 * straight to the reader, with no HTTP in between, to check line framing and end-of-stream
 * judgement.
 */
#include "internal/provider/chat_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/chat_test_support.h"

namespace nimbo::provider {
namespace {

using namespace chattest;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Stage = ChatStreamError::Stage;

// The smallest useful request; it marshals to
// {"messages":[{"content":"hi","role":"user"}],"model":"m"}, as AddressAndHeaders checks.
ChatCompletionRequest Req() {
  return ChatCompletionRequest{.Model = "m",
                               .Messages = {ChatMessage{.Role = "user", .Content = "hi"}}};
}

TEST(MarshalChatRequestTest, KeysAndEmptyMembers) {
  ChatCompletionRequest r = Req();
  r.Messages.push_back(ChatMessage{
      .Role = "assistant",
      .ToolCalls = {ChatToolCall{.ID = "call_1",
                                 .Type = "function",
                                 .Function = {.Name = "read", .Arguments = R"({"a":1})"}}}});
  r.Messages.push_back(ChatMessage{.Role = "tool", .ToolCallID = "call_1"});
  r.Tools = {ChatTool{.Name = "read", .Parameters = Json{{"type", "object"}}},
             ChatTool{.Name = "ls", .Description = "List <dir>"}};
  r.MaxTokens = 100;
  r.Temperature = 0.7f;
  auto body = MarshalChatRequest(r);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"},)"
                   R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}",)"
                   R"("name":"read"},"id":"call_1","type":"function"}]},)"
                   R"({"content":"","role":"tool","tool_call_id":"call_1"}],"model":"m",)"
                   R"("temperature":0.7,"tools":[{"function":{"name":"read","parameters":)"
                   R"({"type":"object"}},"type":"function"},{"function":{"description":)"
                   R"("List \u003cdir\u003e","name":"ls","parameters":null},"type":"function"}]})");

  // Even a default request keeps "messages" and "model", both empty; no other member appears.
  auto bare = MarshalChatRequest(ChatCompletionRequest{});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"messages":[],"model":""})");
}

// Widened to double, 0.7f reads 0.699999988079071..., so "0.7" proves the float's own shortest
// form is printed. The trailing "}" in each expectation holds because "temperature" sorts after
// "messages" and "model". 1e-7f shows that exponent form is kept.
TEST(MarshalChatRequestTest, TemperaturePrintsAsTheFloatReads) {
  struct Case {
    float t;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0.7f, "0.7"},
                                         {0.1f, "0.1"},
                                         {1.0f, "1"},
                                         {0.33333334f, "0.33333334"},
                                         {1e-7f, "1e-7"},
                                         {2.5f, "2.5"}}) {
    ChatCompletionRequest r;
    r.Temperature = c.t;
    auto body = MarshalChatRequest(r);
    ASSERT_TRUE(body);
    EXPECT_THAT(*body, HasSubstr("\"temperature\":" + c.want + "}")) << c.want;
  }
  // NaN has no JSON form, so marshalling fails instead of producing a body.
  ChatCompletionRequest nan;
  nan.Temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(MarshalChatRequest(nan));
}

class ChatClientTest : public ::testing::Test {
 protected:
  // Streams the body through the client; returns the first choices' text
  // pieces, or the failure as "<stage>: <text>".
  std::vector<std::string> Run(std::string body) {
    srv_.Enqueue(StreamReply(std::move(body)));
    return Stream();
  }
  // The same for the reply already queued.
  std::vector<std::string> Stream() {
    std::vector<std::string> got;
    auto res = client_.CreateChatCompletionStream(
        Context(), Req(), [&](const ChatStreamChunk& c) -> Result<StreamControl> {
          // "(none)" marks a chunk whose choices are empty, such as a usage-only last chunk.
          got.push_back(c.Choices.empty() ? "(none)" : c.Choices[0].Delta.Content);
          return StreamControl::kContinue;
        });
    // A failed stream adds exactly one last element, so a case can check the stage by prefix.
    if (!res) {
      const char* stage = res.error().stage == Stage::kOpen      ? "open"
                          : res.error().stage == Stage::kReceive ? "receive"
                                                                 : "handler";
      got.push_back(fmt::format("{}: {}", stage, res.error().error.What()));
    }
    return got;
  }

  ScriptedServer srv_;
  // The trailing slash in the base URL still yields the path /v1/chat/completions (checked below),
  // so a doubled slash is not produced.
  ChatCompletionsClient client_{"sk-test", srv_.URL() + "/v1/"};
};

// Three calls run in order: a plain call, a stream, and a keyless client. reqs[0..2] are indexed
// in that order.
TEST_F(ChatClientTest, AddressAndHeaders) {
  srv_.EnqueueBody(R"({"id":"x","choices":[]})");
  ASSERT_TRUE(client_.CreateChatCompletion(Context(), Req()));
  srv_.Enqueue(StreamReply(kDone));
  ASSERT_TRUE(client_.CreateChatCompletionStream(
      Context(), Req(),
      [](const ChatStreamChunk&) -> Result<StreamControl> { return StreamControl::kContinue; }));
  // With an empty key, no Authorization header is sent at all (reqs[2] reads "").
  ChatCompletionsClient keyless("", srv_.URL() + "/v1");
  srv_.EnqueueBody(R"({})");
  ASSERT_TRUE(keyless.CreateChatCompletion(Context(), Req()));

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})");

  EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[1].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[1].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(reqs[1].Header("Connection"), "keep-alive");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer sk-test");
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("stream":true)"));

  EXPECT_EQ(reqs[2].Header("Authorization"), "");
  // An empty base URL falls back to kOpenAIBaseURL.
  EXPECT_EQ(ChatCompletionsClient("k").BaseURL(), "https://api.openai.com/v1");
}

// Each case runs through both calls. The plain call fails with the status text, and the stream
// fails at the open stage with the same text. StartsWith lets more text follow the expected words.
TEST_F(ChatClientTest, StatusErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {429,
       R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})",
       "error, status code: 429, status: 429 Too Many Requests, message: Rate limit reached"},
      {400, R"({"error":{"message":["a is wrong","b is wrong"]}})",
       "error, status code: 400, status: 400 Bad Request, message: a is wrong, b is wrong"},
      {502, "<html>Bad gateway</html>",
       "error, status code: 502, status: 502 Bad Gateway, message: "},
      {404, R"({"detail":"Not Found"})",
       "error, status code: 404, status: 404 Not Found, message: the reply holds no error "
       "object, body: {\"detail\":\"Not Found\"}"},
      // Only 200 is an answer, as for every other client: any other status
      // is reported with its code rather than read as a reply.
      {203, R"({"error":{"message":"via proxy"}})",
       "error, status code: 203, status: 203 Non-Authoritative Information, message: via proxy"},
  };
  for (const auto& c : cases) {
    // Queued once per call, because each call uses up one reply.
    srv_.EnqueueBody(c.body, "application/json", c.status);
    auto r = client_.CreateChatCompletion(Context(), Req());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), ::testing::StartsWith(c.want));

    srv_.EnqueueBody(c.body, "application/json", c.status);
    auto got = Stream();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], ::testing::StartsWith("open: " + c.want));
  }
  // The non-JSON body: the decoding failure, then the raw body.
  srv_.EnqueueBody("<html>Bad gateway</html>", "text/html", 502);
  // For this body, "message: " is followed by the JSON decoding failure and then the raw body. The
  // negative check below proves that something stands between "message: " and ", body".
  auto r = client_.CreateChatCompletion(Context(), Req());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr(", body: <html>Bad gateway</html>"));
  EXPECT_THAT(r.error().What(), ::testing::Not(HasSubstr("message: , body")));
}

// Each body fails strict decoding: a member of the wrong kind (choices as a number, content as a
// number, index as a string), a non-integer token count, or text that is not JSON.
TEST_F(ChatClientTest, UndecodableReplies) {
  for (std::string body :
       {"not json", R"({"choices":5})", R"({"choices":[{"message":{"content":7}}]})",
        R"({"usage":{"prompt_tokens":1.5}})",
        R"({"choices":[{"message":{"tool_calls":[{"index":"0"}]}}]})"}) {
    srv_.EnqueueBody(body);
    auto r = client_.CreateChatCompletion(Context(), Req());
    EXPECT_FALSE(r) << body;
  }
}

TEST_F(ChatClientTest, Framing) {
  // Each event ends in a blank line of its own, which counts too.
  const std::string blanks300(300, '\n');
  // TextChunk ends in "\n\n", so its own blank line counts as a non-data line. In the allowed
  // case, the chunk's blank plus blanks299 make exactly 300 before kDone. In the "too many" case,
  // the chunk's blank plus blanks300 make 301, which is over the limit of 300.
  const std::string blanks299(299, '\n');
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  // Several cases turn on how the stream ends. A body without "[DONE]" still ends well after a
  // finish reason, but fails as cut without one. A pretty-printed JSON error body arrives only as
  // non-data lines, yet its collected text is reported as an error. A wrong-shaped payload's
  // failure is checked word for word.
  const std::vector<Case> cases = {
      {"data lines with and without blanks, CRLF, padding",
       TextChunk("a") + R"(data:{"choices":[{"delta":{"content":"b"}}]})" + "\r\n\r\n" +
           "  data: \t" + R"({"choices":[{"delta":{"content":"c"}}]})" + "  \n" + kDone,
       {"a", "b", "c"}},
      {"[DONE] ends the stream", TextChunk("a") + kDone + TextChunk("never"), {"a"}},
      {"comments, event names and ids are skipped",
       ": keep-alive\n\nevent: chunk\nid: 3\nretry: 10\n" + TextChunk("a") + kDone,
       {"a"}},
      {"a chunk without choices is handed on", Data(R"({"id":"x"})") + kDone, {"(none)"}},
      {"no [DONE] after a finish reason: a normal end",
       TextChunk("a") + TextChunk("b", "stop"),
       {"a", "b"}},
      {"neither [DONE] nor a finish reason: a cut stream",
       TextChunk("a") + TextChunk("b"),
       {"a", "b", "receive: stream ended before the reply was complete"}},
      {"a last line without line end still counts",
       TextChunk("a") + R"(data: {"choices":[{"delta":{"content":"z"},"finish_reason":"stop"}]})",
       {"a", "z"}},
      {"300 non-data lines before a data line are allowed",
       blanks300 + TextChunk("a") + blanks299 + kDone,
       {"a"}},
      {"301 are too many",
       TextChunk("a") + blanks300 + TextChunk("b") + kDone,
       {"a", "receive: stream has sent too many empty messages"}},
      {"the count starts again at each data line",
       std::string(200, '\n') + TextChunk("a") + std::string(200, '\n') + TextChunk("b") + kDone,
       {"a", "b"}},
      {"an error event ends the stream",
       TextChunk("a") + R"(data: {"error":{"message":"Overloaded","type":"server_error"}})" +
           "\n\n" + TextChunk("never"),
       {"a", "receive: error, Overloaded"}},
      {"an error event that is not an error object still fails",
       R"(data: {"error":"quota"})"
       "\n\n" +
           TextChunk("never"),
       {R"(receive: error, {"error":"quota"})"}},
      {"a plain JSON error body ends the stream as a failure",
       "{\n  \"error\": {\n    \"message\": \"Invalid key\"\n  }\n}\n",
       {"receive: error, Invalid key"}},
      {"a payload that is not JSON",
       TextChunk("a") + "data: {not json\n\n" + TextChunk("b"),
       {"a", "receive: "}},
      {"a payload of the wrong shape",
       Data(R"({"choices":{"delta":1}})"),
       {"receive: json: cannot unmarshal object into field "
        "ChatCompletionStreamResponse.choices of type array"}},
  };
  for (const auto& c : cases) {
    auto got = Run(c.body);
    // The sizes are compared first, and the joined output is printed, so a mismatch shows
    // everything that was received.
    ASSERT_EQ(got.size(), c.want.size()) << c.name << ": " << platform::JoinStrings(got, " | ");
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i], ::testing::StartsWith(c.want[i])) << c.name;
    }
  }
}

// Returning kStop on the second chunk ends the stream as a success, and the third chunk is never
// handed on.
TEST_F(ChatClientTest, HandlerStopsOrFails) {
  srv_.Enqueue(StreamReply(TextChunk("a") + TextChunk("b") + TextChunk("c") + kDone));
  int calls = 0;
  auto res = client_.CreateChatCompletionStream(
      Context(), Req(), [&](const ChatStreamChunk&) -> Result<StreamControl> {
        return ++calls == 2 ? StreamControl::kStop : StreamControl::kContinue;
      });
  EXPECT_TRUE(res);
  EXPECT_EQ(calls, 2);

  srv_.Enqueue(StreamReply(TextChunk("a") + TextChunk("b") + kDone));
  calls = 0;
  res = client_.CreateChatCompletionStream(Context(), Req(),
                                           [&](const ChatStreamChunk&) -> Result<StreamControl> {
                                             ++calls;
                                             return Fail("listener gone");
                                           });
  // A handler error ends the stream at the kHandler stage with its text unchanged, after just one
  // call.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().stage, Stage::kHandler);
  EXPECT_EQ(res.error().error.What(), "listener gone");
  EXPECT_EQ(calls, 1);
}

// The first fragment's Index is 1 as sent, not its position in the array. The second fragment has
// no "index", so its Index stays empty. The body has no "[DONE]"; the outcome is still kDone
// because the chunk carries a finish reason.
TEST(ChatStreamReaderTest, StreamedFragmentsDecode) {
  std::vector<ChatStreamChunk> got;
  ChatStreamReader r([&](const ChatStreamChunk& c) -> Result<StreamControl> {
    got.push_back(c);
    return StreamControl::kContinue;
  });
  const std::string body =
      ToolChunk(R"([{"index":1,"id":"call_b","type":"function",)"
                R"("function":{"name":"ls","arguments":"{\"p\""}},{"function":{"arguments":"x"}}])",
                "tool_calls");
  // Fed byte by byte: lines and JSON cut everywhere.
  for (char ch : body) ASSERT_TRUE(r.Feed(std::string_view(&ch, 1)));
  ASSERT_TRUE(r.Finish());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Choices.size(), 1u);
  const auto& choice = got[0].Choices[0];
  EXPECT_EQ(choice.FinishReason, "tool_calls");
  ASSERT_EQ(choice.Delta.ToolCalls.size(), 2u);
  EXPECT_EQ(choice.Delta.ToolCalls[0].Index, 1);
  EXPECT_EQ(choice.Delta.ToolCalls[0].ID, "call_b");
  EXPECT_EQ(choice.Delta.ToolCalls[0].Function.Name, "ls");
  EXPECT_EQ(choice.Delta.ToolCalls[0].Function.Arguments, "{\"p\"");
  EXPECT_FALSE(choice.Delta.ToolCalls[1].Index.has_value());
  EXPECT_EQ(r.outcome(), ChatStreamReader::Outcome::kDone);
}

// A last line without its line break may be whatever the close left of an
// event: cut inside its JSON it counts as not having come, and the stream
// is judged by what came whole before it.
TEST(ChatStreamReaderTest, ACutLastLineCountsAsNotCome) {
  // Cut inside the usage object, with no closing braces and no line break.
  const std::string cut_usage = R"(data: {"choices":[],"usage":{"prompt_tokens":1)";
  struct Case {
    std::string name;
    std::string body;
    bool whole;
    size_t chunks;
  };
  // A cut last line is not counted. After a finish reason the reply is whole with 1 chunk; before
  // one it fails with kStreamIncomplete. A complete JSON line that lacks only its line break is
  // still handed on, giving 2 chunks.
  const std::vector<Case> cases = {
      {"cut after the finish reason", TextChunk("Hi", "stop") + cut_usage, true, 1},
      {"cut before any finish reason", TextChunk("Hi") + cut_usage, false, 1},
      {"the finish chunk whole but for its line break",
       TextChunk("Hi") + R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", true, 2},
  };
  for (const Case& c : cases) {
    size_t chunks = 0;
    ChatStreamReader r([&](const ChatStreamChunk&) -> Result<StreamControl> {
      ++chunks;
      return StreamControl::kContinue;
    });
    ASSERT_TRUE(r.Feed(c.body)) << c.name;
    // Finish returns false when the stream is judged incomplete; error() then holds the reason.
    EXPECT_EQ(r.Finish(), c.whole) << c.name;
    EXPECT_EQ(chunks, c.chunks) << c.name;
    if (!c.whole) {
      ASSERT_TRUE(r.error()) << c.name;
      EXPECT_EQ(r.error()->What(), kStreamIncomplete) << c.name;
    }
  }
}

TEST_F(ChatClientTest, TransportFailures) {
  ScriptedServer gone;
  ChatCompletionsClient c("k", gone.URL());
  gone.Stop();
  // The server is already stopped, so the connection failure shows in the error text.
  auto r = c.CreateChatCompletion(Context(), Req());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("connection refused"));

  // Cut after the first piece of a body with a length: a receive failure.
  srv_.Enqueue(ScriptedReply{.body_chunks = {TextChunk("a"), TextChunk("b") + kDone},
                             .close_after_chunks = 1});
  // The server closes after the first body piece. "a" reaches the handler before the receive
  // failure, and the second piece never arrives.
  auto got = Stream();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "a");
  EXPECT_THAT(got[1], ::testing::StartsWith("receive: "));
}

}  // namespace
}  // namespace nimbo::provider
