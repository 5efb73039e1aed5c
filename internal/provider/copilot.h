// The GitHub Copilot chat client, registered as "copilot".
//
// Copilot speaks chat completions at its own address, with its own body
// ("top_p" and "n" of 1, the temperature always sent) and its own headers
// ("User-Agent" "Nimbo/2.0", "Openai-Intent" "conversation-edits", and the
// editor identification below: CopilotHeaders, sent on its Responses
// requests too). It
// authenticates with the token of the device-code login (copilot_login.h),
// read once when the provider is built; the key that the key lookup found
// plays no part.
//
//   auto p = NewCopilotProvider();      // fails when nobody has logged in
//   auto t = std::make_unique<CopilotProvider>(token,
//                CopilotOptions{.base_url = srv.URL()});   // a test server
//
// A streamed reply comes as one text block built from the pieces as they
// arrive; the tool calls, whose arguments come in pieces keyed by the
// call's index, follow as whole tool-use blocks at the finish chunk. The
// service's token counts are not passed on in a stream.
//
// Time limit: the client gives up when the service sends nothing for 120
// seconds, from connecting on and between any two bytes of the reply; a
// long answer that keeps arriving is never cut off. The error then says
// "timeout", which the engine retries.
//
// The object holds no mutable state; calls may run concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/provider/chat_client.h"
#include "internal/provider/provider.h"
#include "internal/provider/reply.h"
#include "internal/provider/responses.h"

namespace nimbo::provider {

inline constexpr std::string_view kCopilotBaseURL = "https://api.githubcopilot.com";
// The service refuses a chat request that does not say which editor sends
// it ("missing Editor-Version header for IDE auth") and one that names an
// editor it does not know ("unknown Editor-Version header for IDE auth").
// These are the values of the VS Code Copilot Chat integration, which the
// service knows; the version needs only the editor's "name/version" form.
inline constexpr std::string_view kCopilotEditorVersion = "vscode/1.95.0";
inline constexpr std::string_view kCopilotIntegrationID = "vscode-chat";
// Stream positions a tool call may take; a larger index is refused rather
// than grown into.
inline constexpr int64_t kMaxCopilotToolCalls = 256;

// The headers of every Copilot request, chat completions and Responses
// alike: the login token and the editor identification the service wants.
std::vector<std::pair<std::string, std::string>> CopilotHeaders(std::string_view token);

struct CopilotOptions {
  std::string base_url{kCopilotBaseURL};  // a trailing "/" is dropped
  // The longest silence of the service before the call fails (zero: none).
  std::chrono::milliseconds idle_timeout{120000};
};

class CopilotProvider : public Provider {
 public:
  explicit CopilotProvider(std::string auth_token, const CopilotOptions& opts = {});

  Result<MessageResponse> CreateMessage(const Context& ctx, const MessageRequest& req) override;
  std::vector<std::string> Models() const override;
  std::string Name() const override { return "copilot"; }
  Status StreamMessage(const Context& ctx, const MessageRequest& req,
                       const StreamCallback& callback) override;

  // The request body, keys sorted.
  static Json BuildRequestBody(const MessageRequest& req, bool stream);
  // The wire messages of normalised messages: a tool result goes out as a
  // "tool" message at once, ahead of the message that carried it, and only
  // when some assistant message of the conversation holds its call (the
  // service refuses a result without its call); texts of one message are
  // joined with "\n"; a message left with neither text nor tool calls is
  // not sent.
  static Json convertMessages(const std::vector<Message>& messages);
  // A whole reply body: "failed to parse response: ..." or
  // "no choices in response" on failure; "stop" becomes "end_turn".
  static Result<MessageResponse> parseOpenAIResponse(std::string_view body);

  const std::string& BaseURL() const { return baseURL_; }

 private:
  platform::HttpRequest NewRequest(const MessageRequest& req, bool stream) const;
  ResponsesClient Responses() const;
  bool OverResponses(std::string_view model) const;
  bool Heard(const Reply& r, const MessageRequest& req) const;

  std::string authToken_;
  std::string baseURL_;
  std::chrono::milliseconds idleTimeout_;
  platform::HttpClient client_;
};

// Reads the stored login token: "failed to get GitHub token: ..." when there
// is none.
Result<std::unique_ptr<CopilotProvider>> NewCopilotProvider(const CopilotOptions& opts = {});

}  // namespace nimbo::provider
