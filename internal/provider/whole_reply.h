// One exchange whose reply is read whole, for the clients that take a reply
// in one piece (Anthropic, Gemini, Bedrock, Vertex AI).
//
//   WholeReply r = ReadWholeReply(client_, ctx, request);
//   if (!r.responded) return FailWrap("failed to send request", *r.error);
//   if (r.error) return FailWrap("failed to read response", *r.error);
//   if (r.status != 200) return Failf("API error ({}): {}", r.status, r.body);
//
// Every status but 200 counts as a failure here, so its body is kept only up
// to platform::kMaxErrorBody (marked when cut): that body ends up in an
// error text.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"

namespace nimbo::provider {

struct WholeReply {
  bool responded = false;  // a status line arrived
  int status = 0;
  std::string body;
  std::optional<nimbo::Error> error;  // the transport's failure, before or after the reply
};

// on_progress runs on the status line and on every piece of body (a silence
// watchdog's Touch).
WholeReply ReadWholeReply(const platform::HttpClient& client, const Context& ctx,
                          const platform::HttpRequest& req,
                          const std::function<void()>& on_progress = {});

}  // namespace nimbo::provider
