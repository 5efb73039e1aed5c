/*
 * Tests GoogleProvider against a local scripted HTTP server. Each test queues a canned reply and
 * calls CreateMessage or StreamMessage. It then checks what the server recorded (method, path,
 * query, headers, body) or what the provider returned. SentBody covers the common case of
 * comparing the exact request body. Recorder keeps streamed chunks and also feeds them to a
 * StreamAssembler, so a stream can be checked both as a chunk sequence and as the response it
 * rebuilds. EscapeModelPath and transport failures have their own tests without the fixture.
 */
#include "internal/provider/google.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"

namespace nimbo::provider {
namespace {

using namespace std::chrono_literals;
using nimbo::testing::ScriptedReply;
using nimbo::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects stream chunks for later checks. Callback captures this, so the Recorder must outlive
// the StreamMessage call it is passed to.
struct Recorder {
  std::vector<StreamChunk> chunks;
  StreamAssembler assembler;

  // Always returns Ok, so the listener side never stops a stream. CallbackErrorStopsTheReplay uses
  // its own lambda for that case.
  StreamCallback Callback() {
    return [this](const StreamChunk& c) -> Status {
      chunks.push_back(c);
      assembler.Add(c);
      return Ok();
    };
  }
  // Formats each chunk as "type@index": a block start at index 1 reads "content_block_start@1".
  // This lets whole sequences be compared with ElementsAre.
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (const auto& c : chunks) t.push_back(fmt::format("{}@{}", c.Type.Text(), c.Index));
    return t;
  }
};

// One user message with text "x". An empty model string is passed through unchanged, which
// EmptyModelUsesTheDefault relies on.
MessageRequest SimpleRequest(std::string model = "m") {
  return MessageRequest{.Model = std::move(model),
                        .Messages = {Message{.Role = Role::kUser, .Content = std::string("x")}}};
}

// Builds a generateContent reply with one candidate. parts is spliced raw into the JSON array, so
// callers pass comma-separated part objects. The doubled braces are fmt escapes. The fixed usage
// counts 12 and 34 are what the usage assertions expect.
std::string Reply(std::string_view parts, std::string_view finish = "STOP") {
  return fmt::format(
      R"({{"candidates":[{{"content":{{"role":"model","parts":[{}]}},"finishReason":"{}"}}],)"
      R"("usageMetadata":{{"promptTokenCount":12,"candidatesTokenCount":34,"totalTokenCount":46}}}})",
      parts, finish);
}

// Each test gets a fresh server. The provider's base URL ends in "/v1beta", so every recorded path
// starts with "/v1beta/models/".
class GoogleTest : public ::testing::Test {
 protected:
  ScriptedServer srv_;
  GoogleProvider p_{"AIza-secret", srv_.URL() + "/v1beta"};

  // The reply is queued before the call because the server answers in queue order. If no request
  // arrived, this returns an empty string, so a failed send shows as a body mismatch rather than
  // an out-of-range access.
  std::string SentBody(const MessageRequest& req) {
    srv_.EnqueueBody(Reply(R"({"text":"ok"})"));
    auto r = p_.CreateMessage(Context(), req);
    EXPECT_TRUE(r) << r.error().What();
    auto reqs = srv_.Requests();
    return reqs.empty() ? "" : reqs.back().body;
  }
};

// The list size and three positions are pinned. Index 6 is the model EmptyModelUsesTheDefault
// expects as the default.
TEST_F(GoogleTest, NameAndModels) {
  EXPECT_EQ(p_.Name(), "google");
  auto m = p_.Models();
  ASSERT_EQ(m.size(), 26u);
  EXPECT_EQ(m.front(), "gemini-3-flash-preview");
  EXPECT_EQ(m[6], "gemini-2.5-flash");
  EXPECT_EQ(m.back(), "gemini-embedding-001");
  EXPECT_EQ(NewGoogleProvider("k")->Name(), "google");
}

// Covers the full request mapping. The system text goes to systemInstruction and the assistant
// role becomes "model". A tool use without Input sends args null. A tool result takes its name
// from the matching call in the step just before it. Non-string result content is sent as JSON
// text, a missing one as "null", and an unknown ID (call_9) gives an empty name.
TEST_F(GoogleTest, RequestWithRolesSystemToolsAndResults) {
  MessageRequest req{
      .Model = "gemini-2.5-pro", .MaxTokens = 1000, .Temperature = 0.5, .System = "Be brief"};
  req.Messages = {
      Message{.Role = Role::kUser, .Content = std::string("list files")},
      Message{.Role = Role::kAssistant,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kText, .Text = "Looking."},
                      {.Type = BlockType::kToolUse,
                       .ID = "call_1",
                       .Name = "ls",
                       .Input = Json::object()},
                      {.Type = BlockType::kToolUse, .ID = "call_2", .Name = "read"},
                  }},
      Message{.Role = Role::kUser,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kToolResult, .ToolUseID = "call_1", .Content = "a.txt"},
                      {.Type = BlockType::kToolResult,
                       .ToolUseID = "call_2",
                       .Content = Json{{"lines", 3}},
                       .IsError = true},
                  }},
      // The next step's identifiers start again at call_1; the name must
      // come from the call right before, not from the first step.
      Message{.Role = Role::kAssistant,
              .Content = std::vector<ContentBlock>{{.Type = BlockType::kToolUse,
                                                    .ID = "call_1",
                                                    .Name = "bash",
                                                    .Input = Json{{"command", "ls"}}}}},
      Message{.Role = Role::kUser,
              .Content =
                  std::vector<ContentBlock>{
                      {.Type = BlockType::kToolResult, .ToolUseID = "call_1", .Content = "out"},
                      {.Type = BlockType::kToolResult, .ToolUseID = "call_9"}}},
  };
  req.Tools = {Tool{.Name = "ls", .Description = "List", .InputSchema = Json{{"type", "object"}}}};
  // The expected keys are in sorted order because nlohmann::json objects keep keys sorted by
  // default. IsError on the call_2 result leaves no trace in the body.
  EXPECT_EQ(
      SentBody(req),
      R"({"contents":[{"parts":[{"text":"list files"}],"role":"user"},)"
      R"({"parts":[{"text":"Looking."},{"functionCall":{"args":{},"name":"ls"}},)"
      R"({"functionCall":{"args":null,"name":"read"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"ls","response":{"content":"a.txt"}}},)"
      R"({"functionResponse":{"name":"read","response":{"content":"{\"lines\":3}"}}}],"role":"user"},)"
      R"({"parts":[{"functionCall":{"args":{"command":"ls"},"name":"bash"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"bash","response":{"content":"out"}}},)"
      R"({"functionResponse":{"name":"","response":{"content":"null"}}}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":1000,"temperature":0.5},)"
      R"("systemInstruction":{"parts":[{"text":"Be brief"}]},)"
      R"("tools":[{"functionDeclarations":[{"description":"List","name":"ls",)"
      R"("parameters":{"type":"object"}}]}]})");

  // The key travels only in the x-goog-api-key header, never in the query string.
  auto sent = srv_.Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1beta/models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(sent.query, "");  // the key never travels in the address
  EXPECT_EQ(sent.Header("x-goog-api-key"), "AIza-secret");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
}

// Gemini 3 signs its function calls (and may sign a text) and refuses a
// history whose calls come back without their signatures: the parts of a
// reply go back in the next request exactly as they came, and a call that
// came unsigned goes back unsigned.
TEST_F(GoogleTest, ThoughtSignaturesGoBackAsReceived) {
  // The first call is signed and the second is not. The last text is empty but signed.
  const std::string received =
      R"({"text":"Reading both."},)"
      R"({"functionCall":{"args":{"path":"a"},"name":"read"},"thoughtSignature":"CiQB+sig/A=="},)"
      R"({"functionCall":{"args":{"path":"b"},"name":"read"}},)"
      R"({"text":"","thoughtSignature":"CiQBtext=="})";
  srv_.EnqueueBody(Reply(received));
  auto r = p_.CreateMessage(Context(), SimpleRequest("gemini-3-pro-preview"));
  ASSERT_TRUE(r) << r.error().What();
  std::vector<std::string> got;
  for (const auto& b : r->Content)
    got.push_back(std::string(b.Type.Text()) + ":" + b.ThoughtSignature);
  // The empty signed text still becomes a block. An unsigned empty text is dropped, as the "text
  // only with STOP" case shows. Each signature stays on the block it came with.
  EXPECT_THAT(got, ElementsAre("text:", "tool_use:CiQB+sig/A==", "tool_use:", "text:CiQBtext=="));

  MessageRequest next = SimpleRequest("gemini-3-pro-preview");
  next.Messages.push_back(Message{.Role = Role::kAssistant, .Content = r->Content});
  next.Messages.push_back(Message{
      .Role = Role::kUser,
      .Content = std::vector<ContentBlock>{
          {.Type = BlockType::kToolResult, .ToolUseID = r->Content[1].ID, .Content = "A"},
          {.Type = BlockType::kToolResult, .ToolUseID = r->Content[2].ID, .Content = "B"}}});
  // Parsed JSON is compared so key order does not matter. contents[0] is SimpleRequest's "x"
  // message and contents[1] is the echoed assistant turn.
  Json sent = Json::parse(SentBody(next));
  EXPECT_EQ(sent["contents"][1]["role"], "model");
  // The echoed parts must equal the received ones exactly: signed call, unsigned call and signed
  // empty text alike.
  EXPECT_EQ(sent["contents"][1]["parts"], Json::parse("[" + received + "]"));
}

// Zero is the only "unset" value. With MaxTokens and Temperature both zero, generationConfig is
// omitted, while a negative temperature is still sent. A message with no content, or only blocks
// of an unhandled kind, drops out of contents entirely. An empty string content still yields one
// empty text part.
TEST_F(GoogleTest, MessagesWithoutPartsAndGenerationConfig) {
  struct Case {
    std::string name;
    int64_t max_tokens;
    double temperature;
    std::vector<Message> messages;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"nothing to configure, no parts at all",
       0,
       0,
       {Message{.Role = Role::kUser},
        Message{.Role = Role::kUser,
                .Content =
                    std::vector<ContentBlock>{
                        {.Type = platform::Kind<BlockType>::Parse("image"), .Text = "x"}}}},
       R"({"contents":[]})"},
      {"temperature alone",
       0,
       0.5,
       {Message{.Role = Role::kUser, .Content = std::string()}},
       R"({"contents":[{"parts":[{"text":""}],"role":"user"}],"generationConfig":{"temperature":0.5}})"},
      {"a negative temperature is a setting",
       0,
       -1,
       {},
       R"({"contents":[],"generationConfig":{"temperature":-1}})"},
      {"max tokens alone",
       64,
       0,
       {},
       R"({"contents":[],"generationConfig":{"maxOutputTokens":64}})"},
      {"other roles pass unchanged",
       0,
       0,
       {Message{.Role = Role::kSystem, .Content = std::string("s")}},
       R"({"contents":[{"parts":[{"text":"s"}],"role":"system"}]})"},
  };
  // SentBody queues a new reply for each case. Requests accumulate on the server, and each
  // comparison reads only the newest one.
  for (const auto& c : cases) {
    MessageRequest req{.Model = "m",
                       .Messages = c.messages,
                       .MaxTokens = c.max_tokens,
                       .Temperature = c.temperature};
    EXPECT_EQ(SentBody(req), c.body) << c.name;
  }
}

// The default model appears both in the URL path and in the returned Model.
TEST_F(GoogleTest, EmptyModelUsesTheDefault) {
  srv_.EnqueueBody(Reply(R"({"text":"hi"})"));
  auto r = p_.CreateMessage(Context(), SimpleRequest(""));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Model, "gemini-2.5-flash");
  EXPECT_EQ(srv_.Requests().at(0).path, "/v1beta/models/gemini-2.5-flash:generateContent");
}

// NaN has no JSON encoding, so marshaling fails. A request count of zero proves the failure
// happens before anything is sent.
TEST_F(GoogleTest, UnencodableTemperature) {
  MessageRequest req = SimpleRequest();
  req.Temperature = std::numeric_limits<double>::quiet_NaN();
  auto r = p_.CreateMessage(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("failed to marshal request"));
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(GoogleTest, RepliesAndStopReasons) {
  struct Case {
    std::string name;
    std::string body;
    std::string stop;
    // The block format is type:id:name:text, so "tool_use:call_1:read:" is a call with no text.
    std::vector<std::string> blocks;  // type:id:name:text
  };
  // A finish reason of STOP becomes tool_use when the reply holds any call, and end_turn
  // otherwise. Call IDs count calls only. In the mixed case the texts "a" and "b" do not advance
  // the counter, so the one call is call_1. A part with both text and functionCall yields the text
  // block first, then the call block.
  const std::vector<Case> cases = {
      {"two calls with STOP",
       Reply(R"({"functionCall":{"name":"read","args":{"path":"a"}}},)"
             R"({"functionCall":{"name":"read","args":{"path":"b"}}})"),
       "tool_use",
       {"tool_use:call_1:read:", "tool_use:call_2:read:"}},
      {"text only with STOP",
       Reply(R"({"text":"Hello"},{"text":""})"),
       "end_turn",
       {"text:::Hello"}},
      {"SAFETY", Reply(R"({"text":"no"})", "SAFETY"), "safety", {"text:::no"}},
      {"MAX_TOKENS", Reply(R"({"text":"cut"})", "MAX_TOKENS"), "max_tokens", {"text:::cut"}},
      {"text and call in one part, call counter skips text",
       Reply(R"({"text":"a"},{"text":"b","functionCall":{"name":"ls"}})"),
       "tool_use",
       {"text:::a", "text:::b", "tool_use:call_1:ls:"}},
      {"no finish reason",
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
       "end_turn",
       {"text:::x"}},
  };
  for (const auto& c : cases) {
    srv_.EnqueueBody(c.body);
    auto r = p_.CreateMessage(Context(), SimpleRequest("gemini-x"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_EQ(r->StopReason.Text(), c.stop) << c.name;
    // The response ID is the same fixed string for every reply, and Model echoes the requested
    // model.
    EXPECT_EQ(r->ID, "gemini-resp");
    EXPECT_EQ(r->Model, "gemini-x");
    EXPECT_EQ(r->Role, Role::kAssistant);
    std::vector<std::string> got;
    for (const auto& b : r->Content) {
      got.push_back(fmt::format("{}:{}:{}:{}", b.Type.Text(), b.ID, b.Name, b.Text));
    }
    EXPECT_EQ(got, c.blocks) << c.name;
  }
  // A call without args leaves Input empty rather than an empty object. promptTokenCount maps to
  // InputTokens and candidatesTokenCount to OutputTokens.
  srv_.EnqueueBody(
      Reply(R"({"functionCall":{"name":"ls"}},{"functionCall":{"name":"r","args":{"p":1}}})"));
  auto r = p_.CreateMessage(Context(), SimpleRequest());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Content[0].Input.has_value());
  EXPECT_EQ(r->Content[1].Input, (Json{{"p", 1}}));
  EXPECT_EQ(r->Usage.InputTokens, 12);
  EXPECT_EQ(r->Usage.OutputTokens, 34);
}

TEST_F(GoogleTest, BadReplies) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Missing candidates, empty candidates and a JSON null all report "no candidates". A wrong type
  // anywhere becomes a parse error: a top-level array, candidates as an object, numeric text,
  // array args, or a fractional token count.
  const std::vector<Case> cases = {
      {"{}", "no candidates in response"},
      {R"({"candidates":[]})", "no candidates in response"},
      {"null", "no candidates in response"},
      {"not json", "failed to parse response: "},
      {"[1]", "failed to parse response: "},
      {R"({"candidates":{}})", "failed to parse response: "},
      {R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})", "failed to parse response: "},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":[1]}}]}}]})",
       "failed to parse response: "},
      {R"({"candidates":[{}],"usageMetadata":{"promptTokenCount":1.5}})",
       "failed to parse response: "},
  };
  for (const auto& c : cases) {
    srv_.EnqueueBody(c.body);
    auto r = p_.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().What(), HasSubstr(c.want)) << c.body;
  }
}

TEST_F(GoogleTest, ErrorStatusesCarryCodeAndBody) {
  // For both statuses, the error text is "API error (status): " followed by the raw body. The
  // stream path must return the same text and deliver no chunk.
  for (
      auto [status, body] : std::vector<std::pair<int, std::string>>{
          {400,
           R"({"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}})"},
          {429,
           R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})"},
      }) {
    // For the 400 body this gives "API error (400): " followed by that JSON.
    const std::string want = fmt::format("API error ({}): {}", status, body);
    srv_.EnqueueBody(body, "application/json", status);
    auto r = p_.CreateMessage(Context(), SimpleRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), want);

    srv_.EnqueueBody(body, "application/json", status);
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), want);
    EXPECT_TRUE(rec.chunks.empty());
  }
}

// The stream replays a complete reply. The text block gets start, delta and stop at index 0. The
// call block at index 1 gets only start and stop. The assembler must rebuild usage, content, the
// call ID and the tool_use stop reason from those chunks.
TEST_F(GoogleTest, StreamReplaysTheWholeReply) {
  srv_.EnqueueBody(
      Reply(R"({"text":"Reading."},{"functionCall":{"name":"read","args":{"path":"a"}}})"));
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(rec.Types(),
              ElementsAre("message_start@0", "content_block_start@0", "content_block_delta@0",
                          "content_block_stop@0", "content_block_start@1", "content_block_stop@1",
                          "message_stop@0"));
  const MessageResponse& r = rec.assembler.Response();
  EXPECT_EQ(r.Usage.InputTokens, 12);
  EXPECT_EQ(r.Usage.OutputTokens, 34);
  ASSERT_EQ(r.Content.size(), 2u);
  EXPECT_EQ(r.Content[0].Text, "Reading.");
  EXPECT_EQ(r.Content[1].ID, "call_1");
  EXPECT_EQ(r.Content[1].Input, (Json{{"path", "a"}}));
  EXPECT_EQ(r.StopReason, StopReason::kToolUse);
}

// The third chunk is the first text delta, after message_start and content_block_start. The
// callback's error must come back unchanged, and calls staying at 3 shows no further chunk is
// sent.
TEST_F(GoogleTest, CallbackErrorStopsTheReplay) {
  srv_.EnqueueBody(Reply(R"({"text":"a"},{"text":"b"})"));
  int calls = 0;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), [&](const StreamChunk&) -> Status {
    return ++calls == 3 ? Fail("listener gone") : Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "listener gone");
  EXPECT_EQ(calls, 3);
}

// A slash is kept so "publisher/model" names work. The characters ?, #, : and space are escaped,
// so a model name cannot add a query, a fragment or a method suffix. % is escaped too, so "%2e%2e"
// cannot decode to "..". Empty names, "." and ".." segments, empty segments and trailing slashes
// are refused.
TEST(EscapeModelPathTest, SegmentsAreEscapedAndDotSegmentsRefused) {
  struct Case {
    std::string model;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"gemini-2.5-flash", "gemini-2.5-flash"},
      {"zai-org/glm-5-maas", "zai-org/glm-5-maas"},
      {"a?key=x", "a%3Fkey=x"},
      {"a#frag", "a%23frag"},
      {"x:streamGenerateContent", "x%3AstreamGenerateContent"},
      {"a b", "a%20b"},
      {"%2e%2e", "%252e%252e"},
      {"claude@2024", "claude@2024"},
      {"", ""},
      {"..", ""},
      {"../../files", ""},
      {"a/./b", ""},
      {"a//b", ""},
      {"a/", ""},
  };
  for (const auto& c : cases) {
    auto got = EscapeModelPath(c.model);
    // An empty want marks a name that must be refused.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.model;
      EXPECT_THAT(got.error().What(), HasSubstr("invalid model name")) << c.model;
    } else {
      ASSERT_TRUE(got) << c.model;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The same escaping holds end to end: the query stays empty and the escaped characters stay in the
// path. The traversal name fails before sending, so the request count stays at 1.
TEST_F(GoogleTest, ModelNameCannotLeaveItsPath) {
  srv_.EnqueueBody(Reply(R"({"text":"x"})"));
  ASSERT_TRUE(p_.CreateMessage(Context(), SimpleRequest("m?alt=sse&key=other#x")));
  auto sent = srv_.Requests().at(0);
  EXPECT_EQ(sent.path, "/v1beta/models/m%3Falt=sse&key=other%23x:generateContent");
  EXPECT_EQ(sent.query, "");

  auto r = p_.CreateMessage(Context(), SimpleRequest("../../upload/files"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("failed to create request: invalid model name"));
  EXPECT_EQ(srv_.RequestCount(), 1u);
}

// The server is stopped after the provider is built, so the connection is refused. The error must
// name neither the URL, the model path nor the key. The stream path fails the same way without
// delivering a chunk.
TEST(GoogleTransportTest, ErrorsCarryNeitherAddressNorKey) {
  ScriptedServer gone;
  GoogleProvider p("AIza-secret", gone.URL() + "/v1beta");
  gone.Stop();
  auto r = p.CreateMessage(Context(), SimpleRequest());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("failed to send request: "));
  EXPECT_THAT(r.error().What(), HasSubstr("connection refused"));
  EXPECT_THAT(r.error().What(), Not(HasSubstr("http://")));
  EXPECT_THAT(r.error().What(), Not(HasSubstr("/models/")));
  EXPECT_THAT(r.error().What(), Not(HasSubstr("AIza-secret")));
  Recorder rec;
  auto st = p.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("failed to send request: "));
  EXPECT_TRUE(rec.chunks.empty());
}

// The scripted reply never answers, and the context is cancelled after 50ms. The stream must
// return within 3s with a kCanceled error and no chunks.
TEST_F(GoogleTest, CancellationBeforeTheReply) {
  ScriptedReply hang;
  hang.hang = true;
  srv_.Enqueue(hang);
  auto [ctx, cancel] = Context::WithCancel(Context());
  // The thread holds its own copy of cancel. It is joined before the assertions, so it never
  // outlives the test.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  Recorder rec;
  auto st = p_.StreamMessage(ctx, SimpleRequest(), rec.Callback());
  auto elapsed = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("failed to send request: "));
  EXPECT_THAT(st.error().What(), Not(HasSubstr("http://")));
  EXPECT_TRUE(st.error().Is(ErrorCode::kCanceled)) << st.error().What();
  EXPECT_LT(elapsed, 3s);
  EXPECT_TRUE(rec.chunks.empty());
}

}  // namespace
}  // namespace nimbo::provider
