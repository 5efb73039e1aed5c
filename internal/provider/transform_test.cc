/*
 * Table tests pin down the shared helpers: which texts IsContextOverflow accepts, how
 * ClassifyError picks type, message and retryability from a status code and a text, how
 * NormalizeMessages rewrites a copy of a conversation for each service name, and the exact forms
 * of the two identifier helpers. Blocks and BlocksOf build and read the block-list form of a
 * message's content. Generated identifiers are checked with a regular expression by form only,
 * because their digits change on every call.
 */
#include "internal/provider/transform.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace nimbo::provider {
namespace {

TEST(IsContextOverflowTest, Phrasings) {
  struct Case {
    std::string text;
    bool want;
  };
  // Both "(no body)" rows count as an overflow while "400 (bad request)" does not, so the
  // empty-body wording itself is the signal. The mixed-case rows that pass show that some patterns
  // match regardless of case.
  const std::vector<Case> cases = {
      {"prompt is too long: 210000 tokens > 200000 maximum", true},
      {"input exceeds the model's maximum context", true},
      {"input exceeds the models maximum context", true},
      {"content exceeds model token limit", true},
      {"This model's maximum context length is 128000", true},
      {"code: context_length_exceeded", true},
      {"max_tokens: 9999999 exceeds the limit", true},
      {"request exceeds the maximum number of tokens", true},
      {"RESOURCE_EXHAUSTED: input token count", true},
      {"GenerateContentRequest is too large", true},
      {"Input is too long for requested model", true},
      {"Too many input tokens", true},
      {"Request too large for model", true},
      {"Please reduce the length of the messages", true},
      {"The CONTEXT window LIMIT", true},
      {"TOKEN maximum reached", true},
      {"API error (400 (no body))", true},
      {"status 413  (no body)", true},
      {"context size exceeded", true},
      {"Token Count of 5 exceeds", true},
      {"PROMPT IS TOO LONG", false},  // the literal patterns are case-sensitive
      {"invalid x-api-key", false},
      {"overloaded_error: Overloaded", false},
      {"400 (bad request)", false},
      {"", false},
      {"context\ntoo long", false},  // "." stops at a line end
  };
  // The text is streamed into each failure so that a broken row names itself.
  for (const auto& c : cases) EXPECT_EQ(IsContextOverflow(c.text), c.want) << c.text;
}

TEST(ClassifyErrorTest, Table) {
  struct Case {
    int64_t status;
    std::string body;
    std::string_view type;
    std::string message;
    bool retryable;
  };
  // Both fixed wordings are shared by several rows, so a change to either one must be made here
  // once.
  const std::string overflow = "Context window exceeded. Consider compacting the conversation.";
  const std::string limited = "Rate limited by provider. Retrying...";
  // Read top to bottom, the rows give the precedence: a 429 beats overflow wording; overflow
  // wording beats rate-limit words at 400; 401 and 403 become authentication errors; 404 is
  // retryable; 500, 503 and 529 quote their status; overload words at 400 give a fixed retry
  // message; anything else keeps its own text and is not retried. Status 0 falls through like 400.
  const std::vector<Case> cases = {
      {400, "prompt is too long: 250000 tokens", kErrContextOverflow, overflow, false},
      {400, "400 (no body)", kErrContextOverflow, overflow, false},
      // A 429 is a rate limit even where its words look like an overflow.
      {429, "prompt is too long", kErrRateLimit, limited, true},
      {429, "Rate limit reached on tokens per min (TPM): Limit 30000", kErrRateLimit, limited,
       true},
      {429, "slow down", kErrRateLimit, limited, true},
      {400, "error type RATE_LIMIT", kErrRateLimit, limited, true},
      {400, "Too_Many_Requests", kErrRateLimit, limited, true},
      {400, "monthly quota reached", kErrRateLimit, limited, true},
      {401, "invalid x-api-key", kErrAuth, "Authentication error (401): invalid x-api-key", false},
      {403, "forbidden", kErrAuth, "Authentication error (403): forbidden", false},
      {404, "no such model", kErrNotFound, "Model or endpoint not found: no such model", true},
      {500, "boom", kErrAPI, "Provider server error (500): boom", true},
      {503, "down", kErrAPI, "Provider server error (503): down", true},
      {529, "overloaded", kErrAPI, "Provider server error (529): overloaded", true},
      {400, "the service is unavailable", kErrAPI, "Provider is overloaded. Retrying...", true},
      {400, "capacity EXHAUSTED", kErrAPI, "Provider is overloaded. Retrying...", true},
      {400, "bad request", kErrAPI, "bad request", false},
      {0, "bad request", kErrAPI, "bad request", false},
  };
  // Beyond the three chosen fields, each row checks that StatusCode echoes the input, Original
  // keeps the error, RetryAfter stays zero and ToError's text is exactly Message, which is what
  // the engine finally reads.
  for (const auto& c : cases) {
    // The callers' error carries the body as its own text.
    auto got = ClassifyError(nimbo::Error(c.body), c.status, c.body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->Type, c.type) << c.status << " " << c.body;
    EXPECT_EQ(got->Message, c.message) << c.status << " " << c.body;
    EXPECT_EQ(got->IsRetryable, c.retryable) << c.status << " " << c.body;
    EXPECT_EQ(got->StatusCode, c.status);
    ASSERT_TRUE(got->Original.has_value());
    EXPECT_EQ(got->Original->What(), c.body);
    EXPECT_EQ(got->RetryAfter.count(), 0);
    EXPECT_EQ(got->ToError().What(), c.message);
  }
}

TEST(ClassifyErrorTest, NoErrorNoResult) {
  // A status of 500 and a body are not enough: without an error there is nothing to classify.
  EXPECT_FALSE(ClassifyError(std::nullopt, 500, "boom").has_value());
}

TEST(ClassifyErrorTest, MessagesUseTheErrorsOwnTextAndTestsSeeTheBody) {
  // The body alone decides the test here, the error text alone the message.
  auto got = ClassifyError(nimbo::Error("request failed"), 401, "Overloaded");
  // The authentication wording quotes "request failed", the error's text, and not the body.
  EXPECT_EQ(got->Message, "Authentication error (401): request failed");
  got = ClassifyError(nimbo::Error("request failed"), 400, "Overloaded");
  // The same body at 400 reaches the overloaded branch, so the matched text includes the body even
  // where the message does not.
  EXPECT_EQ(got->Message, "Provider is overloaded. Retrying...");
}

Message Blocks(Role role, std::vector<ContentBlock> b) {
  // The content variant holds the block list here rather than a plain string.
  return Message{.Role = role, .Content = std::move(b)};
}
const std::vector<ContentBlock>& BlocksOf(const Message& m) {
  // std::get throws if the message holds a plain string, which fails the calling test instead of
  // reading wrong data.
  return std::get<std::vector<ContentBlock>>(m.Content);
}

TEST(NormalizeMessagesTest, CopilotSanitisesAndFillsIdentifiers) {
  const std::vector<Message> in = {
      Message{.Role = Role::kUser, .Content = std::string("hi: a.b")},
      Blocks(Role::kAssistant, {ContentBlock{.Type = BlockType::kText, .Text = " "},
                                ContentBlock{.Type = BlockType::kToolUse,
                                             .ID = "fn:read.1",
                                             .Name = "read",
                                             .Input = Json{{"p", "a.b"}}},
                                ContentBlock{.Type = BlockType::kToolUse, .Name = "ls"}}),
      Blocks(
          Role::kUser,
          {ContentBlock{.Type = BlockType::kToolResult, .ToolUseID = "fn:read.1", .Content = "x:y"},
           ContentBlock{.Type = BlockType::kToolResult, .ToolUseID = "orig-id_9"}}),
  };
  // A copy taken before the call, compared afterwards to show that the input is not touched.
  const std::vector<Message> before = in;
  auto out = NormalizeMessages(in, "copilot");
  ASSERT_EQ(out.size(), 3u);
  // Plain-string content keeps its ':' and '.'; only identifiers are rewritten.
  EXPECT_EQ(std::get<std::string>(out[0].Content), "hi: a.b");
  const auto& calls = BlocksOf(out[1]);
  ASSERT_EQ(calls.size(), 3u);  // blank text is kept for copilot
  // Each character outside [a-zA-Z0-9_-] becomes '_': "fn:read.1" turns into "fn_read_1".
  EXPECT_EQ(calls[1].ID, "fn_read_1");
  // The call's input object passes through unchanged, with its own "a.b" value.
  EXPECT_EQ(calls[1].Input, (Json{{"p", "a.b"}}));
  // The call with no identifier gets a generated one of the generateNormalizeID form.
  EXPECT_TRUE(RE2::FullMatch(calls[2].ID, "call_[0-9a-f]{24}")) << calls[2].ID;
  const auto& results = BlocksOf(out[2]);
  // The result is renamed exactly as its call was, so the two still pair up after normalizing.
  EXPECT_EQ(results[0].ToolUseID, "fn_read_1");
  EXPECT_EQ(results[0].Content, Json("x:y"));
  // An identifier that already has the allowed form is kept as it is.
  EXPECT_EQ(results[1].ToolUseID, "orig-id_9");
  // The input is a copy the caller still owns unchanged.
  EXPECT_EQ(BlocksOf(in[1])[1].ID, "fn:read.1");
  EXPECT_TRUE(BlocksOf(in[1])[2].ID.empty());
  EXPECT_EQ(BlocksOf(in[2])[0].ToolUseID, BlocksOf(before[2])[0].ToolUseID);
}

TEST(NormalizeMessagesTest, AnthropicDropsBlankAssistantText) {
  const std::vector<Message> in = {
      Blocks(Role::kUser, {ContentBlock{.Type = BlockType::kText, .Text = ""}}),
      Blocks(Role::kAssistant,
             {ContentBlock{.Type = BlockType::kText, .Text = " \n"},
              ContentBlock{.Type = BlockType::kToolUse, .ID = "a.b", .Name = "x"}}),
      Blocks(Role::kAssistant, {ContentBlock{.Type = BlockType::kText, .Text = ""}}),
  };
  for (std::string_view name : {"anthropic", "bedrock"}) {
    auto out = NormalizeMessages(in, name);
    ASSERT_EQ(out.size(), 3u);
    // The user's empty text block survives, so only assistant text is filtered.
    EXPECT_EQ(BlocksOf(out[0]).size(), 1u) << name;  // user messages are left alone
    ASSERT_EQ(BlocksOf(out[1]).size(), 1u) << name;
    // The whitespace-only " \n" block counts as blank and is dropped, and "a.b" becomes "a_b".
    EXPECT_EQ(BlocksOf(out[1])[0].ID, "a_b") << name;
    EXPECT_EQ(BlocksOf(out[2]).size(), 1u) << name;  // nothing would remain
  }
}

TEST(NormalizeMessagesTest, MistralIdentifiersAndAlternation) {
  const std::vector<Message> in = {
      Message{.Role = Role::kUser, .Content = std::string("a")},
      Message{.Role = Role::kUser, .Content = std::string("b")},
      Blocks(Role::kAssistant,
             {ContentBlock{.Type = BlockType::kToolUse, .ID = "call_ab-cd_ef12345", .Name = "x"}}),
      Blocks(Role::kUser,
             {ContentBlock{.Type = BlockType::kToolResult, .ToolUseID = "call_ab-cd_ef12345"}}),
  };
  auto out = NormalizeMessages(in, "mistral");
  // Five messages come out of four: a filler assistant message goes between the two adjacent user
  // messages.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].Role, Role::kAssistant);
  EXPECT_EQ(std::get<std::string>(out[1].Content), "I understand. Please continue.");
  // "call_ab-cd_ef12345" loses '_' and '-' to give "callabcdef12345", which is cut to nine
  // characters: "callabcde".
  EXPECT_EQ(BlocksOf(out[3])[0].ID, "callabcde");
  // The tool result follows its call's new identifier.
  EXPECT_EQ(BlocksOf(out[4])[0].ToolUseID, "callabcde");
}

TEST(NormalizeMessagesTest, OtherNamesAndEmptyList) {
  // An empty list gives an empty result even for a name that would otherwise be rewritten.
  EXPECT_TRUE(NormalizeMessages({}, "copilot").empty());
  const std::vector<Message> in = {
      Blocks(Role::kAssistant, {ContentBlock{.Type = BlockType::kToolUse, .ID = "a:b"},
                                ContentBlock{.Type = BlockType::kText, .Text = ""}})};
  auto out = NormalizeMessages(in, "openai");
  // A name with no rules leaves a ':' identifier and an empty text block as they are.
  EXPECT_EQ(BlocksOf(out[0])[0].ID, "a:b");
  EXPECT_EQ(BlocksOf(out[0]).size(), 2u);
}

TEST(NormalizeMistralToolCallIDTest, Table) {
  struct Case {
    std::string in, want;
  };
  // Padding is added on the right: "abc" becomes "abc000000", and "call_0123456789abcdef" is
  // stripped to "call0123456789abcdef" and then cut to "call01234".
  const std::vector<Case> cases = {
      {"abc", "abc000000"},
      {"", "000000000"},
      {"a-b_c.d:e", "abcde0000"},
      {"123456789", "123456789"},
      {"call_0123456789abcdef", "call01234"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMistralToolCallID(c.in), c.want) << c.in;
}

TEST(GenerateNormalizeIDTest, Form) {
  EXPECT_TRUE(RE2::FullMatch(generateNormalizeID(), "call_[0-9a-f]{24}"));
}

}  // namespace
}  // namespace nimbo::provider
