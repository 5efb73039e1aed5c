// The Gemini API client, and the request form it shares with Vertex AI.
//
// POST <base>/models/<model>:generateContent with the key in the
// "x-goog-api-key" header. The reply is always fetched whole; StreamMessage
// replays it in the stream vocabulary once it has arrived, so a streamed
// call shows nothing until the model has finished.
//
//   auto p = NewGoogleProvider(key);                          // the public API
//   auto t = NewGoogleProvider(key, srv.URL() + "/v1beta");   // a test server
//
// The key never goes into the address: addresses end up in error texts,
// and those reach standard error and the HTTP API's events. For the same
// reason no error text of these clients carries an address.
//
// The HTTP client has no time-out: only the caller's context ends a hung
// call. The object holds only its key, address and HTTP client.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/provider/provider.h"

namespace nimbo::provider {

inline constexpr std::string_view kGeminiBaseURL =
    "https://generativelanguage.googleapis.com/v1beta";

// Where the two Google services' request bodies differ.
enum class GeminiDialect {
  kGemini,  // tool results as text; any non-zero temperature sent
  kVertex,  // "system" messages dropped; tool results as JSON; temperature only > 0
};

// The generateContent body: "contents", and "systemInstruction",
// "generationConfig" and "tools" when there is something to put in them.
// A functionResponse is named after the call it answers, found among the
// calls of the nearest assistant message before it (the service refuses
// an unnamed response, and call identifiers repeat across steps).
Json BuildGeminiRequest(const MessageRequest& req, GeminiDialect dialect);
// The same, encoded; fails on a temperature JSON cannot hold.
Result<std::string> MarshalGeminiRequest(const MessageRequest& req, GeminiDialect dialect);

// The model name as it goes into an address: each "/"-separated segment
// percent-encoded (":" too, since it separates the model from the method),
// so a model name taken from a request cannot reach another path or add a
// query. Empty, "." and ".." segments are refused.
Result<std::string> EscapeModelPath(std::string_view model);

// The error of a failed transfer without the address that the HTTP layer
// puts in front of it.
nimbo::Error WithoutAddress(const nimbo::Error& err);

class GoogleProvider : public Provider {
 public:
  explicit GoogleProvider(std::string api_key, std::string base_url = std::string(kGeminiBaseURL));

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override;
  std::vector<std::string> Models() const override;
  std::string Name() const override { return "google"; }
  // A replay of CreateMessage's reply; a failed call emits nothing.
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const StreamCallback& callback) override;

  // The reply of a 200: text and function-call parts of the first
  // candidate; calls are named "call_1", "call_2", ... in each reply.
  static Result<MessageResponse> parseResponse(std::string_view body, const std::string& model);

 private:
  std::string apiKey_;
  std::string baseURL_;
  platform::HttpClient client_;
};

std::unique_ptr<GoogleProvider> NewGoogleProvider(
    std::string api_key, std::string base_url = std::string(kGeminiBaseURL));

}  // namespace nimbo::provider
