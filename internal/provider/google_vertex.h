// The Vertex AI client: the Gemini request form (google.h) sent to the
// project and region that the environment names, or to the Gemini API when
// no project is set.
//
//   project set:  <regional host>/v1/projects/P/locations/R/publishers/google/models/M:METHOD
//   no project:   <Gemini API host>/v1beta/models/M:METHOD
//
// METHOD is "generateContent", or "streamGenerateContent?alt=sse" for a
// real stream of server-sent events handed on as they arrive. The project
// comes from GOOGLE_CLOUD_PROJECT (else GCLOUD_PROJECT), the region from
// GOOGLE_CLOUD_REGION (else "us-central1"), both read once when the client
// is built. GOOGLE_ACCESS_TOKEN, read for every request, is sent as a
// bearer token; without it the key goes in the "x-goog-api-key" header,
// never in the address.
//
// A reply whose status is not 200 comes back as the classified error of
// transform.h. The time limit (120 s) is on silence, connecting included:
// an answer that keeps arriving may take as long as it needs.
//
//   auto p = NewGoogleVertexProvider(project_key);
//   auto t = NewGoogleVertexProvider(key, {.vertex_base_url = srv.URL(),
//                                          .gemini_base_url = srv.URL()});
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/provider/provider.h"

namespace nimbo::provider {

inline constexpr std::string_view kGeminiAPIHost = "https://generativelanguage.googleapis.com";
inline constexpr std::chrono::milliseconds kVertexIdleTimeout{120'000};

struct GoogleVertexOptions {
  // Empty: the host of the region (VertexHost).
  std::string vertex_base_url{};
  // Used when no project is set; the "/v1beta" path is added.
  std::string gemini_base_url = std::string(kGeminiAPIHost);
  // Longest silence allowed, from the request to the first reply byte and
  // between bytes; zero turns the limit off.
  std::chrono::milliseconds idle_timeout = kVertexIdleTimeout;
};

class GoogleVertexProvider : public Provider {
 public:
  explicit GoogleVertexProvider(std::string api_key, GoogleVertexOptions opts = {});

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override;
  std::vector<std::string> Models() const override;
  std::string Name() const override { return "google-vertex"; }
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const StreamCallback& callback) override;

  // The address for a model, streaming or not; fails for a model name that
  // is no path (see EscapeModelPath) and for a region that is no host-name
  // label.
  Result<std::string> getEndpoint(const std::string& model, bool stream) const;

  // The reply of a 200, read loosely: what is missing or of another kind is
  // left out, so a reply without candidates is an empty "end_turn" reply.
  // Calls are named "call_<function>"; a repeated function gets
  // "call_<function>_2", "_3", ... so that each result finds its call.
  static Result<MessageResponse> parseResponse(std::string_view body, const std::string& model);

  const std::string& projectID() const { return projectID_; }
  const std::string& region() const { return region_; }

 private:
  Result<platform::HttpRequest> NewRequest(const MessageRequest& req, bool stream) const;

  std::string projectID_;
  std::string region_;
  std::string apiKey_;
  GoogleVertexOptions opts_;
  platform::HttpClient client_;
};

// The Vertex AI host of a location: "global" is aiplatform.googleapis.com,
// "us" and "eu" aiplatform.<location>.rep.googleapis.com, any other
// location <location>-aiplatform.googleapis.com.
std::string VertexHost(std::string_view location);

std::unique_ptr<GoogleVertexProvider> NewGoogleVertexProvider(std::string api_key,
                                                              GoogleVertexOptions opts = {});

}  // namespace nimbo::provider
