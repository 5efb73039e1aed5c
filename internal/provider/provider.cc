/*
 * Shared provider machinery: builds a provider client by name, converts the common request,
 * response and stream types to ordered JSON and back, assembles stream chunks into a whole reply,
 * and maps stop reasons and error chains. CreateProvider looks the name up in the provider table
 * and switches on its client kind. Chat-completions rows are matched against kChatServices or else
 * get a generic client, and unknown names fall back to an OpenAI-compatible client when a base URL
 * was given. StreamAssembler takes chunks in stream order through Add or its Callback, buffering
 * the open block's text and JSON until that block's stop chunk. The Decode functions read
 * tolerantly through the field readers, pairing with ToJson without failing on missing or mistyped
 * members.
 */
#include "internal/provider/provider.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/config/providers.h"
#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"
#include "internal/provider/anthropic.h"
#include "internal/provider/bedrock.h"
#include "internal/provider/copilot.h"
#include "internal/provider/google.h"
#include "internal/provider/google_vertex.h"
#include "internal/provider/openai.h"
#include "internal/provider/openai_compatible.h"

namespace nimbo::provider {

namespace {

using platform::FindKey;

// Field readers for tolerant decoding: a member that is missing, null or of
// the wrong kind leaves the field as it is.
void ReadStr(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindKey(obj, key);
  if (v != nullptr && v->is_string()) out = v->get<std::string>();
}

// Signed integers are taken as they are. Unsigned values are taken only up to INT64_MAX, so
// 18446744073709551615 leaves out unchanged. Floats such as 3.5 are ignored.
void ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  }
}

void ReadObject(const Json& obj, std::string_view key, std::optional<Json>& out) {
  const Json* v = FindKey(obj, key);
  // Only objects are copied. An array, string or null leaves out as it was, which may be unset.
  if (v != nullptr && v->is_object()) out = *v;
}

void ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = FindKey(obj, key);
  if (v != nullptr && v->is_boolean()) out = v->get<bool>();
}

// The first specific code in an error's chain, so a wrapped cancellation
// stays recognisable after the text is replaced.
ErrorCode ChainCode(const nimbo::Error& e) {
  // Walks outward-in through Cause(). For example, an outer error with kUnknown whose cause has
  // kCanceled yields kCanceled.
  for (const nimbo::Error* p = &e; p != nullptr; p = p->Cause()) {
    if (p->Code() != ErrorCode::kUnknown) return p->Code();
  }
  return ErrorCode::kUnknown;
}

}  // namespace

nimbo::Error ClassifiedError::ToError() const {
  // The text is Message, but the code comes from Original's chain. With no Original, the code is
  // kUnknown.
  return nimbo::Error(Message, Original ? ChainCode(*Original) : ErrorCode::kUnknown);
}

// The tests expect "call_" followed by 24 lowercase hex digits.
std::string generateToolCallID() { return "call_" + platform::RandomHex(12); }

nimbo::Error IncompleteStream(const std::optional<nimbo::Error>& cause) {
  if (!cause) return nimbo::Error(std::string(kStreamIncomplete));
  for (ErrorCode code : {ErrorCode::kCanceled, ErrorCode::kDeadlineExceeded, ErrorCode::kTimeout}) {
    // Cancellation, deadline and timeout come back unchanged, so their text and code reach the
    // caller as is. Any other cause is wrapped under the incomplete-stream text.
    if (cause->Is(code)) return *cause;
  }
  return Wrap(std::string(kStreamIncomplete), *cause);
}

StopKind KindOfStop(std::string_view said) {
  // Sessions written before the reasons were mapped may hold a service's
  // word in its own case ("STOP", "MAX_TOKENS").
  const std::string reason = platform::ToLower(said);
  // The comparison runs after lowercasing, so "STOP" matches "stop". An empty reason counts as
  // finished.
  if (reason.empty() || reason == kStopEndTurn || reason == "stop_sequence" || reason == "stop" ||
      reason == "finish_reason_unspecified") {
    return StopKind::kFinished;
  }
  if (reason == kStopToolUse || reason == "tool_calls") return StopKind::kToolUse;
  // For example, "LENGTH" lowers to "length" and maps to kLength.
  if (reason == kStopMaxTokens || reason == "length") return StopKind::kLength;
  if (reason == kStopRefusal) return StopKind::kRefusal;
  if (reason == kStopContextWindow) return StopKind::kContextWindow;
  if (reason == kStopMalformedCall) return StopKind::kMalformedCall;
  // Chat completions' filter and Gemini's: the answer was withheld or cut
  // for what it said.
  static constexpr std::string_view kFiltered[] = {
      kStopContentFilter, "safety", "recitation",   "prohibited_content",
      "blocklist",        "spii",   "image_safety", "image_prohibited_content",
      "image_recitation"};
  for (std::string_view f : kFiltered) {
    if (reason == f) return StopKind::kFiltered;
  }
  // Any word not listed, including ones with surrounding spaces, falls here.
  return StopKind::kOther;
}

std::string GeminiStopReason(std::string_view finish_reason, bool has_calls) {
  std::string word = platform::ToLower(finish_reason);
  // An empty, "stop" or unspecified reason becomes tool_use when the reply carries calls, and
  // end_turn otherwise.
  if (word.empty() || word == "stop" || word == "finish_reason_unspecified") {
    return std::string(has_calls ? kStopToolUse : kStopEndTurn);
  }
  // Other words pass through only lowercased. For example, "SAFETY" becomes "safety", which
  // KindOfStop files under kFiltered.
  return word;  // "max_tokens" is already the engine's word
}

nimbo::Error PromptBlocked(std::string_view reason, std::string_view message) {
  std::string text = fmt::format("the service blocked the prompt ({})", reason);
  // With an empty message, the text ends at the parenthesised reason.
  if (!message.empty()) text += fmt::format(": {}", message);
  return nimbo::Error(std::move(text));
}

void StreamAssembler::Add(const StreamChunk& chunk) {
  const std::string& type = chunk.Type;
  if (type == "message_start") {
    // A message_start with no message changes nothing.
    if (!chunk.Message) return;
    reply_.ID = chunk.Message->ID;
    reply_.Model = chunk.Message->Model;
    reply_.Role = chunk.Message->Role;
    reply_.Usage = chunk.Message->Usage;
  } else if (type == "content_block_start") {
    // The position advances before the null check, so it stays in step with the count of start
    // chunks even when a block is missing.
    ++position_;
    if (!chunk.ContentBlock) return;
    reply_.Content.push_back(*chunk.ContentBlock);
    // The buffers reset on each start, so deltas always accumulate into the most recently started
    // block.
    text_.clear();
    json_.clear();
  } else if (type == "content_block_delta") {
    if (!chunk.Delta) return;
    const provider::Delta& d = *chunk.Delta;
    // Text and JSON deltas go to separate buffers. Reasoning below is gathered whatever the
    // delta's type.
    if (d.Type == "text_delta") {
      text_ += d.Text;
      if (listener_.on_text) listener_.on_text(d.Text);
    } else if (d.Type == "input_json_delta") {
      json_ += d.PartialJSON;
    }
    if (!d.Reasoning.empty()) {
      reply_.Reasoning.Text += d.Reasoning;
      if (listener_.on_reasoning) listener_.on_reasoning(d.Reasoning);
    }
    if (d.ReasoningDetails.is_array()) {
      Json& kept = reply_.Reasoning.Details;
      // Details already kept as a non-array are replaced by an empty array before new entries are
      // appended.
      if (!kept.is_array()) kept = Json::array();
      for (const Json& e : d.ReasoningDetails) kept.push_back(e);
    }
  } else if (type == "content_block_stop") {
    // A start without a block still moved the position, so the position can
    // lie past the last block; then there is nothing to complete.
    if (position_ < 0 || position_ >= static_cast<int64_t>(reply_.Content.size())) return;
    ContentBlock& b = reply_.Content[static_cast<size_t>(position_)];
    if (b.Type == "text") {
      // The joined deltas replace whatever text the start chunk carried.
      b.Text = text_;
    } else if (b.Type == "tool_use" && !json_.empty()) {
      auto parsed = platform::ParseJSON(json_);
      // A non-object or cut-off text such as "[1]" or "{\"pa" clears the input and marks it
      // broken. A later valid object clears the mark again.
      if (parsed && parsed->is_object()) {
        b.Input = std::move(*parsed);
        b.InputBroken = false;
      } else {
        // Arguments cut off by the output limit end here unfinished.
        b.Input.reset();
        b.InputBroken = true;
      }
    }
  } else if (type == "message_delta" || type == "message_stop") {
    // Counts may arrive only at the end (the output count always does), so
    // a later non-zero figure replaces the start's, each count on its own.
    if (chunk.Message) {
      const provider::Usage& u = chunk.Message->Usage;
      // For example, if the start gave input 12 and a message_delta gives input 0 and output 34,
      // the reply keeps 12 and 34.
      if (u.InputTokens != 0) reply_.Usage.InputTokens = u.InputTokens;
      if (u.OutputTokens != 0) reply_.Usage.OutputTokens = u.OutputTokens;
      if (u.CacheReadTokens != 0) reply_.Usage.CacheReadTokens = u.CacheReadTokens;
      if (u.CacheCreateTokens != 0) reply_.Usage.CacheCreateTokens = u.CacheCreateTokens;
      if (u.ReasoningTokens != 0) reply_.Usage.ReasoningTokens = u.ReasoningTokens;
      // The service's own reason is the reply's: a cut, refused or
      // filtered answer must not read as a finished one.
      if (!chunk.Message->StopReason.empty()) serviceStop_ = chunk.Message->StopReason;
      const ReasoningTrace& t = chunk.Message->Reasoning;
      // Items and their origin are replaced only by a non-empty array, so an empty one keeps what
      // was there.
      if (t.Items.is_array() && !t.Items.empty()) {
        reply_.Reasoning.Items = t.Items;
        reply_.Reasoning.Origin = t.Origin;
      }
      // A summary the service sent only whole, never as deltas.
      if (reply_.Reasoning.Text.empty()) reply_.Reasoning.Text = t.Text;
    }
    if (type == "message_delta") return;
    if (!serviceStop_.empty()) {
      reply_.StopReason = serviceStop_;
      return;
    }
    // With no service reason, any tool_use block makes the reason tool_use. Otherwise it is
    // end_turn.
    reply_.StopReason = kStopEndTurn;
    for (const auto& b : reply_.Content) {
      if (b.Type == "tool_use") {
        reply_.StopReason = kStopToolUse;
        break;
      }
    }
  }
}

StreamCallback StreamAssembler::Callback() {
  // The lambda captures this, so the assembler must outlive every stream that uses the callback.
  // It always returns Ok, so it never stops a stream.
  return [this](const StreamChunk& chunk) -> Status {
    Add(chunk);
    return Ok();
  };
}

OrderedJson ToJson(const ContentBlock& b) {
  // Keys keep insertion order. Empty strings, false flags and absent fields are left out, and an
  // empty input object is omitted as well.
  OrderedJson j = OrderedJson::object();
  j["type"] = b.Type;
  if (!b.Text.empty()) j["text"] = b.Text;
  if (!b.ID.empty()) j["id"] = b.ID;
  if (!b.Name.empty()) j["name"] = b.Name;
  if (b.Input && !b.Input->empty()) j["input"] = OrderedJson(*b.Input);
  if (!b.ToolUseID.empty()) j["tool_use_id"] = b.ToolUseID;
  // Content is written whenever it is set and not null, whatever its JSON kind.
  if (b.Content && !b.Content->is_null()) j["content"] = OrderedJson(*b.Content);
  if (b.IsError) j["is_error"] = true;
  if (!b.Reasoning.empty()) j["reasoning"] = b.Reasoning;
  if (!b.ThoughtSignature.empty()) j["thought_signature"] = b.ThoughtSignature;
  return j;
}

OrderedJson ToJson(const Message& m) {
  OrderedJson j = OrderedJson::object();
  j["role"] = m.Role;
  // A string becomes a JSON string, a block list becomes an array, and any other alternative
  // becomes null.
  if (const auto* text = std::get_if<std::string>(&m.Content)) {
    j["content"] = *text;
  } else if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content)) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& b : *blocks) arr.push_back(ToJson(b));
    j["content"] = std::move(arr);
  } else {
    j["content"] = nullptr;
  }
  return j;
}

OrderedJson ToJson(const provider::Tool& t) {
  OrderedJson j = OrderedJson::object();
  j["name"] = t.Name;
  j["description"] = t.Description;
  // The schema is copied even when null, giving "input_schema":null.
  j["input_schema"] = OrderedJson(t.InputSchema);
  return j;
}

OrderedJson ToJson(const MessageRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["model"] = r.Model;
  OrderedJson msgs = OrderedJson::array();
  for (const auto& m : r.Messages) msgs.push_back(ToJson(m));
  j["messages"] = std::move(msgs);
  // max_tokens is always written, even as zero. Temperature and top_p are written only when
  // non-zero, so an explicit 0 reads the same as unset.
  j["max_tokens"] = r.MaxTokens;
  if (r.Temperature != 0) j["temperature"] = r.Temperature;
  if (r.TopP != 0) j["top_p"] = r.TopP;
  if (!r.System.empty()) j["system"] = r.System;
  if (!r.Tools.empty()) {
    OrderedJson tools = OrderedJson::array();
    for (const auto& t : r.Tools) tools.push_back(ToJson(t));
    j["tools"] = std::move(tools);
  }
  if (r.Stream) j["stream"] = true;
  return j;
}

OrderedJson ToJson(const provider::Usage& u) {
  OrderedJson j = OrderedJson::object();
  // The input and output counts are always written. The other three are written only when
  // non-zero.
  j["input_tokens"] = u.InputTokens;
  j["output_tokens"] = u.OutputTokens;
  if (u.CacheReadTokens != 0) j["cache_read_tokens"] = u.CacheReadTokens;
  if (u.CacheCreateTokens != 0) j["cache_create_tokens"] = u.CacheCreateTokens;
  if (u.ReasoningTokens != 0) j["reasoning_tokens"] = u.ReasoningTokens;
  return j;
}

OrderedJson ToJson(const MessageResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["model"] = r.Model;
  j["role"] = r.Role;
  OrderedJson blocks = OrderedJson::array();
  for (const auto& b : r.Content) blocks.push_back(ToJson(b));
  j["content"] = std::move(blocks);
  j["stop_reason"] = r.StopReason;
  j["usage"] = ToJson(r.Usage);
  return j;
}

OrderedJson ToJson(const provider::Delta& d) {
  OrderedJson j = OrderedJson::object();
  j["type"] = d.Type;
  if (!d.Text.empty()) j["text"] = d.Text;
  if (!d.PartialJSON.empty()) j["partial_json"] = d.PartialJSON;
  if (d.Input && !d.Input->empty()) j["input"] = OrderedJson(*d.Input);
  if (!d.Reasoning.empty()) j["reasoning"] = d.Reasoning;
  return j;
}

OrderedJson ToJson(const StreamChunk& c) {
  OrderedJson j = OrderedJson::object();
  j["type"] = c.Type;
  if (c.Message) j["message"] = ToJson(*c.Message);
  // An index of 0 is left out of the object.
  if (c.Index != 0) j["index"] = c.Index;
  if (c.ContentBlock) j["content_block"] = ToJson(*c.ContentBlock);
  if (c.Delta) j["delta"] = ToJson(*c.Delta);
  return j;
}

ContentBlock DecodeContentBlock(const Json& v) {
  ContentBlock b;
  // A non-object gives a default block instead of an error.
  if (!v.is_object()) return b;
  ReadStr(v, "type", b.Type);
  ReadStr(v, "text", b.Text);
  ReadStr(v, "id", b.ID);
  ReadStr(v, "name", b.Name);
  ReadObject(v, "input", b.Input);
  ReadStr(v, "tool_use_id", b.ToolUseID);
  // Any non-null content is kept, whereas input is taken only when it is an object.
  if (const Json* c = FindKey(v, "content"); c != nullptr && !c->is_null()) b.Content = *c;
  ReadBool(v, "is_error", b.IsError);
  ReadStr(v, "reasoning", b.Reasoning);
  ReadStr(v, "thought_signature", b.ThoughtSignature);
  return b;
}

provider::Usage DecodeUsage(const Json& v) {
  provider::Usage u;
  if (!v.is_object()) return u;
  ReadInt(v, "input_tokens", u.InputTokens);
  ReadInt(v, "output_tokens", u.OutputTokens);
  ReadInt(v, "cache_read_tokens", u.CacheReadTokens);
  ReadInt(v, "cache_create_tokens", u.CacheCreateTokens);
  ReadInt(v, "reasoning_tokens", u.ReasoningTokens);
  return u;
}

MessageResponse DecodeMessageResponse(const Json& v) {
  MessageResponse r;
  if (!v.is_object()) return r;
  ReadStr(v, "id", r.ID);
  ReadStr(v, "model", r.Model);
  ReadStr(v, "role", r.Role);
  if (const Json* c = FindKey(v, "content"); c != nullptr && c->is_array()) {
    for (const auto& e : *c) r.Content.push_back(DecodeContentBlock(e));
  }
  ReadStr(v, "stop_reason", r.StopReason);
  // Usage is replaced only when the key exists. A non-object usage value gives all-zero counts.
  if (const Json* u = FindKey(v, "usage"); u != nullptr) r.Usage = DecodeUsage(*u);
  return r;
}

provider::Delta DecodeDelta(const Json& v) {
  provider::Delta d;
  if (!v.is_object()) return d;
  ReadStr(v, "type", d.Type);
  ReadStr(v, "text", d.Text);
  ReadStr(v, "partial_json", d.PartialJSON);
  ReadObject(v, "input", d.Input);
  ReadStr(v, "reasoning", d.Reasoning);
  return d;
}

namespace {

using ChatMaker = std::unique_ptr<Provider> (*)(std::string key, std::string base_url);

// Adapts each typed factory to the common ChatMaker signature, so that the table below can hold
// plain function pointers. The unique_ptr<P> converts to unique_ptr<Provider> on return.
template <typename P, std::unique_ptr<P> (*Factory)(std::string, std::string)>
std::unique_ptr<Provider> Make(std::string key, std::string base_url) {
  return Factory(std::move(key), std::move(base_url));
}

// The named types of the chat-completions services; what each is set up
// with is its row of the provider table (config/providers.h) and its lines
// of the model table (config/models.h). A kChat row without a type here
// gets the generic client as its row sets it up.
struct ChatService {
  std::string_view name;
  ChatMaker make;
};
// Each name in this table is distinct. The lookup compares exact names, case included.
constexpr ChatService kChatServices[] = {
    {"azure", Make<AzureOpenAIProvider, NewAzureOpenAIProvider>},
    {"groq", Make<GroqProvider, NewGroqProvider>},
    {"openrouter", Make<OpenRouterProvider, NewOpenRouterProvider>},
    {"mistral", Make<MistralProvider, NewMistralProvider>},
    {"cohere", Make<CohereProvider, NewCohereProvider>},
    {"together", Make<TogetherProvider, NewTogetherProvider>},
    {"replicate", Make<ReplicateProvider, NewReplicateProvider>},
    {"perplexity", Make<PerplexityProvider, NewPerplexityProvider>},
    {"xai", Make<XAIProvider, NewXAIProvider>},
    {"deepinfra", Make<DeepInfraProvider, NewDeepInfraProvider>},
    {"gitlab", Make<GitLabProvider, NewGitLabProvider>},
    {"cloudflare-workers-ai", Make<CloudflareWorkersAIProvider, NewCloudflareWorkersAIProvider>},
    {"cerebras", Make<CerebrasProvider, NewCerebrasProvider>},
    {"deepseek", Make<DeepSeekProvider, NewDeepSeekProvider>},
};

}  // namespace

Result<std::unique_ptr<Provider>> CreateProvider(std::string_view name, std::string key,
                                                 std::string base_url) {
  using config::ClientKind;
  // A name missing from the table gets kNone and reaches the fallback after the switch.
  const config::ProviderRow* row = config::FindProvider(name);
  const ClientKind kind = row != nullptr ? row->client : ClientKind::kNone;
  switch (kind) {
    case ClientKind::kAnthropic:
      return std::unique_ptr<Provider>(NewAnthropicProvider(
          std::move(key), base_url.empty() ? std::string(row->base_url) : std::move(base_url)));
    case ClientKind::kOpenAI:
      return std::unique_ptr<Provider>(NewOpenAIProvider(std::move(key), std::move(base_url)));
    case ClientKind::kCopilot: {
      // The Copilot client reads its login token when it is built, and
      // fails without one; the key plays no part.
      CopilotOptions opts;
      if (!base_url.empty()) opts.base_url = std::move(base_url);
      // A failure to build the client is returned as that client's own error.
      auto p = NewCopilotProvider(opts);
      if (!p) return Fail(p.error());
      return std::unique_ptr<Provider>(std::move(*p));
    }
    case ClientKind::kGoogle:
      // The one-argument form is used when the base URL is empty, so that the client's own default
      // applies.
      if (base_url.empty()) return std::unique_ptr<Provider>(NewGoogleProvider(std::move(key)));
      return std::unique_ptr<Provider>(NewGoogleProvider(std::move(key), std::move(base_url)));
    case ClientKind::kGoogleVertex:
      return std::unique_ptr<Provider>(
          NewGoogleVertexProvider(std::move(key), {.vertex_base_url = std::move(base_url)}));
    case ClientKind::kBedrock:
      // Signs with the AWS credentials of the environment, so the key plays
      // no part. No region is passed: the client takes AWS_DEFAULT_REGION,
      // then AWS_REGION, then "us-east-1", so that a cross-region profile
      // ("eu." models) is sent to, and signed for, the region it belongs to.
      return std::unique_ptr<Provider>(NewBedrockProvider("", {.base_url = std::move(base_url)}));
    case ClientKind::kChat:
      for (const ChatService& s : kChatServices) {
        // The first exact name match builds the typed client. Otherwise the generic chat client is
        // built with the name, as its row sets it up.
        if (s.name == name) return s.make(std::move(key), std::move(base_url));
      }
      return std::unique_ptr<Provider>(NewChatService(name, std::move(key), std::move(base_url)));
    case ClientKind::kNone:
      break;
  }
  // A name without a client of its own speaks chat completions at the
  // address the user gave it; without one there is nowhere its key may go.
  if (base_url.empty()) {
    return Failf(
        "provider '{}' has no client of its own and no base URL: set "
        "provider_config.{}.base_url in your settings to the address of its "
        "chat-completions API",
        name, name);
  }
  return std::unique_ptr<Provider>(
      NewOpenAICompatibleProvider(std::string(name), std::move(key), std::move(base_url)));
}

Result<std::unique_ptr<Provider>> CreateProvider(std::string_view name, std::string key,
                                                 const config::Config& cfg) {
  // The base URL the settings hold for the name is passed on, so it goes through the same choices
  // as an explicit one.
  return CreateProvider(name, std::move(key), cfg.GetBaseURL(std::string(name)));
}

}  // namespace nimbo::provider
