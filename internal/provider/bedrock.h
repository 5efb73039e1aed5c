// The Amazon Bedrock runtime client for Anthropic models.
//
//   POST <endpoint>/model/<model>/invoke                        whole reply
//   POST <endpoint>/model/<model>/invoke-with-response-stream   event stream
//
// The body is the Anthropic Messages request with "anthropic_version" in
// place of the model, which travels in the path (percent-encoded, so ":"
// is "%3A"). Every request is signed with AWS Signature Version 4 for the
// service "bedrock", from the credentials in AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN read when the client is
// built; the key the factory hands over is not used. A streamed reply is
// an AWS event stream (eventstream.h) whose event payloads carry the
// Anthropic stream events base64-encoded in "bytes"; they are handed on as
// chunks as each message arrives. A reply whose status is not 200 comes
// back as the classified error of transform.h.
//
// The time limit (120 s) is on silence, connecting included: an answer
// that keeps arriving may take as long as it needs.
//
//   auto p = NewBedrockProvider("us-east-1");
//   auto t = NewBedrockProvider("us-east-1", {.base_url = srv.URL()});
//
// Each call is independent; the object holds only its region, credentials,
// options and HTTP client, none of which changes, so calls may run
// concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/http.h"
#include "internal/provider/provider.h"

namespace nimbo::provider {

inline constexpr std::chrono::milliseconds kBedrockIdleTimeout{120'000};
inline constexpr std::string_view kBedrockAnthropicVersion = "bedrock-2023-05-31";

struct BedrockOptions {
  // Empty: "https://bedrock-runtime.<region>.amazonaws.com".
  std::string base_url{};
  // Longest silence allowed, from sending the request to the first reply
  // byte and between bytes; zero turns the limit off.
  std::chrono::milliseconds idle_timeout = kBedrockIdleTimeout;
  // The clock that dates signatures; null: the system's.
  const platform::Clock* clock = nullptr;
};

class BedrockProvider : public Provider {
 public:
  // An empty region is taken from AWS_DEFAULT_REGION, else AWS_REGION, else
  // "us-east-1".
  explicit BedrockProvider(std::string region, BedrockOptions opts = {});

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override;
  std::vector<std::string> Models() const override;
  std::string Name() const override { return "bedrock"; }
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const StreamCallback& callback) override;

  const std::string& region() const { return region_; }

  // The address of a model's invoke or streaming operation.
  std::string endpoint(std::string_view model, bool stream) const;

  // The request body of both operations, keys in sorted order.
  static Result<std::string> buildRequestBody(const MessageRequest& req);
  // A 200 reply, read loosely: members of the wrong kind are left out. Only
  // a body that is not a JSON object fails.
  static Result<MessageResponse> parseAnthropicResponse(std::string_view body,
                                                        const std::string& model);

  // Adds X-Amz-Date, X-Amz-Security-Token (with a session token),
  // X-Amz-Content-Sha256 and Authorization to a request whose method,
  // address, Content-Type and body are final. Fails without access key or
  // secret key.
  Status signRequest(platform::HttpRequest& request, std::string_view body) const;

  struct CanonicalHeaders {
    std::string block;           // "name:value\n" per signed header
    std::string signed_headers;  // "content-type;host;..."
  };
  // The headers that are signed: host (with a port that is not the
  // scheme's default), content-type and x-amz-*, by lower-cased name.
  static Result<CanonicalHeaders> buildCanonicalHeaders(const platform::HttpRequest& request);

  // HMAC-SHA256 chain of "AWS4"+secret over date, region, service and
  // "aws4_request"; raw bytes.
  std::string deriveSigningKey(std::string_view date, std::string_view service) const;

 private:
  Result<platform::HttpRequest> NewRequest(const MessageRequest& req, bool stream) const;

  std::string region_;
  std::string accessKey_;
  std::string secretKey_;
  std::string token_;
  BedrockOptions opts_;
  platform::HttpClient client_;
};

std::unique_ptr<BedrockProvider> NewBedrockProvider(std::string region, BedrockOptions opts = {});

// Lower-case hex SHA-256, and raw HMAC-SHA256.
std::string sha256Hex(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);

}  // namespace nimbo::provider
