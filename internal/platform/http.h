// The one HTTP client (libcurl). TLS verification is on; redirects follow
// http and https only; no time-out unless the client is made with one (it
// then bounds the whole exchange, streamed body included); connecting, TLS
// handshake included, is limited to 30 seconds. Cancelling the context
// aborts a transfer at once. Thread-safe: one client may serve many threads.
//
// Errors are worded for the callers that classify them by text:
// "connection refused", "connection reset by peer", "timeout" (curl's
// time-outs), "context canceled". A URL's query never appears in an error.
//
// libcurl is opened (dlopen) on the first transfer, not at start: most
// commands never use the network and should not pay for loading it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; empty when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status_code = 0;
  // "200 OK", "429 Too Many Requests": the code and the server's reason
  // phrase, or the standard phrase when the server sends none.
  std::string status;
  Headers headers;
  // Empty when the body was streamed to a sink. A failure status (400 and
  // up) keeps at most kMaxErrorBody of it, marked when cut (ErrorBody).
  std::string body;
};

// A failed reply's body is kept only this far. An error page of megabytes
// says nothing its start does not, and the text goes on into error
// messages, the terminal and the HTTP API's events.
inline constexpr size_t kMaxErrorBody = 64 * 1024;
inline constexpr std::string_view kTruncatedMark = "… (truncated)";

// Collects a failed reply's body up to kMaxErrorBody, cut at a character
// boundary. Append returns false once more than the limit has come, so a
// sink can stop the transfer there.
class ErrorBody {
 public:
  bool Append(std::string_view chunk);
  bool full() const { return truncated_; }
  // The body kept, followed by kTruncatedMark when more arrived.
  std::string Text() const;

 private:
  std::string body_;
  bool truncated_ = false;
};

// The standard reason phrase for a status code ("Too Many Requests"); empty
// for unknown codes.
std::string_view StatusText(int code);

// Receives a streamed body. on_response is called once with status and
// headers before any data; returning false from either stops the transfer
// (Do then returns the response so far, without error).
struct BodySink {
  std::function<bool(const HttpResponse&)> on_response;
  std::function<bool(std::string_view chunk)> on_data;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};  // zero: none
  int max_redirects = 10;
  // For clients that fetch what others name (the web fetch tool): asked,
  // before any connection is made, with the host of the first request and
  // of every redirect and the addresses that host resolves to here (none
  // when it does not resolve), and again with each address a connection is
  // about to be made to; an error refuses the transfer and is its error.
  // Set, redirects are followed by the client itself, one asked hop at a
  // time, and a proxy's own lookups are covered by the first question.
  std::function<Status(std::string_view host, const std::vector<std::string>& addresses)>
      check_host{};
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {}

  // Whole body in the response.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;
  // Body delivered to the sink as it arrives.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, const BodySink& sink) const;

 private:
  HttpClientOptions opts_;
};

// Percent-encoding as query values need it (space as "+"), and as path
// segments need it (space as "%20").
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace nimbo::platform
