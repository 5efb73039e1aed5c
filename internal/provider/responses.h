// OpenAI's Responses API, for the models the service serves only there (the
// codex family and the "-pro" models, which chat completions answers with
// 404 "only supported in v1/responses"). The OpenAI, Azure and Copilot
// clients send those models here and everything else to chat completions.
//
// POST <base>/responses; the conversation is the request's "input" list:
// user and assistant texts as messages, a tool call as a "function_call"
// item, its result as a "function_call_output" item; the system prompt is
// "instructions". Nothing is stored at the service ("store": false), so
// every call sends the whole conversation, as the other clients do.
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
bool UsesResponsesAPI(std::string_view model);

// The request body, keys in sorted order.
Result<std::string> MarshalResponsesRequest(const MessageRequest& req, bool stream);

struct ResponsesOptions {
  std::string base_url;  // "/responses" is added; a trailing "/" is dropped
  std::vector<std::pair<std::string, std::string>> headers;  // auth and the service's own
  std::string name;  // for error texts: "<name> API error: ..."
};

class ResponsesClient {
 public:
  explicit ResponsesClient(ResponsesOptions opts) : opts_(std::move(opts)) {}

  Result<MessageResponse> Create(const Context& ctx, const MessageRequest& req) const;
  Status Stream(const Context& ctx, const MessageRequest& req,
                const StreamCallback& callback) const;

 private:
  platform::HttpRequest NewRequest(std::string body, bool stream) const;

  ResponsesOptions opts_;
  platform::HttpClient http_;
};

// Reads a streamed reply's body as it arrives (Feed and Finish are
// LineReader's) and hands its events to the callback as chunks, as
// ResponsesClient::Stream does: "event:" lines name the event, "data:" lines
// carry it; the JSON's own "type" is what is read. A payload that does not
// parse, a "response.failed" or "error" event, or the callback's error stops
// the reading with failure() saying why. The callback is held by reference.
class ResponsesStreamReader : public LineReader {
 public:
  explicit ResponsesStreamReader(const StreamCallback& callback) : callback_(callback) {}

  // "response.completed" (or "response.incomplete") has arrived.
  bool complete() const { return complete_; }
  const std::optional<nimbo::Error>& failure() const { return failure_; }

 private:
  Status Line(std::string_view raw) override;
  Status Stop(nimbo::Error e);
  Status Emit(const StreamChunk& c);
  Status CloseText();
  Status Event(const Json& ev);

  const StreamCallback& callback_;
  bool textOpen_ = false;
  bool complete_ = false;
  std::optional<nimbo::Error> failure_;
};

// A whole reply body as the engine's record (also the "response" object of
// "response.completed").
MessageResponse ConvertResponsesReply(const Json& reply);

}  // namespace nimbo::provider
