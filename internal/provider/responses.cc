/*
 * Speaks the Responses style of model API: it turns a conversation into input items, writes the
 * request body, and turns a reply, whole or streamed as server-sent events, into a MessageResponse
 * or a series of StreamChunks. Reasoning items from a reply are stored with an origin, and
 * InputItems sends them back only to that same origin, each placed before the call or text it led
 * to. ResponsesStreamReader keeps state across events (the open text block, the calls and messages
 * already handed on, the items seen done), so the closing event's output list adds nothing twice.
 * Create and Stream resend a request at most twice, each time dropping one parameter the service
 * refused.
 */
#include "internal/provider/responses.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "internal/config/models.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/provider/openai.h"
#include "internal/provider/reply.h"
#include "internal/provider/routing.h"
#include "internal/provider/usage.h"

namespace nimbo::provider {

namespace {

// Tool result content as text: absent or null gives "", a string stays as is, and any other value
// goes as its JSON text.
std::string ResultText(const std::optional<Json>& content) {
  if (!content || content->is_null()) return "";
  if (content->is_string()) return content->get<std::string>();
  return platform::Marshal(*content);
}

// Gives nullptr for any non-object, so callers can probe unchecked JSON without type checks of
// their own.
const Json* Member(const Json& v, std::string_view key) {
  return v.is_object() ? platform::FindKey(v, key) : nullptr;
}

// Gives "" when the key is missing or holds a non-string.
std::string Str(const Json& v, std::string_view key) {
  const Json* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

Usage UsageOf(const Json& response) {
  const Json* usage = Member(response, "usage");
  return usage != nullptr ? ResponsesUsage(*usage) : Usage{};
}

// The reasoning items of an assistant message that go back to `origin`:
// those it made, each keyed by the call it led to ("" for text).
std::vector<std::pair<std::string, Json>> ReasoningFor(const Message& m,
                                                       const std::string& origin) {
  std::vector<std::pair<std::string, Json>> out;
  const Json& items = m.Reasoning.Items;
  // Reasoning goes back only to the origin that produced it; an empty origin, another origin or a
  // non-array store gets none.
  if (origin.empty() || m.Reasoning.Origin != origin || !items.is_array()) return out;
  for (const Json& e : items) {
    const Json* item = Member(e, "item");
    if (item == nullptr || !item->is_object()) continue;
    out.emplace_back(Str(e, "before"), *item);
  }
  return out;
}

// The input items of the conversation.
Json InputItems(const std::vector<Message>& messages, const std::string& origin) {
  Json items = Json::array();
  for (const Message& m : messages) {
    const bool assistant = m.Role == Role::kAssistant;
    // A reasoning item goes just before the item that followed it; one
    // whose call is not sent stays out too, since the service refuses a
    // reasoning item without the item it led to.
    auto reasoning =
        assistant ? ReasoningFor(m, origin) : std::vector<std::pair<std::string, Json>>{};
    // Pushes, in stored order, every reasoning item keyed to `key`; a key no item matches pushes
    // nothing.
    auto reasoning_before = [&](const std::string& key) {
      for (const auto& [before, item] : reasoning) {
        if (before == key) items.push_back(item);
      }
    };
    auto text_item = [&](const std::string& text) {
      reasoning_before("");
      items.push_back(Json{{"role", m.Role.Text()}, {"content", text}});
    };
    // Plain string content becomes one text item; an empty string sends nothing.
    if (const auto* text = std::get_if<std::string>(&m.Content)) {
      if (!text->empty()) text_item(*text);
      continue;
    }
    const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content);
    if (blocks == nullptr) continue;
    // Adjacent text blocks join into one item: blocks "a", "b", then a tool use send one text item
    // "ab" before the call.
    std::string pending;  // text of this message not yet sent
    auto flush = [&] {
      if (!pending.empty()) text_item(pending);
      pending.clear();
    };
    for (const ContentBlock& b : *blocks) {
      if (b.Type == BlockType::kText) {
        pending += b.Text;
      } else if (b.Type == BlockType::kToolUse && assistant && !b.Name.empty()) {
        // A tool use counts only in an assistant message and with a name; arguments that are
        // missing or not an object go as "{}".
        flush();
        reasoning_before(b.ID);
        items.push_back(
            Json{{"type", "function_call"},
                 {"call_id", b.ID},
                 {"name", b.Name},
                 {"arguments", b.Input && b.Input->is_object() ? platform::Marshal(*b.Input)
                                                               : std::string("{}")}});
      } else if (b.Type == BlockType::kToolResult && !b.ToolUseID.empty()) {
        // A tool result needs the id of its call, and no reasoning goes before it.
        flush();
        items.push_back(Json{{"type", "function_call_output"},
                             {"call_id", b.ToolUseID},
                             {"output", ResultText(b.Content)}});
      }
    }
    // Text after the last call or result still goes out.
    flush();
  }
  return items;
}

// The reasoning items of a reply's output, in order, each keyed by the
// function call that came next ("" when a message did); an item that
// nothing followed (the reply was cut) is not kept.
Json AnchoredReasoning(const Json& output) {
  // Example: reasoning R1, reasoning R2, call c1, message M keeps R1 and R2 keyed "c1"; a
  // reasoning after M stays waiting and is dropped.
  Json kept = Json::array();
  Json waiting = Json::array();
  if (!output.is_array()) return kept;
  for (const Json& item : output) {
    const std::string type = Str(item, "type");
    if (type == "reasoning") {
      waiting.push_back(item);
      continue;
    }
    // Item types other than message and function_call neither release nor drop waiting reasoning;
    // it waits for the next call or message.
    std::string before;
    if (type == "function_call") {
      before = Str(item, "call_id");
    } else if (type != "message") {
      continue;
    }
    for (Json& r : waiting) kept.push_back(Json{{"before", before}, {"item", std::move(r)}});
    waiting = Json::array();
  }
  return kept;
}

// The reasoning summaries of a reply's output, as one text.
std::string SummaryText(const Json& output) {
  std::string text;
  if (!output.is_array()) return text;
  for (const Json& item : output) {
    if (Str(item, "type") != "reasoning" || !item.contains("summary")) continue;
    const Json& summary = item["summary"];
    if (!summary.is_array()) continue;
    for (const Json& part : summary) {
      const std::string piece = Str(part, "text");
      if (piece.empty()) continue;
      // Pieces are joined with a blank line; empty ones add no separator.
      if (!text.empty()) text += "\n\n";
      text += piece;
    }
  }
  return text;
}

ReasoningTrace TraceOf(const Json& output, const std::string& origin) {
  ReasoningTrace t;
  t.Text = SummaryText(output);
  Json items = AnchoredReasoning(output);
  // Summary text is always kept, but the items only with a non-empty origin, since ReasoningFor
  // sends nothing back without one.
  if (!items.empty() && !origin.empty()) {
    t.Items = std::move(items);
    t.Origin = origin;
  }
  return t;
}

// A function call item as a tool-use block: its arguments must have come
// whole, and an item the service left incomplete never did.
ContentBlock CallBlock(const Json& item) {
  std::string id = Str(item, "call_id");
  // A call with no call_id gets a generated id so a later tool result can refer to it.
  ContentBlock b = ChatToolUse(id.empty() ? generateToolCallID() : id, Str(item, "name"),
                               Str(item, "arguments"));
  // Input is set to an empty object when the built block has none, so it is always an object.
  if (!b.Input) b.Input = Json::object();
  if (Str(item, "status") == "incomplete") b.InputBroken = true;
  return b;
}

nimbo::Error StatusFailure(const Reply& r) {
  std::string msg = r.body;
  // When the body parses as JSON with an error member, its message replaces the raw body;
  // otherwise the whole body is the message.
  if (auto parsed = platform::ParseJSON(r.body)) {
    if (const Json* e = Member(*parsed, "error"); e != nullptr) msg = Str(*e, "message");
  }
  return Errorf("error, status code: {}, status: {}, message: {}", r.status, r.status_line, msg);
}

}  // namespace

Status ResponsesStreamReader::Line(std::string_view raw) {
  std::string_view line = platform::TrimSpace(raw);
  // Lines other than data lines (event names, comments, blank separators) are ignored, as is the
  // [DONE] marker.
  if (!line.starts_with("data:")) return Ok();
  std::string_view payload = platform::TrimSpace(line.substr(5));
  if (payload == "[DONE]") return Ok();
  auto parsed = platform::ParseJSON(payload);
  if (!parsed) {
    // A last line the connection cut inside its JSON is dropped rather than failed; Stream then
    // reports an incomplete stream unless a closing event had already come.
    if (unterminated() && platform::JsonCutShort(payload)) return Ok();
    return Stop(parsed.error());
  }
  return Event(*parsed);
}

Status ResponsesStreamReader::Stop(nimbo::Error e) {
  // The real cause goes to failure_; the placeholder only stops the line reading, and since it
  // comes from Line the LineReader keeps no readError for it.
  failure_ = std::move(e);
  return Fail(nimbo::Error("stop"));
}

Status ResponsesStreamReader::Emit(const StreamChunk& c) {
  // A callback error stops the stream the same way, and Stream returns it as failure().
  if (auto st = callback_(c); !st) return Stop(st.error());
  return Ok();
}

Status ResponsesStreamReader::CloseText() {
  if (!textOpen_) return Ok();
  textOpen_ = false;
  return Emit(StreamChunk{.Type = ChunkType::kBlockStop});
}

Status ResponsesStreamReader::Text(const std::string& piece) {
  // A text block opens on the first piece and stays open across deltas until a call or the reply's
  // end closes it.
  if (!textOpen_) {
    if (auto st = Emit(StreamChunk{.Type = ChunkType::kBlockStart,
                                   .ContentBlock = ContentBlock{.Type = BlockType::kText}});
        !st) {
      return st;
    }
    textOpen_ = true;
  }
  return Emit(StreamChunk{.Type = ChunkType::kBlockDelta,
                          .Delta = provider::Delta{.Type = "text_delta", .Text = piece}});
}

Status ResponsesStreamReader::Call(const Json& item) {
  // An item comes once when done and again in the reply's closing output:
  // it is handed on once, known by its call_id, else its item id.
  std::string key = Str(item, "call_id");
  // Without a call_id the item id keys the call, with a prefix so it cannot equal a call id.
  if (key.empty()) key = "item:" + Str(item, "id");
  if (std::find(calls_.begin(), calls_.end(), key) != calls_.end()) return Ok();
  ContentBlock b = CallBlock(item);
  // Any open text block ends before the call's block starts, so blocks never interleave.
  if (auto st = CloseText(); !st) return st;
  calls_.push_back(key);
  // A call goes out as one whole block, start then stop, with no argument deltas.
  if (auto st = Emit(StreamChunk{.Type = ChunkType::kBlockStart, .ContentBlock = std::move(b)});
      !st) {
    return st;
  }
  return Emit(StreamChunk{.Type = ChunkType::kBlockStop});
}

void ResponsesStreamReader::Spoken(const std::string& item_id) {
  // One delta without an item id sets unnamed_, and from then on no whole message is spoken, since
  // that delta cannot be matched to its message.
  if (item_id.empty()) {
    unnamed_ = true;
  } else if (std::find(spoken_.begin(), spoken_.end(), item_id) == spoken_.end()) {
    spoken_.push_back(item_id);
  }
}

Status ResponsesStreamReader::Message(const Json& item) {
  // A message whose text no delta brought (a refusal sent only whole) is
  // the answer all the same; one that came in pieces is not said twice.
  const std::string id = Str(item, "id");
  // Example: deltas for item m1 mark it spoken, so when m1 arrives done its text is skipped; a
  // refusal sent only whole as m2 is spoken here.
  if (unnamed_ || id.empty() || std::find(spoken_.begin(), spoken_.end(), id) != spoken_.end()) {
    return Ok();
  }
  spoken_.push_back(id);
  const Json* content = Member(item, "content");
  if (content == nullptr || !content->is_array()) return Ok();
  for (const Json& part : *content) {
    const std::string kind = Str(part, "type");
    std::string piece;
    if (kind == "output_text") {
      piece = Str(part, "text");
    } else if (kind == "refusal") {
      piece = Str(part, "refusal");
      // Only a non-empty refusal marks the reply refused.
      refused_ = refused_ || !piece.empty();
    }
    if (piece.empty()) continue;
    if (auto st = Text(piece); !st) return st;
  }
  return Ok();
}

Status ResponsesStreamReader::Event(const Json& ev) {
  const std::string type = Str(ev, "type");
  // The message opens with the reply's id and model, both empty when the response member is
  // missing.
  if (type == "response.created") {
    const Json* r = Member(ev, "response");
    MessageResponse head{
        .ID = r ? Str(*r, "id") : "", .Model = r ? Str(*r, "model") : "", .Role = Role::kAssistant};
    return Emit(StreamChunk{.Type = ChunkType::kMessageStart, .Message = std::move(head)});
  }
  if (type == "response.output_text.delta") {
    Spoken(Str(ev, "item_id"));
    return Text(Str(ev, "delta"));
  }
  if (type == "response.refusal.delta") {
    // What the model said in declining is the answer.
    refused_ = true;
    Spoken(Str(ev, "item_id"));
    return Text(Str(ev, "delta"));
  }
  // Reasoning deltas go out as delta chunks with no block of their own and leave an open text
  // block open.
  if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
    return Emit(
        StreamChunk{.Type = ChunkType::kBlockDelta,
                    .Delta = provider::Delta{.Type = "text_delta", .Reasoning = Str(ev, "delta")}});
  }
  if (type == "response.output_item.done") {
    const Json* item = Member(ev, "item");
    if (item == nullptr || !item->is_object()) return Ok();
    // Every done item is kept, so the trace can be built from them when the closing event lists no
    // output.
    done_.push_back(*item);
    if (Str(*item, "type") == "message") return Message(*item);
    if (Str(*item, "type") != "function_call") return Ok();
    return Call(*item);
  }
  if (type == "response.completed" || type == "response.incomplete") {
    const Json* r = Member(ev, "response");
    const Json none;
    const Json& response = r != nullptr ? *r : none;
    // A call the reply was cut inside is in its output, never done.
    const Json* output = Member(response, "output");
    const bool listed = output != nullptr && output->is_array() && !output->empty();
    // Call and Message skip what was already handed on, so walking the whole output again repeats
    // nothing.
    if (listed) {
      for (const Json& item : *output) {
        const std::string kind = Str(item, "type");
        Status st = kind == "function_call" ? Call(item) : kind == "message" ? Message(item) : Ok();
        if (!st) return st;
      }
    }
    if (auto st = CloseText(); !st) return st;
    // complete_ is set only here; Stream fails a transfer that ended without it.
    complete_ = true;
    MessageResponse tail{.StopReason = ResponsesStopReason(response, refused_, !calls_.empty()),
                         .Usage = UsageOf(response),
                         .Reasoning = TraceOf(listed ? *output : done_, origin_)};
    return Emit(StreamChunk{.Type = ChunkType::kMessageStop, .Message = std::move(tail)});
  }
  if (type == "response.failed" || type == "error") {
    const Json* r = Member(ev, "response");
    // A response.failed event carries its error under response.error; an error event carries code
    // and message at its top level.
    const Json* err = r != nullptr ? Member(*r, "error") : &ev;
    std::string code = err ? Str(*err, "code") : "";
    std::string msg = err ? Str(*err, "message") : "";
    // Example: code "rate_limit" and message "slow down" give "error, rate_limit: slow down";
    // without a code the colon is left out.
    return Stop(Errorf("error, {}{}{}", code, code.empty() ? "" : ": ", msg));
  }
  return Ok();
}

platform::Kind<StopReason> ResponsesStopReason(const Json& response, bool refused, bool called) {
  // A refusal outranks every other reason; an incomplete reply with no reason, or
  // max_output_tokens, hit the token limit; any other incomplete reason is parsed by name; a
  // finished reply stops for tool use when it made a call.
  if (refused) return StopReason::kRefusal;
  if (Str(response, "status") == "incomplete") {
    const Json* details = Member(response, "incomplete_details");
    std::string reason = details != nullptr ? Str(*details, "reason") : "";
    if (reason.empty() || reason == "max_output_tokens") return StopReason::kMaxTokens;
    return platform::Kind<StopReason>::Parse(reason);  // "content_filter"
  }
  return called ? StopReason::kToolUse : StopReason::kEndTurn;
}

bool UsesResponsesAPI(std::string_view model) {
  // OpenAI's own model, under whatever service's prefix ("openai/") it is
  // named.
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) {
    // Only the part after the last slash is looked up: "openai/gpt-x" is looked up as "gpt-x".
    model.remove_prefix(slash + 1);
  }
  const config::ModelFacts f = config::FactsOf("openai", model);
  if (f.line != nullptr) return f.kind.api == config::ModelAPI::kResponses;
  // One the table does not know yet: OpenAI names its Responses-only
  // models so.
  return model.find("codex") != std::string_view::npos || model.ends_with("-pro");
}

Result<std::string> MarshalResponsesRequest(const MessageRequest& req, bool stream,
                                            const ResponsesShape& shape) {
  // A zero temperature is never sent, nor one the shape rules out; a non-finite one fails the
  // request, as JSON has no such number.
  const bool temperature = req.Temperature != 0 && shape.temperature;
  if (temperature && !std::isfinite(req.Temperature)) {
    return Failf("json: unsupported value: {}", req.Temperature);
  }
  Json body = Json::object();
  body["model"] = req.Model;
  body["input"] = InputItems(req.Messages, shape.origin);
  // store is always false; include asks the reply to carry its reasoning's encrypted content, the
  // items that InputItems later sends back.
  body["store"] = false;
  if (shape.include_reasoning) body["include"] = Json::array({"reasoning.encrypted_content"});
  if (!req.System.empty()) body["instructions"] = req.System;
  // A non-positive MaxTokens leaves the output limit to the service.
  if (req.MaxTokens > 0) body["max_output_tokens"] = req.MaxTokens;
  if (temperature) body["temperature"] = req.Temperature;
  if (stream) body["stream"] = true;
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const Tool& t : req.Tools) {
      Json fn{
          {"type", "function"}, {"name", t.Name}, {"parameters", t.InputSchema}, {"strict", false}};
      // Each tool is a non-strict function; a description is added only when set.
      if (!t.Description.empty()) fn["description"] = t.Description;
      tools.push_back(std::move(fn));
    }
    body["tools"] = std::move(tools);
  }
  return platform::Marshal(body);
}

MessageResponse ConvertResponsesReply(const Json& reply, const std::string& origin) {
  MessageResponse r{.ID = Str(reply, "id"), .Model = Str(reply, "model"), .Role = Role::kAssistant};
  bool called = false;
  bool refused = false;
  const Json* output = Member(reply, "output");
  if (output != nullptr && output->is_array()) {
    for (const Json& item : *output) {
      const std::string type = Str(item, "type");
      if (type == "message") {
        const Json* content = Member(item, "content");
        if (content == nullptr || !content->is_array()) continue;
        // All text and refusal parts of one message join into a single text block; a message with
        // no text adds no block.
        std::string text;
        for (const Json& part : *content) {
          const std::string kind = Str(part, "type");
          if (kind == "output_text") {
            text += Str(part, "text");
          } else if (kind == "refusal") {
            // What the model said in declining is the answer.
            text += Str(part, "refusal");
            refused = true;
          }
        }
        if (!text.empty())
          r.Content.push_back(ContentBlock{.Type = BlockType::kText, .Text = text});
      } else if (type == "function_call") {
        r.Content.push_back(CallBlock(item));
        called = true;
      }
    }
  }
  r.StopReason = ResponsesStopReason(reply, refused, called);
  r.Usage = UsageOf(reply);
  // Without an output member the reply carries no reasoning trace.
  if (output != nullptr) r.Reasoning = TraceOf(*output, origin);
  return r;
}

platform::HttpRequest ResponsesClient::NewRequest(std::string body, bool stream) const {
  platform::HttpRequest r;
  r.method = "POST";
  std::string_view base = opts_.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  r.url = std::string(base) + "/responses";
  for (const auto& h : opts_.headers) r.headers.push_back(h);
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Accept", stream ? "text/event-stream" : "application/json");
  r.body = std::move(body);
  return r;
}

ResponsesClient::ResponsesClient(ResponsesOptions opts) : opts_(std::move(opts)) {
  // The default origin ties stored reasoning to this client's name and base URL, so reasoning is
  // replayed only to the same endpoint.
  if (opts_.origin.empty()) opts_.origin = opts_.name + " " + opts_.base_url;
}

// Refusals are looked up by base URL and model, the same key DropRefused remembers them under.
ResponsesShape ResponsesClient::ShapeFor(const MessageRequest& req) const {
  // The models served here reason and take no temperature, as do the
  // reasoning models; one the names do not tell is heard from the service.
  return {.temperature = !IsReasoningModel(req.Model) &&
                         !Refused(opts_.base_url, req.Model, kParamTemperature),
          .include_reasoning = !Refused(opts_.base_url, req.Model, kParamInclude),
          .origin = opts_.origin};
}

namespace {

// The parameter a failed reply refused, of those the request sent; it is
// remembered, and the caller sends the request once more without it.
bool DropRefused(const Reply& r, const std::string& base, const std::string& model,
                 ResponsesShape& shape) {
  std::optional<std::string> p;
  // Only the parameters this request actually sent are asked about, so a refusal is never put on
  // one already dropped.
  if (shape.temperature && shape.include_reasoning) {
    p = RefusedParameter(r.status, r.body, {kParamTemperature, kParamInclude});
  } else if (shape.temperature) {
    p = RefusedParameter(r.status, r.body, {kParamTemperature});
  } else if (shape.include_reasoning) {
    p = RefusedParameter(r.status, r.body, {kParamInclude});
  }
  if (!p) return false;
  RememberRefused(base, model, *p);
  (*p == kParamTemperature ? shape.temperature : shape.include_reasoning) = false;
  return true;
}

}  // namespace

Result<MessageResponse> ResponsesClient::Create(const Context& ctx,
                                                const MessageRequest& req) const {
  const std::string what = opts_.name + " API error";
  ResponsesShape shape = ShapeFor(req);
  // Once per parameter at most: each answer drops one.
  for (int tries = 0;; ++tries) {
    auto body = MarshalResponsesRequest(req, false, shape);
    if (!body) return FailWrap(what, body.error());
    Reply r = ReadReply(http_, ctx, NewRequest(std::move(*body), false));
    // A transfer error wins over the status, whether it came before or after the reply began.
    if (r.error) return FailWrap(what, *r.error);
    if (!r.ok()) {
      // tries < 2 allows at most three sends: the first plus one retry for each of the two
      // parameters.
      if (tries < 2 && DropRefused(r, opts_.base_url, req.Model, shape)) continue;
      return FailWrap(what, WithRetryAdvice(StatusFailure(r), r));
    }
    auto parsed = platform::ParseJSON(r.body);
    if (!parsed) return FailWrap(what, parsed.error());
    return ConvertResponsesReply(*parsed, opts_.origin);
  }
}

Status ResponsesClient::Stream(const Context& ctx, const MessageRequest& req,
                               const StreamCallback& callback) const {
  ResponsesShape shape = ShapeFor(req);
  for (int tries = 0;; ++tries) {
    auto body = MarshalResponsesRequest(req, true, shape);
    if (!body) return FailWrap(opts_.name + " stream error", body.error());
    // A fresh reader per attempt, so no state from a refused attempt carries over.
    ResponsesStreamReader reader(callback, opts_.origin);
    Reply r = ReadReply(http_, ctx, NewRequest(std::move(*body), true), {.body = &reader});
    if (!r.responded) return FailWrap(opts_.name + " stream error", r.Error());
    if (!r.ok()) {
      // Nothing reached the callback: a refused reply has no events.
      if (tries < 2 && DropRefused(r, opts_.base_url, req.Model, shape)) continue;
      return FailWrap(opts_.name + " stream error", WithRetryAdvice(StatusFailure(r), r));
    }
    // Checks run in order: a service error event or callback failure, then the line framing's own
    // failure, then a stream that closed before its closing event, carrying the transfer error
    // when there was one.
    if (reader.failure()) return Fail(*reader.failure());
    if (reader.readError()) return FailWrap("stream receive error", *reader.readError());
    if (!reader.complete()) {
      return Fail(r.error ? IncompleteStream(*r.error) : IncompleteStream());
    }
    return Ok();
  }
}

}  // namespace nimbo::provider
