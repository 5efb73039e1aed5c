// How an answer ended, told truthfully by `nimbo run` whatever the service:
// the built executable against scripted services that answer in the shapes
// of their own SDKs, streamed and whole. A cut, refused or filtered answer
// is said on standard error in one line, a delivered one exits 0 and one
// that brought nothing does not; the session keeps the reason; a tool call
// cut by the output limit never runs; a blocked prompt is said once and not
// asked again.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/child.h"
#include "internal/platform/testing/test_server.h"
#include "internal/session/session.h"

namespace nimbo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = platform::Json;

std::string Sse(const Json& j) { return "data: " + j.dump() + "\n\n"; }
std::string Sse(std::string_view event, const Json& j) {
  return fmt::format("event: {}\n", event) + Sse(j);
}

testing::ScriptedReply Stream(const std::vector<std::string>& events) {
  std::string body;
  for (const std::string& e : events) body += e;
  return {.headers = {{"Content-Type", "text/event-stream"}}, .body_chunks = {body}};
}

testing::ScriptedReply Whole(const Json& body, int status = 200) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body_chunks = {body.dump()}};
}

// --- Anthropic Messages, as @anthropic-ai/sdk types them -------------------

std::vector<std::string> AnthropicEvents(const std::vector<Json>& blocks,
                                         const std::vector<std::vector<Json>>& deltas,
                                         const std::string& stop) {
  std::vector<std::string> out = {
      Sse("message_start", {{"type", "message_start"},
                            {"message",
                             {{"id", "msg_1"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "claude-sonnet-4-5"},
                              {"content", Json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 25}, {"output_tokens", 1}}}}}})};
  for (size_t i = 0; i < blocks.size(); ++i) {
    out.push_back(
        Sse("content_block_start",
            {{"type", "content_block_start"}, {"index", i}, {"content_block", blocks[i]}}));
    for (const Json& d : deltas[i]) {
      out.push_back(Sse("content_block_delta",
                        {{"type", "content_block_delta"}, {"index", i}, {"delta", d}}));
    }
    out.push_back(Sse("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
  }
  out.push_back(
      Sse("message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 9}}}}));
  out.push_back(Sse("message_stop", {{"type", "message_stop"}}));
  return out;
}

std::vector<std::string> AnthropicText(const std::string& text, const std::string& stop) {
  return AnthropicEvents({{{"type", "text"}, {"text", ""}}},
                         {{{{"type", "text_delta"}, {"text", text}}}}, stop);
}

Json AnthropicWhole(const Json& content, const std::string& stop) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-sonnet-4-5"},
          {"content", content},
          {"stop_reason", stop},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 25}, {"output_tokens", 9}}}};
}

// --- Gemini generateContent, as @google/genai types it ---------------------

Json GeminiReply(const Json& parts, const std::string& finish) {
  Json candidate = {{"finishReason", finish}, {"index", 0}};
  if (!parts.empty()) candidate["content"] = {{"role", "model"}, {"parts", parts}};
  return {{"candidates", Json::array({candidate})},
          {"usageMetadata",
           {{"promptTokenCount", 12}, {"candidatesTokenCount", 4}, {"totalTokenCount", 16}}},
          {"modelVersion", "gemini-2.5-flash"}};
}

Json GeminiBlocked(const std::string& reason) {
  return {{"promptFeedback",
           {{"blockReason", reason},
            {"safetyRatings", Json::array({{{"category", "HARM_CATEGORY_DANGEROUS_CONTENT"},
                                            {"probability", "HIGH"},
                                            {"blocked", true}}})}}},
          {"usageMetadata", {{"promptTokenCount", 12}, {"totalTokenCount", 12}}},
          {"modelVersion", "gemini-2.5-flash"}};
}

// --- OpenAI Responses, as openai's types/responses has them -----------------

Json ResponsesObject(const std::string& status, const Json& output, const Json& incomplete) {
  return {{"id", "resp_1"},
          {"object", "response"},
          {"model", "gpt-5.1-codex"},
          {"status", status},
          {"incomplete_details", incomplete},
          {"output", output},
          {"usage", {{"input_tokens", 30}, {"output_tokens", 8}, {"total_tokens", 38}}}};
}

Json ResponsesMessage(const Json& part) {
  return {{"type", "message"},
          {"id", "msg_1"},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", Json::array({part})}};
}

Json OutputText(const std::string& text) {
  return {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
}

std::vector<std::string> ResponsesEvents(const std::vector<std::string>& middle,
                                         const std::string& last, const Json& response) {
  std::vector<std::string> out = {Sse(
      "response.created", {{"type", "response.created"},
                           {"sequence_number", 0},
                           {"response", ResponsesObject("in_progress", Json::array(), nullptr)}})};
  out.insert(out.end(), middle.begin(), middle.end());
  out.push_back(Sse(last, {{"type", last}, {"sequence_number", 9}, {"response", response}}));
  return out;
}

std::string ResponsesDelta(std::string_view type, const std::string& piece) {
  return Sse(type, {{"type", type},
                    {"item_id", "msg_1"},
                    {"output_index", 0},
                    {"content_index", 0},
                    {"sequence_number", 1},
                    {"delta", piece}});
}

// --- OpenAI chat completions --------------------------------------------------

std::string ChatChunk(const Json& delta, const Json& finish) {
  return Sse(
      {{"id", "c1"},
       {"object", "chat.completion.chunk"},
       {"model", "gpt-4.1"},
       {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
}

Json ChatWhole(const Json& message, const std::string& finish) {
  return {
      {"id", "c1"},
      {"object", "chat.completion"},
      {"model", "gpt-4.1"},
      {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
}

class AnswerEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services' addresses are the user's settings, as a user of a
    // proxy would set them.
    const std::string url = srv_.URL();
    const Json settings = {{"provider_config",
                            {{"anthropic", {{"base_url", url + "/v1"}}},
                             {"google", {{"base_url", url + "/v1beta"}}},
                             {"google-vertex", {{"base_url", url}}},
                             {"openai", {{"base_url", url + "/v1"}}},
                             {"azure", {{"base_url", url + "/openai/v1"}}},
                             {"together", {{"base_url", url + "/v1"}}},
                             {"mistral", {{"base_url", url + "/v1"}}}}},
                           {"agent", {{"coder", {{"temperature", 0.7}}}}}};
    home_.Write(".config/nimbo/nimbo.json", settings.dump());
  }

  struct Ran {
    int status;
    std::string out, err;
  };
  Ran Run(const std::string& model, bool streaming, const std::string& prompt = "go") {
    std::filesystem::remove_all(SessionDir());
    std::vector<std::string> env = {
        "HOME=" + home_.path(),
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "NIMBO_TEST_MANAGED_CONFIG_DIR=" + home_.Join("managed"),
        "NIMBO_STREAMING=" + std::string(streaming ? "true" : "false"),
        "NIMBO_SNAPSHOT=false",
        "ANTHROPIC_API_KEY=sk-ant-test",
        "GEMINI_API_KEY=gm-test",
        "GOOGLE_CLOUD_PROJECT=proj",
        "OPENAI_API_KEY=sk-test",
        "AZURE_OPENAI_API_KEY=az-test",
        "TOGETHER_API_KEY=tg-test",
        "MISTRAL_API_KEY=ms-test",
    };
    testing::Child n(
        {.argv = {NIMBO_BINARY, "run", "-m", model, prompt}, .env = env, .dir = project_.path()});
    EXPECT_TRUE(n.Started());
    const int status = n.Wait();
    return {status, n.Out(), n.Err()};
  }
  std::string SessionDir() const { return home_.Join(".config/nimbo/sessions"); }
  session::Session OnlySession() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(SessionDir())) {
      files.push_back(e.path());
    }
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    auto data = platform::ReadFile(files[0].string());
    auto s = data ? session::ParseSession(*data) : std::unexpected(data.error());
    EXPECT_TRUE(s);
    return s ? *s : session::Session{};
  }
  // The finish reason of the session's last assistant message.
  platform::Kind<session::StopReason> StoredReason() const {
    const session::Session s = OnlySession();
    for (auto it = s.Messages.rbegin(); it != s.Messages.rend(); ++it) {
      if (it->Role == session::Role::kAssistant) return it->FinishReason;
    }
    return platform::Kind<session::StopReason>::Parse("<none>");
  }

  testing::TempDir home_;
  testing::TempDir project_;
  testing::ScriptedServer srv_;
};

// Every way an answer can end short, on every service, streamed and whole.
TEST_F(AnswerEnd, EachServiceSaysWhyAnAnswerEnded) {
  struct Case {
    std::string name;
    std::string model;
    bool streaming;
    testing::ScriptedReply reply;
    std::string out;     // standard output, whole
    std::string notice;  // a piece of the one line on standard error; "" for none
    int status;
    std::string reason;  // stored; "<none>" when no answer was stored
  };
  const Json refusalPart = {{"type", "refusal"}, {"refusal", "I can't help with that."}};
  const std::vector<Case> cases = {
      // Anthropic: the stop reason of "message_delta", and of a whole reply.
      {"anthropic max_tokens", "anthropic/claude-sonnet-4-5", true,
       Stream(AnthropicText("The first half", "max_tokens")), "The first half\n",
       "cut off at the output token limit (max_tokens)", 0, "max_tokens"},
      {"anthropic refusal", "anthropic/claude-sonnet-4-5", true,
       Stream(AnthropicText("I won't", "refusal")), "I won't\n", "refused to answer (refusal)", 0,
       "refusal"},
      {"anthropic context window", "anthropic/claude-sonnet-4-5", true,
       Stream(AnthropicText("So far", "model_context_window_exceeded")), "So far\n",
       "context window is full (model_context_window_exceeded)", 0,
       "model_context_window_exceeded"},
      {"anthropic end_turn", "anthropic/claude-sonnet-4-5", true,
       Stream(AnthropicText("All done.", "end_turn")), "All done.\n", "", 0, "end_turn"},
      {"anthropic whole max_tokens", "anthropic/claude-sonnet-4-5", false,
       Whole(AnthropicWhole(Json::array({{{"type", "text"}, {"text", "Half"}}}), "max_tokens")),
       "Half\n", "(max_tokens)", 0, "max_tokens"},
      {"anthropic whole empty refusal", "anthropic/claude-sonnet-4-5", false,
       Whole(AnthropicWhole(Json::array(), "refusal")), "", "no answer: The model refused", 1,
       "refusal"},
      // Gemini: finishReason, and a blocked prompt (no candidates).
      {"gemini MAX_TOKENS", "google/gemini-2.5-flash", true,
       Whole(GeminiReply(Json::array({{{"text", "Cut"}}}), "MAX_TOKENS")), "Cut\n", "(max_tokens)",
       0, "max_tokens"},
      {"gemini SAFETY, nothing", "google/gemini-2.5-flash", true,
       Whole(GeminiReply(Json::array(), "SAFETY")), "", "safety filter (safety)", 1, "safety"},
      {"gemini RECITATION", "google/gemini-2.5-flash", false,
       Whole(GeminiReply(Json::array({{{"text", "Once upon"}}}), "RECITATION")), "Once upon\n",
       "reciting protected text (recitation)", 0, "recitation"},
      {"gemini PROHIBITED_CONTENT", "google/gemini-2.5-flash", false,
       Whole(GeminiReply(Json::array(), "PROHIBITED_CONTENT")), "",
       "prohibited content (prohibited_content)", 1, "prohibited_content"},
      {"gemini MALFORMED_FUNCTION_CALL", "google/gemini-2.5-flash", true,
       Whole(GeminiReply(Json::array(), "MALFORMED_FUNCTION_CALL")), "",
       "malformed and could not be run (malformed_function_call)", 1, "malformed_function_call"},
      {"gemini blocked prompt", "google/gemini-2.5-flash", true, Whole(GeminiBlocked("SAFETY")), "",
       "the service blocked the prompt (SAFETY)", 1, "<none>"},
      // Vertex AI: the finishReason of the stream's last event.
      {"vertex MAX_TOKENS streamed", "google-vertex/gemini-2.5-flash", true,
       Stream({Sse(GeminiReply(Json::array({{{"text", "Par"}}}), "")),
               Sse(GeminiReply(Json::array({{{"text", "tial"}}}), "MAX_TOKENS"))}),
       "Partial\n", "(max_tokens)", 0, "max_tokens"},
      {"vertex SAFETY streamed", "google-vertex/gemini-2.5-flash", true,
       Stream({Sse(GeminiReply(Json::array(), "SAFETY"))}), "", "safety filter (safety)", 1,
       "safety"},
      {"vertex blocked prompt streamed", "google-vertex/gemini-2.5-flash", true,
       Stream({Sse(GeminiBlocked("PROHIBITED_CONTENT"))}), "",
       "the service blocked the prompt (PROHIBITED_CONTENT)", 1, "<none>"},
      {"vertex blocked prompt whole", "google-vertex/gemini-2.5-flash", false,
       Whole(GeminiBlocked("BLOCKLIST")), "", "the service blocked the prompt (BLOCKLIST)", 1,
       "<none>"},
      // Responses: an incomplete reply's reason, and refusals.
      {"responses max_output_tokens", "openai/gpt-5.1-codex", true,
       Stream(ResponsesEvents(
           {ResponsesDelta("response.output_text.delta", "Almost")}, "response.incomplete",
           ResponsesObject("incomplete", Json::array({ResponsesMessage(OutputText("Almost"))}),
                           {{"reason", "max_output_tokens"}}))),
       "Almost\n", "(max_tokens)", 0, "max_tokens"},
      {"responses content_filter", "openai/gpt-5.1-codex", false,
       Whole(ResponsesObject("incomplete", Json::array({ResponsesMessage(OutputText("Some"))}),
                             {{"reason", "content_filter"}})),
       "Some\n", "content filter (content_filter)", 0, "content_filter"},
      {"responses refusal streamed", "openai/gpt-5.1-codex", true,
       Stream(ResponsesEvents(
           {ResponsesDelta("response.refusal.delta", "I can't help "),
            ResponsesDelta("response.refusal.delta", "with that.")},
           "response.completed",
           ResponsesObject("completed", Json::array({ResponsesMessage(refusalPart)}), nullptr))),
       "I can't help with that.\n", "refused to answer (refusal)", 0, "refusal"},
      {"responses refusal whole", "openai/gpt-5.1-codex", false,
       Whole(ResponsesObject("completed", Json::array({ResponsesMessage(refusalPart)}), nullptr)),
       "I can't help with that.\n", "refused to answer (refusal)", 0, "refusal"},
      // Chat completions: "length", "content_filter" and the "refusal" member.
      {"chat length streamed", "openai/gpt-4.1", true,
       Stream({ChatChunk({{"role", "assistant"}, {"content", "Long"}}, nullptr),
               ChatChunk(Json::object(), "length"), "data: [DONE]\n\n"}),
       "Long\n", "(max_tokens)", 0, "max_tokens"},
      {"chat content_filter whole", "openai/gpt-4.1", false,
       Whole(ChatWhole({{"role", "assistant"}, {"content", "Par"}}, "content_filter")), "Par\n",
       "content filter (content_filter)", 0, "content_filter"},
      {"chat refusal whole", "openai/gpt-4.1", false,
       Whole(ChatWhole({{"role", "assistant"}, {"content", nullptr}, {"refusal", "No, sorry."}},
                       "stop")),
       "No, sorry.\n", "refused to answer (refusal)", 0, "refusal"},
      {"chat refusal streamed", "openai/gpt-4.1", true,
       Stream({ChatChunk({{"role", "assistant"}, {"refusal", "No, "}}, nullptr),
               ChatChunk({{"refusal", "sorry."}}, nullptr), ChatChunk(Json::object(), "stop"),
               "data: [DONE]\n\n"}),
       "No, sorry.\n", "refused to answer (refusal)", 0, "refusal"},
      // The compatible services' own words: Together's "eos" is a finished
      // answer, Mistral's "model_length" a full context.
      {"together eos streamed", "together/meta-llama/Llama-3.3-70B-Instruct-Turbo", true,
       Stream({ChatChunk({{"role", "assistant"}, {"content", "Done."}}, nullptr),
               ChatChunk(Json::object(), "eos"), "data: [DONE]\n\n"}),
       "Done.\n", "", 0, "end_turn"},
      {"mistral model_length whole", "mistral/devstral-medium-latest", false,
       Whole(ChatWhole({{"role", "assistant"}, {"content", "So far"}}, "model_length")), "So far\n",
       "context window is full (model_context_window_exceeded)", 0,
       "model_context_window_exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Enqueue(c.reply);
    const size_t before = srv_.RequestCount();
    const Ran r = Run(c.model, c.streaming);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.notice.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.notice));
      // Said once on its own line, the way `run` says every report.
      if (c.status == 0) {
        EXPECT_EQ(platform::Split(platform::TrimSpace(r.err), "\n").size(), 1u);
      }
    }
    // Nothing here is worth asking again: a blocked prompt least of all.
    EXPECT_EQ(srv_.RequestCount() - before, 1u);
    EXPECT_EQ(StoredReason(), platform::Kind<session::StopReason>::Parse(c.reason));
  }
}

// A call cut off by the output limit is never run, on any service: the
// model hears why in the next request, and the user in one line.
TEST_F(AnswerEnd, ACallCutByTheOutputLimitNeverRuns) {
  struct Case {
    std::string name;
    std::string model;
    bool streaming;
    testing::ScriptedReply cut;
    testing::ScriptedReply done;
  };
  const std::string half = R"({"path":"big.txt","content":"aaaa)";
  const std::vector<Case> cases = {
      {"anthropic streamed", "anthropic/claude-sonnet-4-5", true,
       Stream(AnthropicEvents({{{"type", "text"}, {"text", ""}},
                               {{"type", "tool_use"},
                                {"id", "toolu_1"},
                                {"name", "write"},
                                {"input", Json::object()}}},
                              {{{{"type", "text_delta"}, {"text", "Writing."}}},
                               {{{"type", "input_json_delta"}, {"partial_json", half}}}},
                              "max_tokens")),
       Stream(AnthropicText("Done.", "end_turn"))},
      {"chat streamed", "openai/gpt-4.1", true,
       Stream(
           {ChatChunk({{"role", "assistant"}, {"content", "Writing."}}, nullptr),
            ChatChunk({{"tool_calls",
                        Json::array({{{"index", 0},
                                      {"id", "call_1"},
                                      {"type", "function"},
                                      {"function", {{"name", "write"}, {"arguments", half}}}}})}},
                      nullptr),
            ChatChunk(Json::object(), "length"), "data: [DONE]\n\n"}),
       Stream(
           {ChatChunk({{"role", "assistant"}, {"content", "Done."}}, "stop"), "data: [DONE]\n\n"})},
      {"responses whole", "openai/gpt-5.1-codex", false,
       Whole(ResponsesObject("incomplete",
                             Json::array({ResponsesMessage(OutputText("Writing.")),
                                          {{"type", "function_call"},
                                           {"id", "fc_1"},
                                           {"call_id", "call_1"},
                                           {"name", "write"},
                                           {"arguments", half},
                                           {"status", "incomplete"}}}),
                             {{"reason", "max_output_tokens"}})),
       Whole(ResponsesObject("completed", Json::array({ResponsesMessage(OutputText("Done."))}),
                             nullptr))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Enqueue(c.cut);
    srv_.Enqueue(c.done);
    const size_t before = srv_.RequestCount();
    const Ran r = Run(c.model, c.streaming);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Writing.Done.\n");
    EXPECT_THAT(r.err, HasSubstr("(max_tokens). The call to write was cut short and not run."));
    EXPECT_THAT(r.err, Not(HasSubstr("> write")));  // no tool started
    EXPECT_FALSE(std::filesystem::exists(project_.Join("big.txt")));
    ASSERT_EQ(srv_.RequestCount() - before, 2u);
    const std::string next = srv_.Requests().back().body;
    EXPECT_THAT(next, HasSubstr("The call was not run: its arguments were cut off at the output "
                                "token limit (max_tokens)"));
    const session::Session s = OnlySession();
    ASSERT_EQ(s.Messages.size(), 4u);
    EXPECT_EQ(s.Messages[1].FinishReason, session::StopReason::kMaxTokens);
    ASSERT_EQ(s.Messages[2].Parts.size(), 1u);
    EXPECT_TRUE(s.Messages[2].Parts[0].IsError);
    EXPECT_EQ(s.Messages[3].FinishReason, session::StopReason::kEndTurn);
  }
}

// A Responses reply streamed as the service does: its output items one by
// one as they are done, then the whole response.
testing::ScriptedReply ResponsesTurn(const std::vector<Json>& items) {
  std::vector<std::string> done;
  for (const Json& item : items) {
    done.push_back(Sse("response.output_item.done", {{"type", "response.output_item.done"},
                                                     {"sequence_number", 2},
                                                     {"output_index", 0},
                                                     {"item", item}}));
  }
  for (const Json& item : items) {
    if (item["type"] != "message") continue;
    done.insert(done.begin(), ResponsesDelta("response.output_text.delta",
                                             item["content"][0]["text"].get<std::string>()));
  }
  return Stream(ResponsesEvents(done, "response.completed",
                                ResponsesObject("completed", Json(items), nullptr)));
}

Json Reasoning(const std::string& id, const std::string& summary, const std::string& sealed) {
  return {{"type", "reasoning"},
          {"id", id},
          {"summary", Json::array({{{"type", "summary_text"}, {"text", summary}}})},
          {"encrypted_content", sealed}};
}

Json FunctionCall(const std::string& call, const std::string& name, const Json& args) {
  return {{"type", "function_call"},  {"id", "fc_" + call},   {"call_id", call}, {"name", name},
          {"arguments", args.dump()}, {"status", "completed"}};
}

// The position of the input item with this id (or call_id), -1 when absent.
int ItemAt(const Json& input, const std::string& key, const std::string& value) {
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i].value(key, "") == value) return static_cast<int>(i);
  }
  return -1;
}

// A reasoning model over Responses keeps its reasoning across a tool turn:
// each request asks for it sealed, and sends every earlier step's back just
// before the call it led to.
TEST_F(AnswerEnd, AReasoningModelGetsItsReasoningBackAtEveryStep) {
  project_.Write("a.txt", "alpha\n");
  srv_.Enqueue(ResponsesTurn({Reasoning("rs_1", "Look first.", "SEALED-1"),
                              FunctionCall("call_1", "ls", Json::object())}));
  srv_.Enqueue(ResponsesTurn({Reasoning("rs_2", "Now read it.", "SEALED-2"),
                              FunctionCall("call_2", "read", {{"path", "a.txt"}})}));
  srv_.Enqueue(ResponsesTurn(
      {Reasoning("rs_3", "Done.", "SEALED-3"), ResponsesMessage(OutputText("All read."))}));

  const Ran r = Run("openai/gpt-5.1-codex", true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "All read.\n");
  const std::vector<testing::RecordedRequest> reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t k = 0; k < reqs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(reqs[k].path, "/v1/responses");
    const Json body = Json::parse(reqs[k].body);
    EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
    EXPECT_EQ(body["store"], false);
    // The agent's temperature is not for a reasoning model.
    EXPECT_FALSE(body.contains("temperature"));
    const Json& input = body["input"];
    // Every earlier step's reasoning, as it came, right before its call.
    for (size_t step = 1; step <= k; ++step) {
      const std::string rs = fmt::format("rs_{}", step);
      const int at = ItemAt(input, "id", rs);
      ASSERT_GE(at, 0) << rs;
      EXPECT_EQ(input[at], Reasoning(rs, step == 1 ? "Look first." : "Now read it.",
                                     fmt::format("SEALED-{}", step)));
      EXPECT_EQ(ItemAt(input, "call_id", fmt::format("call_{}", step)), at + 1);
    }
    EXPECT_EQ(ItemAt(input, "id", fmt::format("rs_{}", k + 1)), -1);
  }
  // The session keeps them with their replies: a later turn sends them too.
  const session::Session s = OnlySession();
  ASSERT_EQ(s.Messages.size(), 6u);
  ASSERT_TRUE(s.Messages[1].Reasoning);
  EXPECT_EQ(s.Messages[1].Reasoning->Text, "Look first.");
  EXPECT_TRUE(s.Messages[1].Reasoning->Service.contains("reasoning_items"));
}

// An Azure deployment's name says nothing of its model: chat completions'
// answer routes it to Responses, a refused temperature is dropped, and the
// next step goes straight to Responses without it.
TEST_F(AnswerEnd, ADeploymentGoesWhereTheServiceSays) {
  srv_.Enqueue(Whole({{"error",
                       {{"code", "OperationNotSupported"},
                        {"message",
                         "The chatCompletion operation does not work with the specified model, "
                         "gpt-5.1-codex. Please choose different model and try again."}}}},
                     400));
  srv_.Enqueue(Whole({{"error",
                       {{"message",
                         "Unsupported parameter: 'temperature' is not supported with "
                         "this model."},
                        {"type", "invalid_request_error"},
                        {"param", "temperature"},
                        {"code", "unsupported_parameter"}}}},
                     400));
  srv_.Enqueue(ResponsesTurn({FunctionCall("call_1", "ls", Json::object())}));
  srv_.Enqueue(ResponsesTurn({ResponsesMessage(OutputText("Listed."))}));

  const Ran r = Run("azure/prod", true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Listed.\n");
  const std::vector<testing::RecordedRequest> reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::vector<std::string> paths = {reqs[0].path, reqs[1].path, reqs[2].path, reqs[3].path};
  EXPECT_EQ(paths, (std::vector<std::string>{"/openai/v1/chat/completions", "/openai/v1/responses",
                                             "/openai/v1/responses", "/openai/v1/responses"}));
  EXPECT_EQ(Json::parse(reqs[0].body)["temperature"], 0.7);
  EXPECT_EQ(Json::parse(reqs[1].body)["temperature"], 0.7);
  for (size_t k : {2u, 3u}) {
    const Json body = Json::parse(reqs[k].body);
    EXPECT_FALSE(body.contains("temperature")) << k;
    EXPECT_EQ(body["model"], "prod") << k;
  }
}

}  // namespace
}  // namespace nimbo::cli
