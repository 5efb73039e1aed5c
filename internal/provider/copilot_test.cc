/*
 * Tests the Copilot chat provider against a scripted server: request bodies and headers,
 * conversion of messages into the chat-completions form, parsing of whole replies, and the
 * translation of a server-sent event stream into start, delta, stop and message-stop chunks. A
 * Recorder collects the chunks the provider emits and assembles them into a reply, so each stream
 * test checks both the chunk sequence and the rebuilt text and stop reason. The error tests cover
 * HTTP statuses, an unreachable service, malformed or cut streams, a failing callback, idle
 * timeouts and cancellation. The last test builds the provider through the factory, which reads
 * the token stored by the login code under HOME.
 */
#include "internal/provider/copilot.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/chat_test_support.h"
#include "internal/provider/copilot_login.h"

namespace nimbo::provider {
namespace {

using namespace std::chrono_literals;
using chattest::Data;
using chattest::kDone;
using chattest::Recorder;
using chattest::StreamReply;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;
using nimbo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Parses JSON literals written in the tests and dereferences the result directly.
Json J(std::string_view text) { return *platform::ParseJSON(text); }

ContentBlock Text(std::string t) {
  return ContentBlock{.Type = BlockType::kText, .Text = std::move(t)};
}
// A tool-use block; passing nullopt as input shows how a call without arguments is sent.
ContentBlock Use(std::string id, std::string name, std::optional<Json> input) {
  return ContentBlock{.Type = BlockType::kToolUse,
                      .ID = std::move(id),
                      .Name = std::move(name),
                      .Input = std::move(input)};
}
// A tool-result block tied to its call by id; nullopt content shows how a result without content
// is sent.
ContentBlock Res(std::string id, std::optional<Json> content) {
  return ContentBlock{
      .Type = BlockType::kToolResult, .ToolUseID = std::move(id), .Content = std::move(content)};
}
Message Blocks(Role role, std::vector<ContentBlock> blocks) {
  return Message{.Role = role, .Content = std::move(blocks)};
}

// The smallest request: one user message given as plain string content, with no system prompt,
// tools or limit.
MessageRequest Simple() {
  return MessageRequest{.Model = "gpt-4o",
                        .Messages = {Message{.Role = Role::kUser, .Content = std::string("hi")}}};
}

// One stream chunk: a text piece, tool-call fragments and a finish reason.
std::string Chunk(std::string_view content, std::string_view tool_calls = "",
                  std::string_view finish = "null") {
  // Empty content or tool_calls leave the key out of the delta. finish is JSON text, so the
  // default "null" gives a null finish_reason and a quoted word sets one.
  Json delta = Json::object();
  if (!content.empty()) delta["content"] = content;
  if (!tool_calls.empty()) delta["tool_calls"] = J(tool_calls);
  Json choice{{"index", 0}, {"delta", delta}, {"finish_reason", J(finish)}};
  // Every chunk carries the same id and model, which StreamHead checks on the message-start chunk;
  // Data wraps the marshalled object as one stream event.
  return Data(platform::Marshal(
      Json{{"id", "chatcmpl-1"}, {"model", "gpt-4o"}, {"choices", Json::array({choice})}}));
}

class CopilotTest : public ::testing::Test {
 protected:
  // The base URL ends in a slash, yet requests must still reach /chat/completions, so the provider
  // must not double the slash; idle defaults to two minutes.
  CopilotProvider Provider(std::chrono::milliseconds idle = 120s) {
    return CopilotProvider("gho_token",
                           CopilotOptions{.base_url = srv_.URL() + "/", .idle_timeout = idle});
  }
  // The parsed JSON body of the i-th request the server received.
  Json SentBody(size_t i = 0) { return J(srv_.Requests().at(i).body); }

  ScriptedServer srv_;
};

// The system prompt becomes the first message, with role system. The body's keys come out sorted,
// which is why the whole text can be compared.
TEST_F(CopilotTest, RequestBodyAndHeaders) {
  srv_.EnqueueBody(R"({"id":"r1","model":"gpt-4o","choices":[{"message":{"content":"ok"},)"
                   R"("finish_reason":"stop"}]})");
  MessageRequest req = Simple();
  req.System = "be brief";
  auto p = Provider();
  ASSERT_TRUE(p.CreateMessage(Context::Background(), req));

  auto r = srv_.Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/chat/completions");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer gho_token");
  EXPECT_EQ(r.Header("User-Agent"), "Nimbo/2.0");
  EXPECT_EQ(r.Header("Openai-Intent"), "conversation-edits");
  // The service refuses a chat request that names no editor it knows.
  EXPECT_EQ(r.Header("Editor-Version"), "vscode/1.95.0");
  EXPECT_EQ(r.Header("Copilot-Integration-Id"), "vscode-chat");
  // No tools, no limit, and the temperature 0 sent as it is.
  EXPECT_EQ(
      r.body,
      R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],)"
      R"("model":"gpt-4o","n":1,"stream":false,"temperature":0})");

  req.MaxTokens = 4096;
  req.Temperature = 0.5;
  req.Tools = {
      Tool{.Name = "read", .Description = "Read a file", .InputSchema = J(R"({"type":"object"})")}};
  // Called directly with stream true to see the optional fields the default request leaves out;
  // each tool is wrapped in the function form, with its schema under parameters.
  Json body = CopilotProvider::BuildRequestBody(req, true);
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["tools"], J(R"([{"type":"function","function":{"name":"read",)"
                             R"("description":"Read a file","parameters":{"type":"object"}}}])"));
}

// Copilot answers only a request that names the editor, on chat
// completions and on Responses alike, streamed or whole.
TEST_F(CopilotTest, BothPathsNameTheEditor) {
  // Every request gets the same 400 reply, so each call fails but the request it sent can still be
  // inspected.
  srv_.SetRepeatLast(true);
  srv_.EnqueueBody(R"({"error":{"message":"played"}})", "application/json", 400);
  struct Case {
    std::string model;
    bool stream;
    std::string path;
  };
  // The codex model is routed to the Responses path and gpt-4o to chat completions, both in whole
  // and in streamed mode.
  const std::vector<Case> cases = {
      {"gpt-4o", false, "/chat/completions"},
      {"gpt-4o", true, "/chat/completions"},
      {"gpt-5.1-codex", false, "/responses"},
      {"gpt-5.1-codex", true, "/responses"},
  };
  auto p = Provider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + (c.stream ? " streamed" : " whole"));
    MessageRequest req = Simple();
    req.Model = c.model;
    if (c.stream) {
      EXPECT_FALSE(
          p.StreamMessage(Context::Background(), req, [](const StreamChunk&) { return Ok(); }));
    } else {
      EXPECT_FALSE(p.CreateMessage(Context::Background(), req));
    }
    const auto r = srv_.Requests().back();
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.Header("Authorization"), "Bearer gho_token");
    EXPECT_EQ(r.Header("User-Agent"), "Nimbo/2.0");
    EXPECT_EQ(r.Header("Openai-Intent"), "conversation-edits");
    EXPECT_EQ(r.Header("Editor-Version"), "vscode/1.95.0");
    EXPECT_EQ(r.Header("Copilot-Integration-Id"), "vscode-chat");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // A failed call is not retried: exactly one request per case.
  EXPECT_EQ(srv_.RequestCount(), cases.size());
}

// convertMessages joins a message's text blocks with a line feed and lifts tool uses into
// tool_calls, with the arguments as a JSON string. It emits each tool result as its own tool
// message ahead of the message that carried it. A result whose call id appears nowhere in the
// conversation is dropped, while one whose call comes later still counts.
TEST(CopilotConvertTest, Messages) {
  struct Case {
    std::string name;
    std::vector<Message> in;
    std::string want;
  };
  const Json args = J(R"({"path":"a"})");
  const std::vector<Case> cases = {
      {"texts joined by a line feed, one call",
       {Blocks(Role::kAssistant, {Text("a"), Text("b"), Use("c1", "read", args)})},
       R"([{"role":"assistant","content":"a\nb","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]}])"},
      {"only a call: content null, absent input sent as {}",
       {Blocks(Role::kAssistant, {Use("c1", "read", std::nullopt)})},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"read","arguments":"{}"}}]}])"},
      {"results go ahead of their message, content as text",
       {Blocks(Role::kAssistant, {Use("c1", "read", args), Use("c2", "ls", args)}),
        Blocks(Role::kUser, {Res("c1", Json(5)), Text("next"), Res("c2", Json("out"))})},
       R"([{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"ls","arguments":"{\"path\":\"a\"}"}}]},)"
       R"({"role":"tool","content":"5","tool_call_id":"c1"},)"
       R"({"role":"tool","content":"out","tool_call_id":"c2"},)"
       R"({"role":"user","content":"next"}])"},
      {"a result without its call is dropped",
       {Blocks(Role::kUser, {Res("ghost", Json("x"))}),
        Message{.Role = Role::kUser, .Content = std::string("")}},
       R"([{"role":"user","content":""}])"},
      {"a call known from a later message counts; absent content is null",
       {Blocks(Role::kUser, {Res("c9", std::nullopt)}),
        Blocks(Role::kAssistant, {Use("c9", "read", args)})},
       R"([{"role":"tool","content":"null","tool_call_id":"c9"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c9","type":"function",)"
       R"("function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]}])"},
      {"empty content and nameless calls are left out",
       {Message{.Role = Role::kUser}, Blocks(Role::kAssistant, {Use("c1", "", args)})},
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopilotProvider::convertMessages(c.in), J(c.want));
  }
}

// The colon and dot in the call id become underscores, the same way in the call and in its result,
// so the two still pair; an empty id is replaced by call_ followed by 24 hex digits.
TEST(CopilotConvertTest, IdentifiersAreCleanedInCallsAndResults) {
  MessageRequest req;
  req.Messages = {
      Blocks(Role::kAssistant, {Use("call:1.x", "read", J("{}")), Use("", "ls", J("{}"))}),
      Blocks(Role::kUser, {Res("call:1.x", Json("ok"))})};
  Json msgs = CopilotProvider::BuildRequestBody(req, false)["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["tool_calls"][0]["id"], "call_1_x");
  EXPECT_THAT(msgs[0]["tool_calls"][1]["id"].get<std::string>(), MatchesRegex("call_[0-9a-f]{24}"));
  EXPECT_EQ(msgs[1]["tool_call_id"], "call_1_x");
}

// From one text and three calls come three blocks. A call with an empty id gets a generated one,
// arguments that are not JSON leave Input empty, and a call with an empty name is left out.
TEST(CopilotParseTest, WholeReplies) {
  auto r = CopilotProvider::parseOpenAIResponse(
      R"({"id":"r1","model":"gpt-4.1","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"Let me look.","tool_calls":[)"
      R"({"id":"","type":"function","function":{"name":"read","arguments":"{\"path\":\"x\"}"}},)"
      R"({"id":"t2","type":"function","function":{"name":"ls","arguments":"not json"}},)"
      R"({"id":"t3","type":"function","function":{"name":"","arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":11,"completion_tokens":7}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "r1");
  EXPECT_EQ(r->Model, "gpt-4.1");
  EXPECT_EQ(r->Role, Role::kAssistant);
  EXPECT_EQ(r->StopReason.Text(), "tool_calls");
  EXPECT_EQ(r->Usage.InputTokens, 11);
  EXPECT_EQ(r->Usage.OutputTokens, 7);
  ASSERT_EQ(r->Content.size(), 3u);
  EXPECT_EQ(r->Content[0].Text, "Let me look.");
  EXPECT_THAT(r->Content[1].ID, MatchesRegex("call_[0-9a-f]{24}"));
  EXPECT_EQ(r->Content[1].Input, J(R"({"path":"x"})"));
  EXPECT_EQ(r->Content[2].ID, "t2");
  EXPECT_FALSE(r->Content[2].Input.has_value());

  struct Case {
    std::string body;
    std::string want_stop;  // or the error
  };
  // finish_reason stop maps to end_turn and length to max_tokens, while tool_calls above is kept
  // as it is; an empty choices array or a body of the wrong shape is an error.
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})", "end_turn"},
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})", "max_tokens"},
      {R"({"choices":[]})", "no choices in response"},
      {"oops", "failed to parse response: "},
      {R"({"choices":"many"})", "failed to parse response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = CopilotProvider::parseOpenAIResponse(c.body);
    EXPECT_THAT(got ? std::string(got->StopReason.Text()) : got.error().What(),
                StartsWith(c.want_stop));
  }
}

// Each status is tried on both the whole and the streamed call, hence two queued replies per case;
// a failed stream emits no chunk at all. A 401 is reported as an authentication failure that names
// the login command, even when it has no body.
TEST_F(CopilotTest, FailedStatusesOfBothOperations) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {401, "bad credentials", "Copilot authentication failed (401)."},
      {500, "oops", "Copilot API error (500): oops"},
      {429, R"({"error":"slow"})", R"(Copilot API error (429): {"error":"slow"})"},
  };
  auto p = Provider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    srv_.Enqueue(ScriptedReply{.status = c.status, .body_chunks = {c.body}});
    srv_.Enqueue(ScriptedReply{.status = c.status, .body_chunks = {c.body}});
    auto one = p.CreateMessage(Context::Background(), Simple());
    ASSERT_FALSE(one);
    EXPECT_THAT(one.error().What(), StartsWith(c.want));
    Recorder rec;
    Status st = p.StreamMessage(Context::Background(), Simple(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), StartsWith(c.want));
    EXPECT_TRUE(rec.chunks.empty());
  }
  srv_.Enqueue(ScriptedReply{.status = 401});
  auto auth = p.CreateMessage(Context::Background(), Simple());
  ASSERT_FALSE(auth);
  EXPECT_THAT(auth.error().What(), HasSubstr("nimbo auth copilot"));
}

// Both operations report a connection failure with the same prefix.
TEST_F(CopilotTest, NoServiceAtAll) {
  srv_.Stop();
  auto p = Provider();
  auto one = p.CreateMessage(Context::Background(), Simple());
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().What(), StartsWith("failed to send request: "));
  Status st =
      p.StreamMessage(Context::Background(), Simple(), [](const StreamChunk&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), StartsWith("failed to send request: "));
}

// Text deltas are passed on as they arrive. Tool calls are collected by their index and emitted
// whole only when a finish reason arrives, after the text block is closed. They come out in index
// order, so call_a at index 0 precedes call_b although call_b arrived first. In that case the text
// block has index 0 and the calls 1 and 2, giving 0,0,0,1,1,2,2.
TEST_F(CopilotTest, Streams) {
  const std::string call_name =
      R"([{"index":0,"id":"call_a","type":"function","function":{"name":"read","arguments":""}}])";
  // A tool-call fragment carrying only a piece of the arguments, encoded as a JSON string so
  // partial JSON can be sent.
  auto args = [](std::string_view piece, int index = 0) {
    return fmt::format(R"([{{"index":{},"function":{{"arguments":{}}}}}])", index,
                       platform::Marshal(Json(piece)));
  };
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;  // Recorder summary
    std::vector<int64_t> indexes;   // of the content_block chunks; empty: not checked
    std::string text;               // the rebuilt reply's text
    std::string stop;               // the rebuilt reply's stop reason
  };
  // A call that never got arguments shows its input as - in the Recorder summary. A second finish
  // chunk does not emit the calls again, and comment lines, events without data and undecodable
  // data are skipped. Without a finish the text block is never closed, so the rebuilt reply has no
  // text.
  const std::vector<Case> cases = {
      {"text only",
       Chunk("Hel") + Chunk("lo") + Chunk("", "", R"("stop")") + kDone,
       {"message_start", "start text", "delta Hel", "delta lo", "stop", "message_stop"},
       {0, 0, 0, 0},
       "Hello",
       "end_turn"},
      {"name first, arguments in three pieces, only at the finish",
       Chunk("", call_name) + Chunk("", args(R"({"pa)")) + Chunk("", args(R"(th":)")) +
           Chunk("", args(R"("a.txt"})")) + Chunk("", "", R"("tool_calls")") + kDone,
       {"message_start", R"(start tool_use call_a read {"path":"a.txt"})", "stop", "message_stop"},
       {0, 0},
       "",
       "tool_use"},
      {"text then two calls: calls after the text block",
       Chunk("On it.") +
           Chunk("", R"([{"index":1,"id":"call_b","function":{"name":"ls","arguments":"{}"}}])") +
           Chunk("", call_name) + Chunk("", args("{}")) + Chunk("", "", R"("tool_calls")") + kDone,
       {"message_start", "start text", "delta On it.", "stop", "start tool_use call_a read {}",
        "stop", "start tool_use call_b ls {}", "stop", "message_stop"},
       {0, 0, 0, 1, 1, 2, 2},
       "On it.",
       "tool_use"},
      {"no finish: text shown but not kept, calls never emitted",
       Chunk("partial") + Chunk("", call_name) + kDone,
       {"message_start", "start text", "delta partial", "message_stop"},
       {},
       "",
       "end_turn"},
      {"first line without choices still starts the message; junk is skipped",
       Data(R"({"id":"x","model":"m","choices":[]})") + ": keep-alive\n\n" + "data: {nope\n\n" +
           "event: ping\n" + Data(R"({"choices":"wrong"})") + Chunk("hi", "", R"("stop")") + kDone,
       {"message_start", "start text", "delta hi", "stop", "message_stop"},
       {},
       "hi",
       "end_turn"},
      {"a second finish chunk does not repeat the calls",
       Chunk("", call_name) + Chunk("", "", R"("tool_calls")") + Chunk("", "", R"("stop")") + kDone,
       {"message_start", "start tool_use call_a read -", "stop", "message_stop"},
       {},
       "",
       "tool_use"},
      {"a body that just ends, last line unterminated",
       Chunk("a") + R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})",
       {"message_start", "start text", "delta a", "stop", "message_stop"},
       {},
       "a",
       "end_turn"},
      {"nothing after [DONE] is read",
       Chunk("a", "", R"("stop")") + kDone + Chunk("late"),
       {"message_start", "start text", "delta a", "stop", "message_stop"},
       {},
       "a",
       "end_turn"},
  };
  auto p = Provider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Enqueue(StreamReply(c.body));
    Recorder rec;
    Status st = p.StreamMessage(Context::Background(), Simple(), rec.Callback());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(rec.Summary(), c.want);
    // Collects the index only from chunks whose type name starts with content_block: block start,
    // delta and stop.
    if (!c.indexes.empty()) {
      std::vector<int64_t> got;
      for (const auto& ch : rec.chunks) {
        if (ch.Type.Text().starts_with("content_block")) got.push_back(ch.Index);
      }
      EXPECT_EQ(got, c.indexes);
    }
    const MessageResponse& reply = rec.assembler.Response();
    std::string text;
    for (const auto& b : reply.Content) {
      if (b.Type == BlockType::kText) text += b.Text;
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(reply.StopReason.Text(), c.stop);
    // None of these streams reports usage, so the input token count stays zero.
    EXPECT_EQ(reply.Usage.InputTokens, 0);
    EXPECT_EQ(J(srv_.Requests().back().body)["stream"], true);
  }
}

// The first chunk carries the message, with the stream's id and model and the assistant role; the
// call here arrives without an id.
TEST_F(CopilotTest, StreamHead) {
  srv_.Enqueue(StreamReply(Chunk("", R"([{"index":0,"function":{"name":"read"}}])") +
                           Chunk("", "", R"("tool_calls")")));
  Recorder rec;
  auto p = Provider();
  ASSERT_TRUE(p.StreamMessage(Context::Background(), Simple(), rec.Callback()));
  ASSERT_FALSE(rec.chunks.empty());
  ASSERT_TRUE(rec.chunks[0].Message);
  EXPECT_EQ(rec.chunks[0].Message->ID, "chatcmpl-1");
  EXPECT_EQ(rec.chunks[0].Message->Model, "gpt-4o");
  EXPECT_EQ(rec.chunks[0].Message->Role, Role::kAssistant);
  // A call without an identifier gets one.
  const auto& blocks = rec.assembler.Response().Content;
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_THAT(blocks[0].ID, MatchesRegex("call_[0-9a-f]{24}"));
}

// However a stream ends early, a message-stop chunk is still the last one sent. Indexes 256 and -1
// are rejected, and a line one byte longer than the reader's maximum fails as too long.
TEST_F(CopilotTest, StreamFailuresStillStop) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"index past the limit", StreamReply(Chunk("a") + Chunk("", R"([{"index":256}])")),
       "invalid tool call index 256"},
      {"negative index", StreamReply(Chunk("", R"([{"index":-1,"function":{"name":"x"}}])")),
       "invalid tool call index -1"},
      {"line longer than the buffer",
       StreamReply(Chunk("a") + "data: " + std::string(platform::kMaxLineBytes + 1, 'x') + "\n"),
       "token too long"},
      // A body without a length that ends before the finish chunk is a cut
      // stream, not an answer.
      {"connection closed early",
       ScriptedReply{.headers = {{"Content-Type", "text/event-stream"}},
                     .body_chunks = {Chunk("a"), Chunk("b")},
                     .content_length = false,
                     .close_after_chunks = 1},
       "stream ended before the reply was complete"},
  };
  auto p = Provider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Enqueue(c.reply);
    Recorder rec;
    Status st = p.StreamMessage(Context::Background(), Simple(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.want));
    ASSERT_FALSE(rec.chunks.empty());
    EXPECT_EQ(rec.chunks.back().Type, ChunkType::kMessageStop);
  }
}

// The first error returned by the callback ends the stream and is returned as it is; no further
// chunk, not even message stop, reaches the callback after it.
TEST_F(CopilotTest, CallbackErrorEndsTheStreamUnchanged) {
  srv_.Enqueue(StreamReply(Chunk("a") + Chunk("b") + Chunk("", "", R"("stop")") + kDone));
  std::vector<std::string> seen;
  auto p = Provider();
  Status st = p.StreamMessage(Context::Background(), Simple(), [&](const StreamChunk& c) -> Status {
    seen.push_back(std::string(c.Type.Text()));
    if (c.Type == ChunkType::kBlockDelta) return Fail("listener gone");
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "listener gone");
  EXPECT_THAT(seen, ElementsAre("message_start", "content_block_start", "content_block_delta"));
}

TEST_F(CopilotTest, SilenceTimesOutButASteadyStreamDoesNot) {
  // Four pieces 400 ms apart outlast a 1.2 s limit without any gap reaching it
  // (wide margins: a loaded machine stretches the gaps).
  srv_.Enqueue(ScriptedReply{
      .headers = {{"Content-Type", "text/event-stream"}},
      .body_chunks = {Chunk("a"), Chunk("b"), Chunk("c"), Chunk("", "", R"("stop")") + kDone},
      .chunk_delay = 400ms});
  // The limit applies to each gap between pieces, not to the whole stream, which in total runs
  // past it.
  auto p = Provider(1200ms);
  Recorder rec;
  Status st = p.StreamMessage(Context::Background(), Simple(), rec.Callback());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(rec.assembler.Response().Content.at(0).Text, "abc");

  // A stream that stops sending.
  srv_.Enqueue(ScriptedReply{.headers = {{"Content-Type", "text/event-stream"}},
                             .body_chunks = {Chunk("a"), Chunk("b")},
                             .chunk_delay = 5s,
                             .content_length = false});
  // A 200 ms limit against 5 s gaps must fail with a timeout well before the next piece, which the
  // 3 s bound checks, and it still ends with message stop.
  auto short_p = Provider(200ms);
  Recorder rec2;
  const auto t0 = std::chrono::steady_clock::now();
  st = short_p.StreamMessage(Context::Background(), Simple(), rec2.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("timeout"));
  EXPECT_TRUE(st.error().Is(ErrorCode::kTimeout));
  EXPECT_EQ(rec2.chunks.back().Type, ChunkType::kMessageStop);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // A service that never answers.
  srv_.Enqueue(ScriptedReply{.hang = true});
  auto one = short_p.CreateMessage(Context::Background(), Simple());
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().What(), StartsWith("failed to send request: timeout"));
}

// The context is canceled after 100 ms while the server hangs, well before the 10 s idle limit, so
// the error must be classed as canceled and not as a timeout.
TEST_F(CopilotTest, CancellationIsNotReportedAsATimeout) {
  srv_.Enqueue(ScriptedReply{.hang = true});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto p = Provider(10s);
  auto one = p.CreateMessage(ctx, Simple());
  t.join();
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(ErrorCode::kCanceled)) << one.error().What();
}

// The factory ignores the key it is given and reads the token stored under HOME; without one it
// fails with the lookup's message. Once a token is saved it builds a provider for the public
// Copilot API address with twenty models. NewCopilotProvider, given only a base URL, sends the
// stored token as the bearer.
TEST(CopilotFactoryTest, NeedsTheStoredLogin) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());

  auto none = CreateProvider("copilot", "ghp_some_key");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().What(),
              StartsWith("failed to get GitHub token: no Copilot OAuth token found."));

  ASSERT_TRUE(saveCopilotOAuthToken("gho_stored"));
  auto p = CreateProvider("copilot", "ghp_ignored");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ((*p)->Name(), "copilot");
  auto models = (*p)->Models();
  ASSERT_EQ(models.size(), 20u);
  EXPECT_EQ(models.front(), "claude-opus-4.6");
  EXPECT_EQ(models.back(), "gemini-2.5-pro");
  auto* copilot = dynamic_cast<CopilotProvider*>(p->get());
  ASSERT_NE(copilot, nullptr);
  EXPECT_EQ(copilot->BaseURL(), "https://api.githubcopilot.com");

  // The stored token is the one sent.
  ScriptedServer srv;
  srv.EnqueueBody(R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})");
  auto built = NewCopilotProvider(CopilotOptions{.base_url = srv.URL()});
  ASSERT_TRUE(built);
  ASSERT_TRUE((*built)->CreateMessage(Context::Background(), Simple()));
  EXPECT_EQ(srv.Requests().at(0).Header("Authorization"), "Bearer gho_stored");
}

}  // namespace
}  // namespace nimbo::provider
