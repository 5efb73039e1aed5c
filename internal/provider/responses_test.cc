/*
 * Checks the Responses API path from outside it. It covers which models are routed there, the
 * exact request body three clients send, how a scripted event stream is assembled into a reply, a
 * whole non-streamed reply, an error status, and a stream cut short. Each test gets canned replies
 * from a ScriptedServer, drives a provider or a ResponsesStreamReader directly, and then compares
 * the recorded request and the assembled MessageResponse. A closing test covers VertexHost's
 * mapping from location to host.
 */
#include "internal/provider/responses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/copilot.h"
#include "internal/provider/google_vertex.h"
#include "internal/provider/openai.h"
#include "internal/provider/openai_compatible.h"

namespace nimbo::provider {
namespace {

using nimbo::testing::ScriptedServer;
using ::testing::HasSubstr;

// A tool turn: the user asks, the model called `read`, its result came back.
MessageRequest ToolTurn(std::string model) {
  // The second tool call has no input and its result has no content, so the expected body shows
  // how empty values are written.
  MessageRequest req;
  req.Model = std::move(model);
  req.System = "be brief";
  req.MaxTokens = 1000;
  req.Temperature = 0.3;
  req.Messages = {
      {.Role = Role::kUser, .Content = std::string("read a")},
      {.Role = Role::kAssistant,
       .Content =
           std::vector<ContentBlock>{{.Type = BlockType::kText, .Text = "reading"},
                                     {.Type = BlockType::kToolUse,
                                      .ID = "call_1",
                                      .Name = "read",
                                      .Input = Json{{"path", "a"}}},
                                     {.Type = BlockType::kToolUse, .ID = "call_2", .Name = "ls"}}},
      {.Role = Role::kUser,
       .Content =
           std::vector<ContentBlock>{
               {.Type = BlockType::kToolResult, .ToolUseID = "call_1", .Content = Json("A")},
               {.Type = BlockType::kToolResult, .ToolUseID = "call_2"}}},
  };
  req.Tools = {
      {.Name = "read", .Description = "Read a file", .InputSchema = Json{{"type", "object"}}}};
  return req;
}

// The expected body has sorted keys. The system prompt becomes "instructions" and MaxTokens
// becomes "max_output_tokens". The 0.3 temperature does not appear for this codex model. The empty
// input is sent as arguments "{}", the empty result as output "", and each tool carries
// "strict":false.
constexpr std::string_view kToolTurnBody =
    R"({"include":["reasoning.encrypted_content"],"input":[{"content":"read a","role":"user"},{"content":"reading","role":"assistant"},)"
    R"({"arguments":"{\"path\":\"a\"}","call_id":"call_1","name":"read","type":"function_call"},)"
    R"({"arguments":"{}","call_id":"call_2","name":"ls","type":"function_call"},)"
    R"({"call_id":"call_1","output":"A","type":"function_call_output"},)"
    R"({"call_id":"call_2","output":"","type":"function_call_output"}],)"
    R"("instructions":"be brief","max_output_tokens":1000,"model":"gpt-5.1-codex","store":false,)"
    R"("stream":true,"tools":[{"description":"Read a file","name":"read",)"
    R"("parameters":{"type":"object"},"strict":false,"type":"function"}]})";

// A reply that says a word and calls a tool, as the service streams it.
std::string ToolCallStream() {
  // Only the first event has an "event:" line. The arguments delta holds a partial JSON fragment,
  // while the done item holds the whole arguments, and the test expects the whole ones.
  return "event: response.created\n"
         R"(data: {"type":"response.created","response":{"id":"resp_1","model":"gpt-5.1-codex"}})"
         "\n\n"
         R"(data: {"type":"response.reasoning_summary_text.delta","delta":"think"})"
         "\n\n"
         R"(data: {"type":"response.output_text.delta","delta":"Let me "})"
         "\n\n"
         R"(data: {"type":"response.output_text.delta","delta":"look."})"
         "\n\n"
         R"(data: {"type":"response.output_item.added","item":{"type":"function_call","call_id":"call_9","name":"read","arguments":""}})"
         "\n\n"
         R"(data: {"type":"response.function_call_arguments.delta","delta":"{\"path\""})"
         "\n\n"
         R"(data: {"type":"response.output_item.done","item":{"type":"function_call","call_id":"call_9","name":"read","arguments":"{\"path\":\"b\"}"}})"
         "\n\n"
         R"(data: {"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":12,"output_tokens":7}}})"
         "\n\n";
}

TEST(ResponsesAPITest, WhichModelsGoThere) {
  // These include a prefixed name, a dated name, and two that are not in the table and match only
  // by naming.
  for (std::string_view m :
       {"gpt-5.1-codex", "gpt-5.3-codex-spark", "codex-mini-latest", "gpt-5-pro", "o3-pro",
        "openai/gpt-5.1-codex", "gpt-5.1-codex-2025-11-13",
                             // Not in the table: named as OpenAI names them.
        "gpt-7-codex", "o9-pro"}) {
    EXPECT_TRUE(UsesResponsesAPI(m)) << m;
  }
  // A Gemini or Perplexity "-pro" is no OpenAI model at all.
  for (std::string_view m : {"gpt-5.1", "gpt-4o", "o3", "claude-sonnet-4.5", "sonar-pro-x",
                             "sonar-pro", "gemini-2.5-pro", "openai/gpt-5.1"}) {
    EXPECT_FALSE(UsesResponsesAPI(m)) << m;
  }
}

// OpenAI, Azure and Copilot send those models to <base>/responses with
// their own headers, the tool turn as input items, and read the stream into
// the same chunks as every other client.
TEST(ResponsesAPITest, EachClientStreamsAToolTurnThere) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Provider>(const std::string& base)> make;
    std::string path;
    std::string auth;
    std::string intent;  // Copilot's own header
  };
  const std::vector<Case> cases = {
      {"openai", [](const std::string& b) { return NewOpenAIProvider("sk-o", b + "/v1"); },
       "/v1/responses", "Bearer sk-o", ""},
      {"azure",
       [](const std::string& b) { return NewAzureOpenAIProvider("sk-a", b + "/openai/v1"); },
       "/openai/v1/responses", "Bearer sk-a", ""},
      {"copilot",
       [](const std::string& b) {
         // Copilot's base URL takes no "/v1", so its expected path is just "/responses".
         return std::make_unique<CopilotProvider>("gho_t", CopilotOptions{.base_url = b});
       },
       "/responses", "Bearer gho_t", "conversation-edits"},
  };
  for (const Case& c : cases) {
    ScriptedServer srv;
    srv.EnqueueBody(ToolCallStream(), "text/event-stream");
    auto p = c.make(srv.URL());
    StreamAssembler a;
    std::string reasoning;
    // Reasoning summary deltas reach this callback; the stream's single "think" delta should
    // arrive unchanged.
    StreamAssembler with_reasoning({.on_reasoning = [&](std::string_view r) { reasoning += r; }});
    Status st = p->StreamMessage(Context::Background(), ToolTurn("gpt-5.1-codex"),
                                 with_reasoning.Callback());
    ASSERT_TRUE(st) << c.name << ": " << st.error().What();

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].path, c.path) << c.name;
    EXPECT_EQ(reqs[0].Header("Authorization"), c.auth) << c.name;
    EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream") << c.name;
    // Only Copilot sends this header; the other two cases expect an empty value.
    EXPECT_EQ(reqs[0].Header("Openai-Intent"), c.intent) << c.name;
    // All three clients must produce the same body byte for byte. Only the path and headers differ
    // between them.
    EXPECT_EQ(reqs[0].body, kToolTurnBody) << c.name;

    const MessageResponse& r = with_reasoning.Response();
    EXPECT_EQ(r.ID, "resp_1");
    // The stop reason is tool_use because the finished reply handed on a call.
    EXPECT_EQ(r.StopReason, StopReason::kToolUse) << c.name;
    ASSERT_EQ(r.Content.size(), 2u) << c.name;
    // The two deltas "Let me " and "look." are joined into one text block.
    EXPECT_EQ(r.Content[0].Text, "Let me look.");
    EXPECT_EQ(r.Content[1].Type, BlockType::kToolUse);
    EXPECT_EQ(r.Content[1].ID, "call_9");
    EXPECT_EQ(r.Content[1].Name, "read");
    // The input comes from the done item's {"path":"b"}, not from the partial delta.
    EXPECT_EQ(r.Content[1].Input, (Json{{"path", "b"}}));
    EXPECT_EQ(r.Usage.InputTokens, 12);
    EXPECT_EQ(r.Usage.OutputTokens, 7);
    EXPECT_EQ(reasoning, "think");
  }
}

// A message's text is the answer however the stream brings it: in pieces
// (said once, though the done item and the closing output hold it again),
// or only whole, in the done item or the closing output, as a refusal may
// come; a refusal so is still the answer's text and its reason.
TEST(ResponsesAPITest, AStreamedMessageIsTheAnswerHoweverItComes) {
  // The helper writes a "data:" line only, with no "event:" line, because the reader goes by the
  // JSON's own "type".
  auto event = [](const Json& ev) { return "data: " + ev.dump() + "\n\n"; };
  auto delta = [&](const char* type, const char* piece) {
    // Each delta names item msg_1. This lets the reader recognise the later done item and closing
    // output as the same text and not repeat it.
    return event({{"type", type}, {"item_id", "msg_1"}, {"output_index", 0}, {"delta", piece}});
  };
  auto message = [](const Json& part) {
    return Json{{"type", "message"},
                {"id", "msg_1"},
                {"role", "assistant"},
                {"content", Json::array({part})}};
  };
  const Json text = message({{"type", "output_text"}, {"text", "Hello there."}});
  const Json refusal = message({{"type", "refusal"}, {"refusal", "I can't help with that."}});
  auto done = [&](const Json& item) {
    return event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  };
  auto completed = [&](const Json& output) {
    return event({{"type", "response.completed"},
                  {"response", {{"id", "r"}, {"status", "completed"}, {"output", output}}}});
  };
  const std::string created = event({{"type", "response.created"}, {"response", {{"id", "r"}}}});
  struct Case {
    const char* name;
    std::string stream;
    std::string text;
    std::string stop;
  };
  // The cases are: text in deltas, then whole twice; a refusal in deltas; a refusal only in the
  // done item, with an empty closing output; and text only in the closing output. Every case must
  // yield exactly one text block.
  const Case cases[] = {
      {"in pieces, then whole twice",
       created + delta("response.output_text.delta", "Hello ") +
           delta("response.output_text.delta", "there.") + done(text) +
           completed(Json::array({text})),
       "Hello there.", "end_turn"},
      {"refused in pieces",
       created + delta("response.refusal.delta", "I can't help with that.") + done(refusal) +
           completed(Json::array({refusal})),
       "I can't help with that.", "refusal"},
      {"refused only in the done item", created + done(refusal) + completed(Json::array()),
       "I can't help with that.", "refusal"},
      {"only in the closing output", created + completed(Json::array({text})), "Hello there.",
       "end_turn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamAssembler a;
    StreamCallback callback = a.Callback();
    // The reader keeps a reference to `callback`, so the callback is declared first to outlive it.
    ResponsesStreamReader reader(callback);
    EXPECT_TRUE(reader.Feed(c.stream));
    EXPECT_TRUE(reader.Finish());
    EXPECT_TRUE(reader.complete());
    EXPECT_FALSE(reader.failure());
    MessageResponse r = a.TakeResponse();
    // A single block shows that text repeated in the done item and the closing output was not
    // added a second time.
    ASSERT_EQ(r.Content.size(), 1u);
    EXPECT_EQ(r.Content[0].Text, c.text);
    EXPECT_EQ(r.StopReason.Text(), c.stop);
  }
}

TEST(ResponsesAPITest, WholeReplyAndFailures) {
  ScriptedServer srv;
  // The reasoning item with an empty summary must not become a content block, which is why only
  // one block is expected.
  srv.EnqueueBody(R"({"id":"r","model":"gpt-5-pro","status":"completed","output":[)"
                  R"({"type":"reasoning","summary":[]},)"
                  R"({"type":"message","content":[{"type":"output_text","text":"done"}]}],)"
                  R"("usage":{"input_tokens":3,"output_tokens":1}})");
  srv.EnqueueBody(R"({"error":{"message":"quota","type":"insufficient_quota"}})",
                  "application/json", 429);
  auto p = NewOpenAIProvider("k", srv.URL() + "/v1");
  MessageRequest req = ToolTurn("gpt-5-pro");
  auto r = p->CreateMessage(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->StopReason, StopReason::kEndTurn);
  ASSERT_EQ(r->Content.size(), 1u);
  EXPECT_EQ(r->Content[0].Text, "done");
  auto body = platform::ParseJSON(srv.Requests().at(0).body);
  ASSERT_TRUE(body);
  // Create sends no "stream" key at all.
  EXPECT_FALSE(body->contains("stream"));
  // gpt-5-pro is treated as a reasoning model, so the request's 0.3 temperature is left out.
  EXPECT_FALSE(body->contains("temperature"));  // a reasoning model

  r = p->CreateMessage(Context::Background(), req);
  ASSERT_FALSE(r);
  // The error text must carry both the status and the service's message, here "quota".
  EXPECT_THAT(r.error().What(), HasSubstr("status code: 429"));
  EXPECT_THAT(r.error().What(), HasSubstr("quota"));

  // A stream that stops before "response.completed" is no answer.
  ScriptedServer cut;
  std::string s = ToolCallStream();
  // ToolCallStream has no "event: response.completed" line, so find returns npos and the cut falls
  // at the last "data:". That drops the completed event and leaves the stream ending after the
  // function call's done item.
  cut.EnqueueBody(s.substr(0, s.find("event: response.completed") == std::string::npos
                                  ? s.rfind("data:")
                                  : s.find("event: response.completed")),
                  "text/event-stream");
  StreamAssembler a;
  Status st = NewOpenAIProvider("k", cut.URL() + "/v1")
                  ->StreamMessage(Context::Background(), req, a.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr(kStreamIncomplete));
}

TEST(VertexHostTest, LocationsAsGooglesClientDialsThem) {
  // "global" gets the bare host, the multi-region "us" and "eu" get a ".rep." subdomain, and a
  // region such as us-central1 becomes a host prefix.
  EXPECT_EQ(VertexHost("global"), "https://aiplatform.googleapis.com");
  EXPECT_EQ(VertexHost("us"), "https://aiplatform.us.rep.googleapis.com");
  EXPECT_EQ(VertexHost("eu"), "https://aiplatform.eu.rep.googleapis.com");
  EXPECT_EQ(VertexHost("us-central1"), "https://us-central1-aiplatform.googleapis.com");
}

}  // namespace
}  // namespace nimbo::provider
