#include "internal/provider/responses.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "internal/config/models.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/provider/openai.h"
#include "internal/provider/reply.h"
#include "internal/provider/usage.h"

namespace nimbo::provider {

namespace {

std::string ResultText(const std::optional<Json>& content) {
  if (!content || content->is_null()) return "";
  if (content->is_string()) return content->get<std::string>();
  return platform::Marshal(*content);
}

const Json* Member(const Json& v, std::string_view key) {
  return v.is_object() ? platform::FindKey(v, key) : nullptr;
}

std::string Str(const Json& v, std::string_view key) {
  const Json* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

Usage UsageOf(const Json& response) {
  const Json* usage = Member(response, "usage");
  return usage != nullptr ? ResponsesUsage(*usage) : Usage{};
}

// The input items of the conversation.
Json InputItems(const std::vector<Message>& messages) {
  Json items = Json::array();
  for (const Message& m : messages) {
    const bool assistant = m.Role == "assistant";
    auto text_item = [&](const std::string& text) {
      items.push_back(Json{{"role", m.Role}, {"content", text}});
    };
    if (const auto* text = std::get_if<std::string>(&m.Content)) {
      if (!text->empty()) text_item(*text);
      continue;
    }
    const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content);
    if (blocks == nullptr) continue;
    std::string pending;  // text of this message not yet sent
    auto flush = [&] {
      if (!pending.empty()) text_item(pending);
      pending.clear();
    };
    for (const ContentBlock& b : *blocks) {
      if (b.Type == "text") {
        pending += b.Text;
      } else if (b.Type == "tool_use" && assistant && !b.Name.empty()) {
        flush();
        items.push_back(
            Json{{"type", "function_call"},
                 {"call_id", b.ID},
                 {"name", b.Name},
                 {"arguments", b.Input && b.Input->is_object() ? platform::Marshal(*b.Input)
                                                               : std::string("{}")}});
      } else if (b.Type == "tool_result" && !b.ToolUseID.empty()) {
        flush();
        items.push_back(Json{{"type", "function_call_output"},
                             {"call_id", b.ToolUseID},
                             {"output", ResultText(b.Content)}});
      }
    }
    flush();
  }
  return items;
}

nimbo::Error StatusFailure(const Reply& r) {
  std::string msg = r.body;
  if (auto parsed = platform::ParseJSON(r.body)) {
    if (const Json* e = Member(*parsed, "error"); e != nullptr) msg = Str(*e, "message");
  }
  return Errorf("error, status code: {}, status: {}, message: {}", r.status, r.status_line, msg);
}

}  // namespace

Status ResponsesStreamReader::Line(std::string_view raw) {
  std::string_view line = platform::TrimSpace(raw);
  if (!line.starts_with("data:")) return Ok();
  std::string_view payload = platform::TrimSpace(line.substr(5));
  if (payload == "[DONE]") return Ok();
  auto parsed = platform::ParseJSON(payload);
  if (!parsed) {
    if (unterminated() && platform::JsonCutShort(payload)) return Ok();
    return Stop(parsed.error());
  }
  return Event(*parsed);
}

Status ResponsesStreamReader::Stop(nimbo::Error e) {
  failure_ = std::move(e);
  return Fail(nimbo::Error("stop"));
}

Status ResponsesStreamReader::Emit(const StreamChunk& c) {
  if (auto st = callback_(c); !st) return Stop(st.error());
  return Ok();
}

Status ResponsesStreamReader::CloseText() {
  if (!textOpen_) return Ok();
  textOpen_ = false;
  return Emit(StreamChunk{.Type = "content_block_stop"});
}

Status ResponsesStreamReader::Event(const Json& ev) {
  const std::string type = Str(ev, "type");
  if (type == "response.created") {
    const Json* r = Member(ev, "response");
    MessageResponse head{
        .ID = r ? Str(*r, "id") : "", .Model = r ? Str(*r, "model") : "", .Role = "assistant"};
    return Emit(StreamChunk{.Type = "message_start", .Message = std::move(head)});
  }
  if (type == "response.output_text.delta") {
    if (!textOpen_) {
      if (auto st = Emit(StreamChunk{.Type = "content_block_start",
                                     .ContentBlock = ContentBlock{.Type = "text"}});
          !st) {
        return st;
      }
      textOpen_ = true;
    }
    return Emit(
        StreamChunk{.Type = "content_block_delta",
                    .Delta = provider::Delta{.Type = "text_delta", .Text = Str(ev, "delta")}});
  }
  if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
    return Emit(
        StreamChunk{.Type = "content_block_delta",
                    .Delta = provider::Delta{.Type = "text_delta", .Reasoning = Str(ev, "delta")}});
  }
  if (type == "response.output_item.done") {
    const Json* item = Member(ev, "item");
    if (item == nullptr || Str(*item, "type") != "function_call") return Ok();
    if (auto st = CloseText(); !st) return st;
    std::string id = Str(*item, "call_id");
    if (id.empty()) id = generateToolCallID();
    if (auto st = Emit(StreamChunk{
            .Type = "content_block_start",
            .ContentBlock =
                ContentBlock{
                    .Type = "tool_use",
                    .ID = std::move(id),
                    .Name = Str(*item, "name"),
                    .Input = ParseArguments(Str(*item, "arguments")).value_or(Json::object())}});
        !st) {
      return st;
    }
    return Emit(StreamChunk{.Type = "content_block_stop"});
  }
  if (type == "response.completed" || type == "response.incomplete") {
    if (auto st = CloseText(); !st) return st;
    complete_ = true;
    const Json* r = Member(ev, "response");
    StreamChunk stop{.Type = "message_stop"};
    if (r != nullptr) stop.Message = MessageResponse{.Usage = UsageOf(*r)};
    return Emit(stop);
  }
  if (type == "response.failed" || type == "error") {
    const Json* r = Member(ev, "response");
    const Json* err = r != nullptr ? Member(*r, "error") : &ev;
    std::string code = err ? Str(*err, "code") : "";
    std::string msg = err ? Str(*err, "message") : "";
    return Stop(Errorf("error, {}{}{}", code, code.empty() ? "" : ": ", msg));
  }
  return Ok();
}

bool UsesResponsesAPI(std::string_view model) {
  // OpenAI's own model, under whatever service's prefix ("openai/") it is
  // named.
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) {
    model.remove_prefix(slash + 1);
  }
  const config::ModelFacts f = config::FactsOf("openai", model);
  if (f.line != nullptr) return f.kind.api == config::ModelAPI::kResponses;
  // One the table does not know yet: OpenAI names its Responses-only
  // models so.
  return model.find("codex") != std::string_view::npos || model.ends_with("-pro");
}

Result<std::string> MarshalResponsesRequest(const MessageRequest& req, bool stream) {
  if (!std::isfinite(req.Temperature)) {
    return Failf("json: unsupported value: {}", req.Temperature);
  }
  Json body = Json::object();
  body["model"] = req.Model;
  body["input"] = InputItems(req.Messages);
  body["store"] = false;
  if (!req.System.empty()) body["instructions"] = req.System;
  if (req.MaxTokens > 0) body["max_output_tokens"] = req.MaxTokens;
  // The models served here are reasoning models, which take no temperature.
  if (req.Temperature != 0 && !IsReasoningModel(req.Model)) body["temperature"] = req.Temperature;
  if (stream) body["stream"] = true;
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const Tool& t : req.Tools) {
      Json fn{
          {"type", "function"}, {"name", t.Name}, {"parameters", t.InputSchema}, {"strict", false}};
      if (!t.Description.empty()) fn["description"] = t.Description;
      tools.push_back(std::move(fn));
    }
    body["tools"] = std::move(tools);
  }
  return platform::Marshal(body);
}

MessageResponse ConvertResponsesReply(const Json& reply) {
  MessageResponse r{.ID = Str(reply, "id"), .Model = Str(reply, "model"), .Role = "assistant"};
  bool called = false;
  if (const Json* output = Member(reply, "output"); output != nullptr && output->is_array()) {
    for (const Json& item : *output) {
      const std::string type = Str(item, "type");
      if (type == "message") {
        const Json* content = Member(item, "content");
        if (content == nullptr || !content->is_array()) continue;
        std::string text;
        for (const Json& part : *content) {
          if (Str(part, "type") == "output_text") text += Str(part, "text");
        }
        if (!text.empty()) r.Content.push_back(ContentBlock{.Type = "text", .Text = text});
      } else if (type == "function_call") {
        std::string id = Str(item, "call_id");
        r.Content.push_back(
            ContentBlock{.Type = "tool_use",
                         .ID = id.empty() ? generateToolCallID() : id,
                         .Name = Str(item, "name"),
                         .Input = ParseArguments(Str(item, "arguments")).value_or(Json::object())});
        called = true;
      }
    }
  }
  r.StopReason = called                                 ? "tool_use"
                 : Str(reply, "status") == "incomplete" ? "max_tokens"
                                                        : "end_turn";
  r.Usage = UsageOf(reply);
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

Result<MessageResponse> ResponsesClient::Create(const Context& ctx,
                                                const MessageRequest& req) const {
  const std::string what = opts_.name + " API error";
  auto body = MarshalResponsesRequest(req, false);
  if (!body) return FailWrap(what, body.error());
  Reply r = ReadReply(http_, ctx, NewRequest(std::move(*body), false));
  if (r.error) return FailWrap(what, *r.error);
  if (!r.ok()) return FailWrap(what, StatusFailure(r));
  auto parsed = platform::ParseJSON(r.body);
  if (!parsed) return FailWrap(what, parsed.error());
  return ConvertResponsesReply(*parsed);
}

Status ResponsesClient::Stream(const Context& ctx, const MessageRequest& req,
                               const StreamCallback& callback) const {
  auto body = MarshalResponsesRequest(req, true);
  if (!body) return FailWrap(opts_.name + " stream error", body.error());
  ResponsesStreamReader reader(callback);
  Reply r = ReadReply(http_, ctx, NewRequest(std::move(*body), true), {.body = &reader});
  if (!r.responded) return FailWrap(opts_.name + " stream error", r.Error());
  if (!r.ok()) return FailWrap(opts_.name + " stream error", StatusFailure(r));
  if (reader.failure()) return Fail(*reader.failure());
  if (reader.readError()) return FailWrap("stream receive error", *reader.readError());
  if (!reader.complete()) {
    return Fail(r.error ? IncompleteStream(*r.error) : IncompleteStream());
  }
  return Ok();
}

}  // namespace nimbo::provider
