// Golden requests: what each client sends for one conversation with a
// system prompt, a tool, a tool call and its result, held to the form each
// service documents for its endpoint (method, path, the headers it needs,
// and the body's keys with their JSON types). A request of another form is
// one the real service refuses, on every call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/anthropic.h"
#include "internal/provider/bedrock.h"
#include "internal/provider/copilot.h"
#include "internal/provider/google.h"
#include "internal/provider/google_vertex.h"
#include "internal/provider/openai.h"
#include "internal/provider/openai_compatible.h"

namespace nimbo::provider {
namespace {

using nimbo::testing::ScopedEnv;
using nimbo::testing::ScriptedServer;

// One conversation using every construct the request encoders translate: a system prompt, plain
// user text, an assistant turn mixing text with a tool call, a user turn carrying that call's
// result under the same id, and one tool whose schema the call satisfies.
MessageRequest Conversation(std::string model) {
  // Temperature 0.5 is a non-integer number, so its shape line reads "number", while the token
  // limit reads "integer".
  MessageRequest r{
      .Model = std::move(model), .MaxTokens = 4096, .Temperature = 0.5, .System = "Be terse."};
  r.Messages = {
      Message{.Role = Role::kUser, .Content = std::string("What is in a.txt?")},
      Message{
          .Role = Role::kAssistant,
          .Content = std::vector<ContentBlock>{{.Type = BlockType::kText, .Text = "Reading it."},
                                               {.Type = BlockType::kToolUse,
                                                .ID = "toolu_01",
                                                .Name = "read",
                                                .Input = Json{{"path", "a.txt"}}}}},
      Message{.Role = Role::kUser,
              .Content = std::vector<ContentBlock>{{.Type = BlockType::kToolResult,
                                                    .ToolUseID = "toolu_01",
                                                    .Content = "hello"}}},
  };
  // The schema sits under a free key in every form, so its inner keys never show up in the
  // expected shapes.
  r.Tools = {Tool{.Name = "read",
                  .Description = "Read a file",
                  .InputSchema = Json::parse(R"({"type":"object","properties":{"path":)"
                                             R"({"type":"string"}},"required":["path"]})")}};
  return r;
}

// Integers are told apart from other numbers, so a token limit sent as 4096.0 would change its
// line from integer to number; any non-integer number falls through to "number".
std::string Kind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_null()) return "null";
  return v.is_number_integer() ? "integer" : "number";
}

// Objects whose content is the caller's (schemas, arguments): their kind
// counts, not their keys.
bool Free(std::string_view key) {
  // Matched on the key alone at any depth, so a member named input or args anywhere in a body is
  // reduced to its kind.
  return key == "input_schema" || key == "parameters" || key == "input" || key == "args";
}

// One "path kind" line per value: keys joined with ".", array elements as
// "[]", the kinds of all elements of a place merged.
void Shape(const Json& v, const std::string& path, std::set<std::string>& out) {
  // The root has no path and gets no line; every other value records its own kind before its
  // children are walked.
  if (!path.empty()) out.insert(path + " " + Kind(v));
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      // Top-level keys stay bare and nested ones are dotted: {"a":{"b":1}} gives "a object" and
      // "a.b integer".
      const std::string at = path.empty() ? key : path + "." + key;
      // A free member gets only its own line and is not walked, so keys chosen by the caller never
      // enter the shape.
      if (Free(key)) {
        out.insert(at + " " + Kind(member));
      } else {
        Shape(member, at, out);
      }
    }
  } else if (v.is_array()) {
    // All elements share one "[]" path and the set merges them, so messages[].content gets both a
    // string line and an array line when the messages differ.
    for (const Json& e : v) Shape(e, path + "[]", out);
  }
}

// Turns an expected-shape literal into the same kind of set, one trimmed non-empty line each, so
// indentation, blank lines and repeats in the literals do not matter.
std::set<std::string> Lines(std::string_view text) {
  std::set<std::string> out;
  for (const std::string& l : platform::Split(text, "\n")) {
    std::string_view t = platform::TrimSpace(l);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

// The Messages form, shared by Anthropic and Bedrock.
const std::string kAnthropicMessages = R"(
  max_tokens integer
  messages array
  messages[] object
  messages[].content array
  messages[].content string
  messages[].content[] object
  messages[].content[].content string
  messages[].content[].id string
  messages[].content[].input object
  messages[].content[].name string
  messages[].content[].text string
  messages[].content[].tool_use_id string
  messages[].content[].type string
  messages[].role string
  system string
  temperature number
  tools array
  tools[] object
  tools[].description string
  tools[].input_schema object
  tools[].name string
)";

// Chat completions: the system prompt as the first message, the call in
// "tool_calls" with its arguments as text, the result as a "tool" message.
const std::string kChatMessages = R"(
  messages array
  messages[] object
  messages[].content string
  messages[].role string
  messages[].tool_call_id string
  messages[].tool_calls array
  messages[].tool_calls[] object
  messages[].tool_calls[].function object
  messages[].tool_calls[].function.arguments string
  messages[].tool_calls[].function.name string
  messages[].tool_calls[].id string
  messages[].tool_calls[].type string
  model string
  temperature number
  tools array
  tools[] object
  tools[].function object
  tools[].function.description string
  tools[].function.name string
  tools[].function.parameters object
  tools[].type string
)";

// generateContent, shared by Gemini and Vertex AI.
const std::string kGeminiContents = R"(
  contents array
  contents[] object
  contents[].parts array
  contents[].parts[] object
  contents[].parts[].functionCall object
  contents[].parts[].functionCall.args object
  contents[].parts[].functionCall.name string
  contents[].parts[].functionResponse object
  contents[].parts[].functionResponse.name string
  contents[].parts[].functionResponse.response object
  contents[].parts[].functionResponse.response.content string
  contents[].parts[].text string
  contents[].role string
  generationConfig object
  generationConfig.maxOutputTokens integer
  generationConfig.temperature number
  systemInstruction object
  systemInstruction.parts array
  systemInstruction.parts[] object
  systemInstruction.parts[].text string
  tools array
  tools[] object
  tools[].functionDeclarations array
  tools[].functionDeclarations[] object
  tools[].functionDeclarations[].description string
  tools[].functionDeclarations[].name string
  tools[].functionDeclarations[].parameters object
)";

// Every case sends the same conversation to one scripted server that gives every request the same
// refusal, so only the recorded request is judged.
TEST(GoldenRequestTest, EveryClientSendsItsServicesDocumentedForm) {
  // Credentials, project and token are pinned, and the session token and region cleared, so what
  // each client sends does not depend on the machine running the test.
  ScopedEnv access("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  ScopedEnv session("AWS_SESSION_TOKEN", nullptr);
  ScopedEnv project("GOOGLE_CLOUD_PROJECT", "proj-1");
  ScopedEnv region("GOOGLE_CLOUD_REGION", nullptr);
  ScopedEnv token("GOOGLE_ACCESS_TOKEN", "ya29.token");
  ScriptedServer srv;
  // The single queued reply is replayed for every request, so all cases can share one server.
  srv.SetRepeatLast(true);
  // A 400 makes every call fail, which each case expects; the reply's content plays no part in the
  // checks.
  srv.EnqueueBody(R"({"error":{"message":"played"}})", "application/json", 400);

  struct Case {
    std::string name;
    std::function<std::unique_ptr<Provider>()> make;
    std::string model;
    // Picks StreamMessage instead of CreateMessage for the call.
    bool stream;
    std::string target;  // path and query
    // Header values; a value ending in "*" is a prefix.
    std::map<std::string, std::string> headers;
    std::string shape;
    // Changes to the conversation, and checks of values beyond the shape.
    std::function<void(MessageRequest&)> edit = nullptr;
    std::function<void(const Json&)> check = nullptr;
  };
  // The reply that asked for the call came with its reasoning, which the
  // reasoning models want back on the second request of the tool turn.
  const Json details = Json::parse(
      R"([{"type":"reasoning.text","text":"Need the file.","format":"google-gemini-v1","index":0},)"
      R"({"type":"reasoning.encrypted","data":"CiQB4/sig==","id":"toolu_01",)"
      R"("format":"google-gemini-v1","index":1}])");
  // Puts both the plain reasoning text and the detail array on the assistant turn holding the
  // call, so each case shows which of the two its service receives.
  auto withReasoning = [&](MessageRequest& r) {
    r.Messages[1].Reasoning = {.Text = "Need the file.", .Details = details};
  };
  // The assistant message of the call.
  auto callMessage = [](const Json& body) -> Json {
    // The first message that carries tool_calls; a null Json when there is none.
    for (const Json& m : body["messages"]) {
      if (m.contains("tool_calls")) return m;
    }
    return Json();
  };
  // Every factory below captures this address, so all clients send to the scripted server.
  const std::string url = srv.URL();
  const std::vector<Case> cases = {
      {"anthropic",
       [&] { return NewAnthropicProvider("sk-ant", url + "/v1"); },
       "claude-sonnet-4-5",
       true,
       "/v1/messages",
       {{"Content-Type", "application/json"},
        {"x-api-key", "sk-ant"},
        {"anthropic-version", "2023-06-01"},
        {"Accept", "text/event-stream"}},
       kAnthropicMessages + "model string\nstream boolean"},
      {"bedrock",
       [&] { return NewBedrockProvider("eu-west-1", {.base_url = url}); },
       "eu.anthropic.claude-3-5-sonnet-20241022-v2:0",
       true,
       "/model/eu.anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke-with-response-stream",
       {{"Content-Type", "application/json"},
        {"Accept", "application/vnd.amazon.eventstream"},
        {"Authorization", "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/*"},
        {"X-Amz-Date", "*"},
        {"X-Amz-Content-Sha256", "*"}},
       kAnthropicMessages + "anthropic_version string"},
      {"openai",
       [&] { return NewOpenAIProvider("sk-oai", url + "/v1"); },
       "gpt-4o",
       true,
       "/v1/chat/completions",
       {{"Authorization", "Bearer sk-oai"},
        {"Content-Type", "application/json"},
        {"Accept", "text/event-stream"}},
       kChatMessages + "max_tokens integer\nstream boolean\nstream_options object\n"
                       "stream_options.include_usage boolean"},
      {"openai, a reasoning model",
       [&] { return NewOpenAIProvider("sk-oai", url + "/v1"); },
       "gpt-5.1",
       false,
       "/v1/chat/completions",
       {{"Authorization", "Bearer sk-oai"}, {"Accept", "application/json"}},
       platform::ReplaceAll(kChatMessages, "temperature number", "") +
           "max_completion_tokens integer"},
      {"a compatible service (deepseek)",
       [&] { return NewOpenAICompatibleProvider("deepseek", "sk-ds", url + "/v1"); },
       "deepseek-chat",
       false,
       "/v1/chat/completions",
       {{"Authorization", "Bearer sk-ds"}, {"Accept", "application/json"}},
       kChatMessages + "max_tokens integer"},
      {"a service that refuses stream_options (cohere)",
       [&] {
         // A generic client at the test server takes on the stream-usage setting of the Cohere
         // client; the expected shape for this case has no stream_options.
         auto p = NewOpenAICompatibleProvider("cohere", "co-key", url + "/compatibility/v1");
         p->SetStreamUsage(NewCohereProvider("")->generic().StreamUsage());
         return p;
       },
       "command-r-plus",
       true,
       "/compatibility/v1/chat/completions",
       {{"Authorization", "Bearer co-key"}, {"Accept", "text/event-stream"}},
       kChatMessages + "max_tokens integer\nstream boolean"},
      {"copilot",
       [&] { return std::make_unique<CopilotProvider>("gho_t", CopilotOptions{.base_url = url}); },
       "claude-sonnet-4.5",
       true,
       "/chat/completions",
       {{"Authorization", "Bearer gho_t"},
        {"Content-Type", "application/json"},
        {"Editor-Version", "vscode/*"},
        {"Copilot-Integration-Id", "vscode-chat"},
        {"Openai-Intent", "conversation-edits"}},
       kChatMessages + "max_tokens integer\nn integer\nstream boolean"},
      {"copilot, a model that wants max_completion_tokens",
       [&] { return std::make_unique<CopilotProvider>("gho_t", CopilotOptions{.base_url = url}); },
       "gpt-5",
       true,
       "/chat/completions",
       {{"Authorization", "Bearer gho_t"}, {"Openai-Intent", "conversation-edits"}},
       platform::ReplaceAll(kChatMessages, "temperature number", "") +
           "max_completion_tokens integer\nn integer\nstream boolean"},
      {"deepseek's reasoner on a tool turn",
       [&] { return NewDeepSeekProvider("sk-ds", url + "/v1"); },
       "deepseek-reasoner",
       true,
       "/v1/chat/completions",
       {{"Authorization", "Bearer sk-ds"}, {"Accept", "text/event-stream"}},
       kChatMessages + "max_tokens integer\nstream boolean\nstream_options object\n"
                       "stream_options.include_usage boolean\nmessages[].reasoning_content string",
       withReasoning,
       [&](const Json& body) {
         // The reasoner gets only the plain text, as reasoning_content on the call message.
         EXPECT_EQ(callMessage(body).value("reasoning_content", ""), "Need the file.");
         EXPECT_FALSE(callMessage(body).contains("reasoning_details"));
       }},
      {"openrouter's gemini 3 on a tool turn",
       [&] { return NewOpenRouterProvider("sk-or", url + "/api/v1"); },
       "google/gemini-3-pro-preview",
       true,
       "/api/v1/chat/completions",
       {{"Authorization", "Bearer sk-or"}, {"Accept", "text/event-stream"}},
       kChatMessages + "max_tokens integer\nstream boolean\nstream_options object\n"
                       "stream_options.include_usage boolean\n"
                       "messages[].reasoning_details array\nmessages[].reasoning_details[] object\n"
                       "messages[].reasoning_details[].data string\n"
                       "messages[].reasoning_details[].format string\n"
                       "messages[].reasoning_details[].id string\n"
                       "messages[].reasoning_details[].index integer\n"
                       "messages[].reasoning_details[].text string\n"
                       "messages[].reasoning_details[].type string",
       withReasoning,
       [&](const Json& body) {
         // This route gets the detail array back exactly as given, with no plain-text field.
         EXPECT_EQ(callMessage(body)["reasoning_details"], details);
         EXPECT_FALSE(callMessage(body).contains("reasoning_content"));
       }},
      {"a service that takes reasoning back, but not from another (openai)",
       [&] { return NewOpenAIProvider("sk-oai", url + "/v1"); },
       "gpt-4o",
       false,
       "/v1/chat/completions",
       {{"Authorization", "Bearer sk-oai"}},
       kChatMessages + "max_tokens integer",
       withReasoning},
      {"perplexity, which takes no tools",
       [&] { return NewPerplexityProvider("pplx", url); },
       "sonar",
       true,
       "/chat/completions",
       {{"Authorization", "Bearer pplx"}, {"Accept", "text/event-stream"}},
       R"(
         max_tokens integer
         messages array
         messages[] object
         messages[].content string
         messages[].role string
         model string
         stream boolean
         temperature number
       )",
       nullptr,
       [](const Json& body) {
         // The call and its result are told in the text of their messages.
         std::vector<std::string> roles;
         // With no tools sent, the call and its result become ordinary assistant and user messages
         // after the system message, and their text must still carry the file name and the result.
         for (const Json& m : body["messages"]) roles.push_back(m["role"]);
         EXPECT_THAT(roles, ::testing::ElementsAre("system", "user", "assistant", "user"));
         EXPECT_THAT(body["messages"][2]["content"].get<std::string>(),
                     ::testing::HasSubstr("a.txt"));
         EXPECT_THAT(body["messages"][3]["content"].get<std::string>(),
                     ::testing::HasSubstr("hello"));
       }},
      {"google",
       [&] { return NewGoogleProvider("AIza-k", url + "/v1beta"); },
       "gemini-2.5-flash",
       false,
       "/v1beta/models/gemini-2.5-flash:generateContent",
       {{"Content-Type", "application/json"}, {"x-goog-api-key", "AIza-k"}},
       kGeminiContents},
      {"google-vertex",
       [&] { return NewGoogleVertexProvider("", {.vertex_base_url = url}); },
       "gemini-2.5-flash",
       true,
       "/v1/projects/proj-1/locations/us-central1/publishers/google/models/"
       "gemini-2.5-flash:streamGenerateContent?alt=sse",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer ya29.token"}},
       kGeminiContents},
  };
  for (const Case& c : cases) {
    // Names the case in every failure within this iteration, including those raised inside check.
    SCOPED_TRACE(c.name);
    auto p = c.make();
    // Comparing the count before and after proves the call sent exactly one request, so back() is
    // this case's.
    const size_t before = srv.RequestCount();
    MessageRequest req = Conversation(c.model);
    // Each case edits its own fresh copy of the conversation, so reasoning added for one case
    // never reaches the next.
    if (c.edit) c.edit(req);
    if (c.stream) {
      // The call must fail because the server answers 400; no chunk ever reaches the callback.
      EXPECT_FALSE(p->StreamMessage(Context(), req, [](const StreamChunk&) { return Ok(); }));
    } else {
      EXPECT_FALSE(p->CreateMessage(Context(), req));
    }
    ASSERT_EQ(srv.RequestCount(), before + 1);
    const testing::RecordedRequest r = srv.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    for (const auto& [name, want] : c.headers) {
      const std::string got = r.Header(name);
      if (want.ends_with('*')) {
        EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1)) && got.size() >= want.size())
            << name << ": " << got;
      } else {
        EXPECT_EQ(got, want) << name;
      }
    }
    // The body must parse as JSON before its shape can be compared; the raw body is printed when
    // it does not.
    auto body = platform::ParseJSON(r.body);
    ASSERT_TRUE(body) << r.body;
    std::set<std::string> shape;
    Shape(*body, "", shape);
    // Set equality: an extra key fails as surely as a missing one, and each kind must match as
    // well.
    EXPECT_EQ(shape, Lines(c.shape)) << r.body;
    if (c.check) c.check(*body);
  }
}

// A refused reply's word on when to ask again stays with the failure, from
// every service and on both paths, for the retry rule to read.
TEST(RetryAdviceTest, EveryServicesFailureKeepsItsRetryAfter) {
  // The same pinned environment as the golden test, so every client can build and sign its
  // request.
  ScopedEnv key("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  ScopedEnv session("AWS_SESSION_TOKEN", nullptr);
  ScopedEnv project("GOOGLE_CLOUD_PROJECT", "proj-1");
  ScopedEnv region("GOOGLE_CLOUD_REGION", nullptr);
  ScopedEnv token("GOOGLE_ACCESS_TOKEN", "ya29.token");
  ScriptedServer srv;
  srv.SetRepeatLast(true);
  // A 429 that carries both retry headers, replayed for every request of every case.
  srv.Enqueue({.status = 429,
               .headers = {{"Content-Type", "application/json"},
                           {"Retry-After", "3"},
                           {"retry-after-ms", "2750"}},
               .body_chunks = {R"({"error":{"message":"slow down","type":"rate_limit_error"}})"}});
  const std::string url = srv.URL();
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Provider>()> make;
    std::string model;
  };
  const std::vector<Case> cases = {
      {"anthropic", [&] { return NewAnthropicProvider("sk-ant", url + "/v1"); },
       "claude-sonnet-4-5"},
      {"bedrock", [&] { return NewBedrockProvider("eu-west-1", {.base_url = url}); },
       "eu.anthropic.claude-3-5-sonnet-20241022-v2:0"},
      {"openai chat", [&] { return NewOpenAIProvider("sk-oai", url + "/v1"); }, "gpt-4o"},
      {"openai responses", [&] { return NewOpenAIProvider("sk-oai", url + "/v1"); },
       "gpt-5.1-codex"},
      {"deepseek", [&] { return NewOpenAICompatibleProvider("deepseek", "sk-ds", url + "/v1"); },
       "deepseek-chat"},
      {"copilot",
       [&] { return std::make_unique<CopilotProvider>("gho_t", CopilotOptions{.base_url = url}); },
       "gpt-4o"},
      {"google", [&] { return NewGoogleProvider("AIza-k", url + "/v1beta"); }, "gemini-2.5-flash"},
      {"google-vertex", [&] { return NewGoogleVertexProvider("", {.vertex_base_url = url}); },
       "gemini-2.5-flash"},
  };
  // Both headers, named as the server sent them, must reach the error's retry advice with their
  // values unchanged.
  const Error::RetryHeaders want = {{"Retry-After", "3"}, {"retry-after-ms", "2750"}};
  for (const Case& c : cases) {
    // Each client is run on both paths, each time with a fresh provider and a fresh conversation.
    for (bool stream : {false, true}) {
      SCOPED_TRACE(c.name + (stream ? " streamed" : " whole"));
      auto p = c.make();
      MessageRequest req = Conversation(c.model);
      std::optional<Error> failure;
      if (stream) {
        Status st = p->StreamMessage(Context(), req, [](const StreamChunk&) { return Ok(); });
        // Only a failed status records an error; a success leaves failure empty and the assertion
        // below stops the case.
        if (!st) failure = st.error();
      } else if (auto r = p->CreateMessage(Context(), req); !r) {
        failure = r.error();
      }
      ASSERT_TRUE(failure);
      const Error::RetryHeaders* got = failure->RetryAdvice();
      // What() is printed when the failure carries no retry advice, to show which error came back
      // instead.
      ASSERT_NE(got, nullptr) << failure->What();
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace nimbo::provider
