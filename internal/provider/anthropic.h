// The Anthropic Messages API client.
//
// POST <base>/messages with the headers "x-api-key" and "anthropic-version";
// the reply is one JSON object, or with "stream": true a server-sent-event
// stream whose events already are this system's chunk vocabulary, so they
// are decoded by the records' JSON keys and handed on as they arrive.
//
//   auto p = NewAnthropicProvider(key);                 // the public API
//   auto t = NewAnthropicProvider(key, srv.URL() + "/v1");  // a test server
//
// The HTTP client has no time-out: only the caller's context ends a hung
// call. Each call is independent; the object holds only its key, address and
// HTTP client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/provider/provider.h"
#include "internal/provider/reply.h"

namespace nimbo::provider {

inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com/v1";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicProvider : public Provider {
 public:
  explicit AnthropicProvider(std::string api_key,
                             std::string base_url = std::string(kAnthropicBaseURL));

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override;
  std::vector<std::string> Models() const override;
  std::string Name() const override { return "anthropic"; }
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const StreamCallback& callback) override;

  // The wire form of the conversation, shared by both operations and by the
  // Bedrock client (the same Messages body): roles, identifiers and order
  // exactly as given; a call's input is always an object ({} when absent),
  // a result's content always a text ("" when absent) or a list.
  static Json convertMessages(const std::vector<Message>& messages);
  // The whole request body, keys in sorted order.
  static Result<std::string> BuildRequestBody(const MessageRequest& req, bool stream);

 private:
  platform::HttpRequest NewRequest(std::string body, bool stream) const;

  std::string apiKey_;
  std::string baseURL_;
  platform::HttpClient client_;
};

std::unique_ptr<AnthropicProvider> NewAnthropicProvider(
    std::string api_key, std::string base_url = std::string(kAnthropicBaseURL));

// One event payload (the text after "data: ") as a chunk, decoded by the
// records' JSON keys; nullopt when it is not an event object. Only the member
// that the event's type calls for is decoded. kGeneralOnly turns off the
// quick path for the common delta events, so tests can hold the two paths
// to the same results.
enum class EventDecoding { kAuto, kGeneralOnly };
std::optional<StreamChunk> DecodeStreamEvent(std::string_view payload,
                                             EventDecoding how = EventDecoding::kAuto);

// Reads the body of a streamed reply as it arrives and hands each event to
// the callback as a chunk. Lines end at "\n" (a trailing "\r" dropped) and
// may hold 1 MiB; only "data: " lines count; "[DONE]" ends the stream; a
// payload that is not an event object is skipped.
//
// An "error" event is passed on and then ends the stream as a failure
// carrying the service's error type and message: a reply the service gave up
// on must not pass for a finished one, or it would never be retried.
//
// The closing "message_stop" is the caller's: it depends on how the transfer
// ended.
class AnthropicStreamReader : public LineReader {
 public:
  enum class Outcome {
    kReading,         // more may come
    kDone,            // "[DONE]"
    kCallbackFailed,  // the callback returned error()
    kServiceError,    // an "error" event; error() says what the service said
    kReadFailed,      // a line over the limit; error() is the read error
  };

  explicit AnthropicStreamReader(StreamCallback callback);

  // Feed (body bytes in any pieces) and Finish (end of body, a last
  // unterminated line) are LineReader's.
  Outcome outcome() const;
  const std::optional<nimbo::Error>& error() const;
  // The service's "message_stop" (or "[DONE]") has arrived: the reply is
  // whole.
  bool complete() const { return complete_; }

 private:
  Status Line(std::string_view line) override;

  StreamCallback callback_;
  Outcome outcome_ = Outcome::kReading;
  std::optional<nimbo::Error> error_;
  bool complete_ = false;
};

}  // namespace nimbo::provider
