/*
 * Tests the chat-completions clients against a scripted local server that replays enqueued replies
 * in order and records every request it receives. Each test enqueues replies, calls CreateMessage
 * or StreamMessage, then checks the returned value, the recorded request, or the Recorder's
 * one-line summary of each stream chunk. Generic() reaches the generic client behind either a bare
 * generic provider or a named wrapper, so every service's address, key, usage flag and models can
 * be read the same way. CleanEnv clears the variables that the GitLab and Cloudflare constructors
 * read, and cases set their own values on top of it with ScopedEnv. The CreateProvider tests check
 * which names get a named type, which get the generic client, and that names with their own client
 * never get it.
 */
#include "internal/provider/openai_compatible.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"
#include "internal/provider/anthropic.h"
#include "internal/provider/chat_test_support.h"

namespace nimbo::provider {
namespace {

using namespace chattest;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The variables the GitLab and Cloudflare constructors read, cleared so the
// developer's own environment cannot leak into the tests.
struct CleanEnv {
  // Each member lasts as long as the CleanEnv, so declaring one at the top of a test covers every
  // constructor call in that test.
  ScopedEnv a{"GITLAB_API_URL", nullptr};
  ScopedEnv b{"GITLAB_TOKEN", nullptr};
  ScopedEnv c{"GITLAB_API_TOKEN", nullptr};
  ScopedEnv d{"CLOUDFLARE_ACCOUNT_ID", nullptr};
  ScopedEnv e{"CLOUDFLARE_API_TOKEN", nullptr};
};

// The generic client behind a provider the factory or a constructor built.
const OpenAICompatibleProvider* Generic(const Provider& p) {
  // A named service yields its wrapped client. Otherwise the provider itself is returned if it is
  // a bare generic client, and nullptr for any other type, such as the OpenAI or Anthropic
  // clients.
  if (auto* s = dynamic_cast<const CompatibleServiceProvider*>(&p)) return &s->generic();
  return dynamic_cast<const OpenAICompatibleProvider*>(&p);
}

class CompatibleTest : public ::testing::Test {
 protected:
  // Declared before p_ because members are built in declaration order and p_'s initializer already
  // needs srv_.URL().
  ScriptedServer srv_;
  // A bare generic client named "groq" under "/openai/v1", so paths like
  // "/openai/v1/chat/completions" and the name in error texts can be checked.
  OpenAICompatibleProvider p_{"groq", "gsk-test", srv_.URL() + "/openai/v1"};
};

TEST_F(CompatibleTest, GenericClient) {
  // Built by the factory with an empty base URL, so it falls back to the OpenAI address and keeps
  // the key exactly as given.
  auto g = NewOpenAICompatibleProvider("sambanova", "k", "");
  EXPECT_EQ(g->Name(), "sambanova");
  EXPECT_TRUE(g->Models().empty());
  EXPECT_EQ(g->client().BaseURL(), "https://api.openai.com/v1");
  EXPECT_EQ(g->client().APIKey(), "k");
}

TEST_F(CompatibleTest, FailureTextsCarryTheName) {
  // The JSON error.message "slow down" ends the text, after the name prefix, the status code and
  // the status line.
  srv_.EnqueueBody(R"({"error":{"message":"slow down"}})", "application/json", 429);
  auto r = p_.CreateMessage(Context(), SimpleRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "groq API error: error, status code: 429, status: 429 Too Many Requests, message: "
            "slow down");

  // A plain-text 401 body still produces an error with the stream prefix; only the start is
  // checked because the rest depends on the body.
  srv_.EnqueueBody("no", "text/plain", 401);
  Recorder rec;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              ::testing::StartsWith("groq stream error: error, status code: 401"));

  // The first chunk parses, then "{oops" is not valid JSON. The resulting error carries no service
  // name, unlike the two failures above.
  srv_.Enqueue(StreamReply(TextChunk("a") + "data: {oops\n\n"));
  st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("stream receive error: "));
}

TEST_F(CompatibleTest, OneShotStopReasonsPassThrough) {
  struct Case {
    std::string finish;
    std::string want;
  };
  // The same one-call body is sent with each finish reason: "stop" maps to "end_turn", "length" to
  // "max_tokens", and "tool_calls" is left as it is. The "{}" arguments parse to an empty object.
  for (const Case& c : std::vector<Case>{
           {"stop", "end_turn"}, {"tool_calls", "tool_calls"}, {"length", "max_tokens"}}) {
    srv_.EnqueueBody(
        R"({"id":"r","choices":[{"message":{"tool_calls":[{"id":"call_1","type":"function",)"
        R"("function":{"name":"ls","arguments":"{}"}}]},"finish_reason":")" +
        c.finish + R"("}]})");
    auto r = p_.CreateMessage(Context(), SimpleRequest("llama-3.3-70b-versatile"));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->StopReason.Text(), c.want);
    ASSERT_EQ(r->Content.size(), 1u);
    EXPECT_EQ(r->Content[0].Input, Json::object());
  }
  // Requests are built as the OpenAI client builds them, reasoning rule too.
  MessageRequest req = SimpleRequest("gpt-5-mini");
  // With MaxTokens 100 the body expected below carries max_completion_tokens 100 and no
  // temperature at all, with its keys in sorted order.
  req.MaxTokens = 100;
  req.Temperature = 0.7;
  // An empty object is still accepted as a reply; only the request it answered is inspected.
  srv_.EnqueueBody("{}");
  ASSERT_TRUE(p_.CreateMessage(Context(), req));
  EXPECT_EQ(srv_.Requests().back().body,
            R"({"max_completion_tokens":100,"messages":[{"content":"hi","role":"user"}],)"
            R"("model":"gpt-5-mini"})");
  EXPECT_EQ(srv_.Requests().back().path, "/openai/v1/chat/completions");
  EXPECT_EQ(srv_.Requests().back().Header("Authorization"), "Bearer gsk-test");
}

TEST_F(CompatibleTest, StreamedCallsInStreamOrder) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  // In the first case three fragments join into {"path":"x"}, and call_a is handed on when
  // call_b's identifier appears. call_b only reaches the callback at the end of the stream, after
  // the text block has closed. In the fourth case the stray fragment (no id, no name, no open
  // call) is dropped, "[1]" gives {}, nameless call_b is dropped, and call_c has no arguments, so
  // it gets {}. The last two cases show that neither a "stop" finish reason nor a missing [DONE]
  // cuts the summary short.
  const std::vector<Case> cases = {
      {"a call is handed on when the next begins",
       ToolChunk(
           R"([{"index":0,"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"pa"}}])") +
           ToolChunk(R"([{"index":0,"function":{"arguments":"th\":"}}])") +
           ToolChunk(R"([{"index":0,"function":{"arguments":"\"x\"}"}}])") +
           ToolChunk(R"([{"index":1,"id":"call_b","type":"function","function":{"name":"ls"}}])") +
           TextChunk("after") + kDone,
       {R"(start tool_use call_a read {"path":"x"})", "start text", "delta after", "stop",
        "start tool_use call_b ls {}", "message_stop"}},
      {"text, then one call",
       TextChunk("Let") + TextChunk(" me") +
           ToolChunk(R"([{"id":"call_a","function":{"name":"ls","arguments":"{\"d\":1}"}}])",
                     "tool_calls") +
           kDone,
       {"start text", "delta Let", "delta  me", "stop", R"(start tool_use call_a ls {"d":1})",
        "message_stop"}},
      {"an id repeated on every fragment is one call",
       ToolChunk(R"([{"id":"call_a","function":{"name":"grep","arguments":"{\"p\":"}}])") +
           ToolChunk(R"([{"id":"call_a","function":{"arguments":"\"x\"}"}}])") +
           ToolChunk(R"([{"id":"call_a","function":{"arguments":""}}])") + kDone,
       {R"(start tool_use call_a grep {"p":"x"})", "message_stop"}},
      {"arguments that are not an object give an empty input; a nameless call is dropped",
       ToolChunk(
           R"([{"function":{"arguments":"stray"}},{"id":"call_a","function":{"name":"ls","arguments":"[1]"}}])") +
           ToolChunk(R"([{"id":"call_b","function":{"arguments":"{}"}}])") +
           ToolChunk(R"([{"id":"call_c","function":{"name":"read"}}])") + kDone,
       {"start tool_use call_a ls {}", "start tool_use call_c read {}", "message_stop"}},
      {"a finish reason does not end the reading",
       TextChunk("one", "stop") + TextChunk(" two") + kDone,
       {"start text", "delta one", "delta  two", "stop", "message_stop"}},
      {"no [DONE] after a finish reason",
       TextChunk("x", "stop"),
       {"start text", "delta x", "stop", "message_stop"}},
  };
  for (const auto& c : cases) {
    // One scripted reply is queued per case and consumed in order; each case uses a fresh
    // Recorder.
    srv_.Enqueue(StreamReply(c.body));
    Recorder rec;
    auto st = p_.StreamMessage(Context(), SimpleRequest(), rec.Callback());
    ASSERT_TRUE(st) << c.name << ": " << st.error().What();
    EXPECT_EQ(rec.Summary(), c.want) << c.name;
    // Every chunk carries Index 0, including those of a second tool call.
    for (const auto& ch : rec.chunks) EXPECT_EQ(ch.Index, 0) << c.name;
  }
}

// Here call_b begins with a new identifier and so hands on call_a; call_b has no arguments and
// ends up with an empty input.
TEST_F(CompatibleTest, StreamedReplyAsTheEngineRebuildsIt) {
  srv_.Enqueue(StreamReply(
      TextChunk("Hi") +
      ToolChunk(R"([{"id":"call_a","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}])") +
      ToolChunk(R"([{"id":"call_b","function":{"name":"ls"}}])") + kDone));
  Recorder rec;
  ASSERT_TRUE(p_.StreamMessage(Context(), SimpleRequest(), rec.Callback()));
  const MessageResponse& reply = rec.assembler.Response();
  ASSERT_EQ(reply.Content.size(), 3u);
  EXPECT_EQ(reply.Content[0].Text, "Hi");
  EXPECT_EQ(reply.Content[1].Input, (Json{{"path", "a"}}));
  EXPECT_EQ(reply.Content[2].Input, Json::object());
  // No finish reason is passed to any chunk helper in this stream, yet the assembled reply ends as
  // kToolUse.
  EXPECT_EQ(reply.StopReason, StopReason::kToolUse);
}

// A reasoning model's tool turn: the first reply streams its reasoning and
// a call, the second request carries the call back with that reasoning in
// the member its service requires, and in no member it does not take.
TEST(CompatibleReasoningTest, AToolTurnSendsTheStreamedReasoningBack) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Provider>(std::string url)> make;
    std::string model;
    std::vector<std::string> deltas;  // the "delta" objects before the call
    std::string wantText;             // the kept reasoning text
    Json wantDetails;                 // the kept blocks
    std::string sentKey;              // the member the call message carries
    Json sent;
  };
  // The two detail arrays arrive in separate deltas. They are kept by appending, so "both" has
  // three entries even though the first entry of each array has index 0.
  const Json enc1 = Json::parse(R"([{"type":"reasoning.text","text":"Look ","index":0}])");
  const Json enc2 = Json::parse(
      R"([{"type":"reasoning.text","text":"first.","index":0},)"
      R"({"type":"reasoning.encrypted","data":"CiQB==","id":"tool_read_1","index":1}])");
  Json both = enc1;
  for (const Json& e : enc2) both.push_back(e);
  // For deepseek the text fragments "Look " and "first." join into "Look first.", with no details,
  // and go back as a reasoning_content string. For openrouter the same text is kept, and the
  // three-entry details array goes back under reasoning_details.
  const std::vector<Case> cases = {
      {"deepseek",
       [](std::string url) { return NewDeepSeekProvider("sk", url + "/v1"); },
       "deepseek-reasoner",
       {R"({"role":"assistant","content":null,"reasoning_content":"Look "})",
        R"({"content":null,"reasoning_content":"first."})"},
       "Look first.",
       Json(),
       "reasoning_content",
       "Look first."},
      {"openrouter",
       [](std::string url) { return NewOpenRouterProvider("sk", url + "/api/v1"); },
       "google/gemini-3-pro-preview",
       {R"({"role":"assistant","reasoning":"Look ","reasoning_details":)" + enc1.dump() + "}",
        R"({"reasoning":"first.","reasoning_details":)" + enc2.dump() + "}"},
       "Look first.",
       both,
       "reasoning_details",
       both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    std::string body;
    for (const std::string& d : c.deltas) {
      // Each delta becomes one streamed event, ahead of a tool-call chunk with finish reason
      // "tool_calls" and the [DONE] marker.
      body += Data(R"({"choices":[{"index":0,"delta":)" + d + "}]}");
    }
    body += ToolChunk(R"([{"index":0,"id":"tool_read_1","type":"function",)"
                      R"("function":{"name":"read","arguments":"{\"path\":\"a\"}"}}])",
                      "tool_calls") +
            kDone;
    srv.Enqueue(StreamReply(body));
    // The reply to the follow-up request that carries the tool result.
    srv.Enqueue(StreamReply(TextChunk("It says hi.", "stop") + kDone));
    auto p = c.make(srv.URL());

    MessageRequest req = SimpleRequest(c.model);
    std::vector<std::string> shown;
    // on_reasoning gets each reasoning fragment as it arrives; the ElementsAre check below shows
    // they arrive unjoined.
    StreamAssembler a({.on_reasoning = [&](std::string_view t) { shown.emplace_back(t); }});
    ASSERT_TRUE(p->StreamMessage(Context(), req, a.Callback()));
    const MessageResponse reply = a.TakeResponse();
    EXPECT_THAT(shown, ElementsAre("Look ", "first."));
    EXPECT_EQ(reply.Reasoning.Text, c.wantText);
    EXPECT_EQ(reply.Reasoning.Details, c.wantDetails);
    ASSERT_EQ(reply.StopReason, StopReason::kToolUse);

    // History for the second request: the assistant turn with the reply's content and reasoning,
    // then a tool_result whose ToolUseID matches the streamed call.
    req.Messages.push_back(
        Message{.Role = Role::kAssistant, .Content = reply.Content, .Reasoning = reply.Reasoning});
    req.Messages.push_back(Message{
        .Role = Role::kUser,
        .Content = std::vector<ContentBlock>{
            {.Type = BlockType::kToolResult, .ToolUseID = "tool_read_1", .Content = "hi"}}});
    ASSERT_TRUE(p->StreamMessage(Context(), req, [](const StreamChunk&) { return Ok(); }));
    ASSERT_EQ(srv.RequestCount(), 2u);
    auto sent = platform::ParseJSON(srv.Requests()[1].body);
    ASSERT_TRUE(sent);
    // messages[0] is the user's "hi"; messages[1] is the assistant turn that carries the call.
    const Json& call = (*sent)["messages"][1];
    ASSERT_TRUE(call.contains("tool_calls")) << call.dump();
    EXPECT_EQ(call[c.sentKey], c.sent);
    // Each contains() gives a bool, and their sum counts how many of the two reasoning members
    // were sent; it must be exactly one.
    EXPECT_EQ(call.contains("reasoning_content") + call.contains("reasoning_details"), 1)
        << call.dump();
    // The first request had no earlier reply to carry reasoning for.
    EXPECT_EQ(srv.Requests()[0].body.find("reasoning"), std::string::npos);
  }
}

// A whole reply keeps its reasoning the same way.
TEST(CompatibleReasoningTest, AWholeReplyKeepsItsReasoning) {
  ScriptedServer srv;
  // Unlike the streamed deepseek case, this reply includes reasoning_details as well, so both Text
  // and Details are kept from the one message.
  srv.EnqueueBody(
      R"({"id":"r1","model":"deepseek-reasoner","choices":[{"index":0,"message":{)"
      R"("role":"assistant","content":"","reasoning_content":"Because.","reasoning_details":)"
      R"([{"type":"reasoning.text","text":"Because."}],"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"ls","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
      "application/json");
  auto p = NewDeepSeekProvider("sk", srv.URL() + "/v1");
  auto r = p->CreateMessage(Context(), SimpleRequest("deepseek-reasoner"));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Reasoning.Text, "Because.");
  EXPECT_EQ(r->Reasoning.Details, Json::parse(R"([{"type":"reasoning.text","text":"Because."}])"));
}

TEST_F(CompatibleTest, CallbackErrorIsReturnedUnchanged) {
  srv_.Enqueue(StreamReply(TextChunk("a") + TextChunk("b") + kDone));
  int deltas = 0;
  auto st = p_.StreamMessage(Context(), SimpleRequest(), [&](const StreamChunk& c) -> Status {
    // The callback fails on the first block delta. deltas stays at 1, which shows the second delta
    // is never delivered.
    if (c.Type == ChunkType::kBlockDelta && ++deltas == 1) return Fail("listener gone");
    return Ok();
  });
  ASSERT_FALSE(st);
  // The callback's error comes back as it was given, with no service prefix added.
  EXPECT_EQ(st.error().What(), "listener gone");
  EXPECT_EQ(deltas, 1);
}

TEST(CompatibleServicesTest, AddressKeyAndModels) {
  CleanEnv env;
  struct Case {
    std::function<std::unique_ptr<Provider>(std::string, std::string)> make;
    std::string name;
    std::string base_url;
    size_t models;
    std::string first_model;
    // Whether a stream asks for the usage chunk ("stream_options"), which
    // some services refuse.
    bool asks_usage = true;
  };
  // Cohere, Mistral and Perplexity are the cases with asks_usage set to false. Every other case
  // keeps the default of true.
  const std::vector<Case> cases = {
      {[](std::string k, std::string b) {
         // Azure's second parameter is named endpoint; the lambda adapts its constructor to the
         // (key, base_url) signature shared by the other cases.
         return NewAzureOpenAIProvider(std::move(k), std::move(b));
       },
       // Azure lists OpenAI's models in OpenAI's order, the model table's.
       "azure", "https://your-resource.openai.azure.invalid", 11, "gpt-4o"},
      {NewCerebrasProvider, "cerebras", "https://api.cerebras.ai/v1", 4,
       "qwen-3-235b-a22b-instruct-2507"},
      {NewCloudflareWorkersAIProvider, "cloudflare-workers-ai",
       "https://api.cloudflare.com/client/v4/ai/v1", 15, "@cf/openai/gpt-oss-120b"},
      {NewCohereProvider, "cohere", "https://api.cohere.ai/compatibility/v1", 10, "command-r-plus",
       false},
      {NewDeepInfraProvider, "deepinfra", "https://api.deepinfra.com/v1/openai", 16,
       "anthropic/claude-4-opus"},
      {NewDeepSeekProvider, "deepseek", "https://api.deepseek.com/v1", 2, "deepseek-reasoner"},
      {NewGitLabProvider, "gitlab", "https://gitlab.com/api/v4/ai/v1", 9, "duo-chat-opus-4-6"},
      {NewGroqProvider, "groq", "https://api.groq.com/openai/v1", 17, "llama-3.3-70b-versatile"},
      {NewMistralProvider, "mistral", "https://api.mistral.ai/v1", 26, "devstral-medium-latest",
       false},
      {NewOpenRouterProvider, "openrouter", "https://openrouter.ai/api/v1", 53,
       "anthropic/claude-opus-4.6"},
      {NewPerplexityProvider, "perplexity", "https://api.perplexity.ai", 10, "sonar", false},
      {NewReplicateProvider, "replicate", "https://api.replicate.com/v1", 11,
       "meta/llama-3.1-405b-instruct"},
      {NewTogetherProvider, "together", "https://api.together.xyz/v1", 17,
       "meta-llama/Llama-3.3-70B-Instruct-Turbo"},
      {NewXAIProvider, "xai", "https://api.x.ai/v1", 22, "grok-4"},
  };
  // Guards the table, so a dropped row fails here instead of silently shrinking the loop.
  ASSERT_EQ(cases.size(), 14u);
  for (const auto& c : cases) {
    // An empty base URL leaves each service at its row's own address.
    auto p = c.make("key-" + c.name, "");
    ASSERT_NE(Generic(*p), nullptr) << c.name;
    // The address the user gave is the one the key goes to.
    EXPECT_EQ(Generic(*c.make("k", "https://llm.example/v1"))->client().BaseURL(),
              "https://llm.example/v1")
        << c.name;
    EXPECT_EQ(p->Name(), c.name);
    EXPECT_EQ(Generic(*p)->client().BaseURL(), c.base_url) << c.name;
    EXPECT_EQ(Generic(*p)->client().APIKey(), "key-" + c.name) << c.name;
    EXPECT_EQ(Generic(*p)->StreamUsage(), c.asks_usage) << c.name;
    auto models = p->Models();
    EXPECT_EQ(models.size(), c.models) << c.name;
    EXPECT_EQ(models.at(0), c.first_model) << c.name;
    // The set has as many entries as the list only if no model name is repeated.
    EXPECT_EQ(std::set<std::string>(models.begin(), models.end()).size(), models.size()) << c.name;
  }
  // An empty key still builds the provider. DeepSeek's list is checked in full, including its
  // order.
  EXPECT_EQ(NewDeepSeekProvider("")->Models(),
            (std::vector<std::string>{"deepseek-reasoner", "deepseek-chat"}));
  EXPECT_EQ(NewCerebrasProvider("")->Models().back(), "zai-glm-4.7");
  EXPECT_EQ(NewReplicateProvider("")->Models().back(), "black-forest-labs/flux-schnell");
  // A named Azure endpoint is kept exactly as given, trailing slash included.
  EXPECT_EQ(
      NewAzureOpenAIProvider("k", "https://mine.openai.azure.com/")->generic().client().BaseURL(),
      "https://mine.openai.azure.com/");
}

TEST(CompatibleServicesTest, EnvironmentOfGitLabAndCloudflare) {
  CleanEnv env;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string key;
    std::string want_url;
    std::string want_key;
  };
  const std::string gitlab = "https://gitlab.com/api/v4/ai/v1";
  const std::string cf = "https://api.cloudflare.com/client/v4";
  // GitLab: a given key beats both token variables; with an empty key GITLAB_TOKEN wins, and an
  // empty GITLAB_TOKEN falls through to GITLAB_API_TOKEN. With no token set, the key stays empty.
  // Cloudflare: an account id "abc123" inserts "/accounts/abc123", while an empty id adds no
  // segment; CLOUDFLARE_API_TOKEN is used only when the key is empty.
  const std::vector<Case> cases = {
      {"gitlab", {{"GITLAB_TOKEN", "t1"}, {"GITLAB_API_TOKEN", "t2"}}, "given", gitlab, "given"},
      {"gitlab", {{"GITLAB_TOKEN", "t1"}, {"GITLAB_API_TOKEN", "t2"}}, "", gitlab, "t1"},
      {"gitlab", {{"GITLAB_TOKEN", ""}, {"GITLAB_API_TOKEN", "t2"}}, "", gitlab, "t2"},
      {"gitlab",
       {{"GITLAB_API_URL", "https://gl.example.org/ai"}},
       "",
       "https://gl.example.org/ai",
       ""},
      {"cloudflare-workers-ai",
       {{"CLOUDFLARE_ACCOUNT_ID", "abc123"}},
       "k",
       cf + "/accounts/abc123/ai/v1",
       "k"},
      {"cloudflare-workers-ai",
       {{"CLOUDFLARE_ACCOUNT_ID", ""}, {"CLOUDFLARE_API_TOKEN", "cft"}},
       "",
       cf + "/ai/v1",
       "cft"},
      {"cloudflare-workers-ai", {{"CLOUDFLARE_API_TOKEN", "cft"}}, "k", cf + "/ai/v1", "k"},
  };
  for (const auto& c : cases) {
    // Held through unique_ptr so that growing the vector never moves a ScopedEnv. All are released
    // at the end of each iteration, so one case's variables do not reach the next.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.vars) set.push_back(std::make_unique<ScopedEnv>(k, v.c_str()));
    std::unique_ptr<Provider> p;
    if (c.name == "gitlab") {
      p = NewGitLabProvider(c.key);
    } else {
      p = NewCloudflareWorkersAIProvider(c.key);
    }
    EXPECT_EQ(Generic(*p)->client().BaseURL(), c.want_url) << c.name << " " << c.want_url;
    EXPECT_EQ(Generic(*p)->client().APIKey(), c.want_key) << c.name << " " << c.want_url;
  }
}

TEST(CompatibleServicesTest, GitLabEndToEnd) {
  CleanEnv env;
  ScriptedServer srv;
  // The base URL points at the scripted server, and the empty key given to CreateProvider below is
  // taken from GITLAB_TOKEN.
  ScopedEnv url("GITLAB_API_URL", (srv.URL() + "/api/v4/ai/v1").c_str());
  ScopedEnv token("GITLAB_TOKEN", "glpat-secret");
  auto p = CreateProvider("gitlab", "");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "gitlab");

  srv.EnqueueBody(
      R"({"id":"g1","model":"duo-chat-sonnet-4-5","choices":[{"message":{"content":"Hello"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})");
  auto r = (*p)->CreateMessage(Context(), SimpleRequest("duo-chat-sonnet-4-5"));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Content.at(0).Text, "Hello");
  // The one-shot finish reason "stop" maps to kEndTurn.
  EXPECT_EQ(r->StopReason, StopReason::kEndTurn);

  srv.Enqueue(StreamReply(TextChunk("Hi") + kDone));
  Recorder rec;
  ASSERT_TRUE((*p)->StreamMessage(Context(), SimpleRequest("duo-chat-sonnet-4-5"), rec.Callback()));
  EXPECT_EQ(rec.assembler.Response().Content.at(0).Text, "Hi");

  // Both the one-shot and the streamed request went to the path from GITLAB_API_URL, carrying the
  // token from the environment.
  for (const auto& req : srv.Requests()) {
    EXPECT_EQ(req.path, "/api/v4/ai/v1/chat/completions");
    EXPECT_EQ(req.Header("Authorization"), "Bearer glpat-secret");
  }
  ASSERT_EQ(srv.RequestCount(), 2u);

  srv.EnqueueBody(R"({"error":{"message":"forbidden"}})", "application/json", 403);
  r = (*p)->CreateMessage(Context(), SimpleRequest());
  ASSERT_FALSE(r);
  // The error text carries the service's name, "gitlab", even though the provider was created
  // through CreateProvider.
  EXPECT_THAT(r.error().What(), ::testing::StartsWith("gitlab API error: error, status code: 403"));
}

TEST(CreateProviderTest, NamesItKnows) {
  CleanEnv env;
  struct Case {
    std::string name;
    std::string want_name;
    std::string base_url;  // of the chat-completions client; empty for others
    size_t models;
  };
  const std::string openai = "https://api.openai.com/v1";
  const std::string mine = "https://llm.example/v1";
  // Known names get their row's address and model count. Names that match no row exactly (a
  // different case, an empty name, a leading space, an unlisted name) get the generic client with
  // zero models at the address passed in.
  const std::vector<Case> cases = {
      {"anthropic", "anthropic", "", 22},
      {"openai", "openai", openai, 42},
      {"azure", "azure", "https://your-resource.openai.azure.invalid", 11},
      {"groq", "groq", "https://api.groq.com/openai/v1", 17},
      {"openrouter", "openrouter", "https://openrouter.ai/api/v1", 53},
      {"mistral", "mistral", "https://api.mistral.ai/v1", 26},
      {"cohere", "cohere", "https://api.cohere.ai/compatibility/v1", 10},
      {"together", "together", "https://api.together.xyz/v1", 17},
      {"replicate", "replicate", "https://api.replicate.com/v1", 11},
      {"perplexity", "perplexity", "https://api.perplexity.ai", 10},
      {"xai", "xai", "https://api.x.ai/v1", 22},
      {"deepinfra", "deepinfra", "https://api.deepinfra.com/v1/openai", 16},
      {"gitlab", "gitlab", "https://gitlab.com/api/v4/ai/v1", 9},
      {"cloudflare-workers-ai", "cloudflare-workers-ai",
       "https://api.cloudflare.com/client/v4/ai/v1", 15},
      {"cerebras", "cerebras", "https://api.cerebras.ai/v1", 4},
      {"deepseek", "deepseek", "https://api.deepseek.com/v1", 2},
      // Not known names: the generic client under the name, at the
      // address the settings give it.
      {"Anthropic", "Anthropic", mine, 0},
      {"", "", mine, 0},
      {"sambanova", "sambanova", mine, 0},
      {" openai", " openai", mine, 0},
  };
  for (const auto& c : cases) {
    // Only the unknown-name cases pass an address; known names get "", so their row's address
    // applies.
    auto p = CreateProvider(c.name, "sk-" + c.name, c.base_url == mine ? mine : "");
    ASSERT_TRUE(p) << c.name << ": " << p.error().What();
    EXPECT_EQ((*p)->Name(), c.want_name);
    EXPECT_EQ((*p)->Models().size(), c.models) << c.name;
    const ChatCompletionsClient* chat = nullptr;
    // The chat client may come from the OpenAI client or from a generic one; anthropic gets
    // neither, and the empty base_url check below covers that case.
    if (auto* o = dynamic_cast<const OpenAIProvider*>(p->get())) chat = &o->client();
    if (auto* g = Generic(**p)) chat = &g->client();
    if (c.base_url.empty()) {
      EXPECT_NE(dynamic_cast<const AnthropicProvider*>(p->get()), nullptr) << c.name;
      continue;
    }
    ASSERT_NE(chat, nullptr) << c.name;
    EXPECT_EQ(chat->BaseURL(), c.base_url) << c.name;
    EXPECT_EQ(chat->APIKey(), "sk-" + c.name) << c.name;
  }

  auto a = CreateProvider("groq", "k");
  auto b = CreateProvider("groq", "k");
  ASSERT_TRUE(a && b);
  // Each call builds a new instance; two calls with the same name never share one.
  EXPECT_NE(a->get(), b->get());
}

TEST(CreateProviderTest, EnvironmentIsReadAtEachCall) {
  CleanEnv env;
  {
    ScopedEnv id("CLOUDFLARE_ACCOUNT_ID", "acc9");
    ScopedEnv token("CLOUDFLARE_API_TOKEN", "cft");
    auto p = CreateProvider("cloudflare-workers-ai", "");
    ASSERT_TRUE(p);
    EXPECT_EQ(Generic(**p)->client().BaseURL(),
              "https://api.cloudflare.com/client/v4/accounts/acc9/ai/v1");
    EXPECT_EQ(Generic(**p)->client().APIKey(), "cft");
  }
  // This variable is set only after the earlier call returned, and the GitLab client built next
  // still picks it up as its key.
  ScopedEnv api_token("GITLAB_API_TOKEN", "glt");
  auto p = CreateProvider("gitlab", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(Generic(**p)->client().APIKey(), "glt");
}

TEST(CreateProviderTest, OwnClientServicesNeverGetTheGenericClient) {
  // Their keys must never travel to the chat-completions endpoint: each name
  // either has its own client or fails.
  for (std::string name : {"google", "google-vertex", "copilot", "bedrock"}) {
    // A name may fail to be created, which is allowed. If it succeeds, it must keep its name and
    // must not be a generic client.
    auto p = CreateProvider(name, "secret");
    if (!p) continue;
    EXPECT_EQ((*p)->Name(), name);
    EXPECT_EQ(dynamic_cast<OpenAICompatibleProvider*>(p->get()), nullptr) << name;
  }
}

}  // namespace
}  // namespace nimbo::provider
