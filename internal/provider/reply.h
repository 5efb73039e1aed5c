// The one reading of a model service's HTTP reply, shared by every client.
//
// Status 200 is the answer: its body goes to the client's reader as it
// arrives (a BodyReader), or is kept whole when there is none. Every other
// status is a failure: its body is kept up to platform::kMaxErrorBody
// (marked when cut), since it goes into an error text, and no reader sees
// it. With a silence limit the exchange ends when the service has sent
// nothing for that long, connecting included (IdleWatch); the error then
// says "timeout", which the engine retries. A long answer that keeps
// arriving is never cut off.
//
//   ChatStreamReader reader(handler);
//   Reply r = ReadReply(http_, ctx, req, {.body = &reader});
//   if (!r.responded) return FailWrap("failed to send request", r.Error());
//   if (!r.ok()) return Failf("API error ({}): {}", r.status, r.body);
//   // the reader's outcome; r.error when the transfer broke after the status
//
// A client keeps only its framing (which lines or frames mean what) and the
// mapping of its service's events onto chunks; LineReader is the line
// framing of the server-sent-event services.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/lines.h"

namespace nimbo::provider {

// The one status every service answers a model call with.
inline constexpr int kReplyStatus = 200;

// Takes the body of a 200 reply as it arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Body bytes in any pieces. False stops the transfer.
  virtual bool Feed(std::string_view data) = 0;
  // The transfer ended without failing: the body is all there (or the
  // reader had stopped it). False when reading stops here.
  virtual bool Finish() = 0;
};

// A body read as lines: each ends at "\n" (a "\r" before it dropped) and
// holds at most platform::kMaxLineBytes; a last line without its line break
// is handed out by Finish. Line returning an error stops the reading; the
// subclass keeps why. A line over the limit stops it too (readError()).
class LineReader : public BodyReader {
 public:
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool Feed(std::string_view data) override;
  bool Finish() override;

  bool stopped() const { return stopped_; }
  // The line framing's own failure ("token too long"); nullopt when Line
  // stopped the reading, or nothing did.
  const std::optional<nimbo::Error>& readError() const { return readError_; }

 protected:
  LineReader();

  virtual Status Line(std::string_view line) = 0;
  // The line in hand is the body's last and came without its line break:
  // the connection closed there, perhaps inside an event.
  bool unterminated() const { return unterminated_; }

 private:
  bool After(const Status& st);

  platform::LineSplitter splitter_;
  bool stopped_ = false;
  bool byLine_ = false;  // the last error came from Line
  bool unterminated_ = false;
  std::optional<nimbo::Error> readError_;
};

struct ReplyOptions {
  // Takes a 200 body; without one it is kept whole in Reply::body.
  BodyReader* body = nullptr;
  // The longest silence of the service; zero: none.
  std::chrono::milliseconds idle_timeout{0};
};

struct Reply {
  bool responded = false;   // a status line arrived
  int status = 0;
  std::string status_line;  // "429 Too Many Requests"
  // Of a failed reply: its "Retry-After" and "Retry-After-Ms" headers, the
  // service's word on when to ask again.
  nimbo::Error::RetryHeaders retry_headers;
  // A whole 200 body (no reader), or a failed reply's body, bounded. What
  // arrived of a failed reply is kept even when reading it broke off: it is
  // the best account of the failure there is.
  std::string body;
  // The transfer's failure, before or after the status line; a silence that
  // ended it reads as the time-out, a cancellation as itself.
  std::optional<nimbo::Error> error;

  bool ok() const { return responded && status == kReplyStatus; }
  // The failure of a reply that never came.
  nimbo::Error Error() const { return error ? *error : nimbo::Error("no reply"); }
};

// A failed reply's error carrying the reply's retry advice, so that the
// engine's retry rule can wait as long as the service asked.
nimbo::Error WithRetryAdvice(nimbo::Error e, const Reply& r);

// Sends `req` and reads the reply. A 200 body goes to opts.body, whose
// Finish is called when the transfer ended without failing.
Reply ReadReply(const platform::HttpClient& client, const Context& ctx,
                const platform::HttpRequest& req, const ReplyOptions& opts = {});

}  // namespace nimbo::provider
