// OpenAI's Responses API, for the models the service serves only there (the
// codex family and the "-pro" models, which chat completions answers with
// 404 "only supported in v1/responses"). The OpenAI, Azure and Copilot
// clients send those models here and everything else to chat completions.
//
// POST <base>/responses; the conversation is the request's "input" list:
// user and assistant texts as messages, a tool call as a "function_call"
// item, its result as a "function_call_output" item; the system prompt is
// "instructions". Nothing is stored at the service ("store": false), so
// every call sends the whole conversation, as the other clients do; the
// model's reasoning comes back encrypted ("include") and is sent again
// with the conversation, before the calls it led to, to the service that
// made it and no other.
//
// A streamed reply is read from its events and handed on in the engine's
// vocabulary: "message_start" at "response.created", text pieces inside one
// text block, each function call as a whole tool-use block when its item is
// done, reasoning summaries as reasoning deltas, and "message_stop" with the
// counts at "response.completed". A stream that ends before
// "response.completed" fails with IncompleteStream.
//
//   ResponsesClient c({.base_url = "https://api.openai.com/v1",
//                      .headers = {{"Authorization", "Bearer " + key}}, .name = "openai"});
//   Status st = c.Stream(ctx, req, callback);
//
// The object holds no mutable state; calls may run concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http.h"
#include "internal/provider/provider.h"
#include "internal/provider/reply.h"

namespace nimbo::provider {

// Whether a model is one OpenAI serves only through the Responses API, with
// or without a service's "openai/" prefix: by its line of the model table
// (config/models.h), or for a model the table does not know, by OpenAI's
// naming of those models (an identifier holding "codex" or ending "-pro").
// A model neither tells is sent here once chat completions has said so
// (routing.h).
bool UsesResponsesAPI(std::string_view model);

// What of a request goes on the wire beyond the conversation.
struct ResponsesShape {
  // The sampling temperature, for a model that takes one (not a reasoning
  // model, and not refused by the service).
  bool temperature = true;
  // "include": ["reasoning.encrypted_content"], so that the reasoning can
  // go back with the next request (store is false).
  bool include_reasoning = true;
  // The client's origin (ResponsesOptions::origin): reasoning items kept
  // from this origin go back before the calls they led to; others stay out.
  std::string origin;
};

// The request body, keys in sorted order.
Result<std::string> MarshalResponsesRequest(const MessageRequest& req, bool stream,
                                            const ResponsesShape& shape = {});

struct ResponsesOptions {
  std::string base_url;  // "/responses" is added; a trailing "/" is dropped
  std::vector<std::pair<std::string, std::string>> headers;  // auth and the service's own
  std::string name;  // for error texts: "<name> API error: ..."
  // Who made a reply's reasoning items, kept with them: the service's name
  // and address. Empty: the name and base URL.
  std::string origin;
};

class ResponsesClient {
 public:
  explicit ResponsesClient(ResponsesOptions opts);

  // A refused sampling parameter or "include" is dropped and the request
  // sent once more; the refusal is remembered for the model (routing.h).
  Result<MessageResponse> Create(const Context& ctx, const MessageRequest& req) const;
  Status Stream(const Context& ctx, const MessageRequest& req,
                const StreamCallback& callback) const;

  const std::string& origin() const { return opts_.origin; }

 private:
  platform::HttpRequest NewRequest(std::string body, bool stream) const;
  ResponsesShape ShapeFor(const MessageRequest& req) const;

  ResponsesOptions opts_;
  platform::HttpClient http_;
};

// Reads a streamed reply's body as it arrives (Feed and Finish are
// LineReader's) and hands its events to the callback as chunks, as
// ResponsesClient::Stream does: "event:" lines name the event, "data:" lines
// carry it; the JSON's own "type" is what is read. A payload that does not
// parse, a "response.failed" or "error" event, or the callback's error stops
// the reading with failure() saying why. The callback is held by reference.
// A refusal's pieces are the answer's text, and so is a message item's text
// that no delta brought (it is taken whole from the item once it is done,
// or from the closing output); the closing "message_stop"
// carries the stop reason and the reply's reasoning items (from `origin`).
class ResponsesStreamReader : public LineReader {
 public:
  explicit ResponsesStreamReader(const StreamCallback& callback, std::string origin = "")
      : callback_(callback), origin_(std::move(origin)) {}

  // "response.completed" (or "response.incomplete") has arrived.
  bool complete() const { return complete_; }
  const std::optional<nimbo::Error>& failure() const { return failure_; }

 private:
  Status Line(std::string_view raw) override;
  Status Stop(nimbo::Error e);
  Status Emit(const StreamChunk& c);
  Status CloseText();
  Status Text(const std::string& piece);
  Status Call(const Json& item);
  // A message item done, or in the closing output: its text when no delta
  // brought it.
  Status Message(const Json& item);
  void Spoken(const std::string& item_id);
  Status Event(const Json& ev);

  const StreamCallback& callback_;
  std::string origin_;
  bool textOpen_ = false;
  bool complete_ = false;
  bool refused_ = false;
  std::vector<std::string> calls_;  // the calls handed on, by call_id
  std::vector<std::string> spoken_;  // message items whose text was handed on
  bool unnamed_ = false;             // a delta came without its item's id
  Json done_ = Json::array();       // output items as they were done
  std::optional<nimbo::Error> failure_;
};

// A whole reply body as the engine's record (also the "response" object of
// "response.completed"); reasoning items are kept from `origin`.
MessageResponse ConvertResponsesReply(const Json& reply, const std::string& origin = "");

// The stop reason of a reply: "tool_use" for a finished reply with calls,
// "refusal", an incomplete reply's reason ("max_output_tokens" is
// "max_tokens"), else "end_turn".
platform::Kind<StopReason> ResponsesStopReason(const Json& response, bool refused, bool called);

}  // namespace nimbo::provider
