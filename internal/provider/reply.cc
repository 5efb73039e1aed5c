/*
 * Reads one HTTP exchange into a Reply and splits a streamed body into lines for subclasses.
 * ReadReply sends each body piece by status: a 200 body goes to the given BodyReader or into
 * Reply::body, and any other status goes to an error buffer. LineReader sits between the transfer
 * and a subclass's Line.
 */
#include "internal/provider/reply.h"

#include "internal/platform/strings.h"
#include "internal/provider/idle_watch.h"

namespace nimbo::provider {

LineReader::LineReader()
    : splitter_([this](std::string_view line) -> Status {
        Status st = Line(line);
        // byLine_ is set on every line, so After can tell a Line failure from one the splitter
        // raises itself (an over-long line); only the latter becomes readError_.
        byLine_ = !st;
        return st;
      }) {}

bool LineReader::After(const Status& st) {
  if (st) return true;
  stopped_ = true;
  if (!byLine_ && !readError_) readError_ = st.error();
  return false;
}

bool LineReader::Feed(std::string_view data) {
  if (stopped_) return false;
  return After(splitter_.Feed(data));
}

bool LineReader::Finish() {
  if (stopped_) return false;
  // Set before the splitter's Finish, so a last line handed to Line during it already sees
  // unterminated() as true.
  unterminated_ = true;
  return After(splitter_.Finish());
}

nimbo::Error WithRetryAdvice(nimbo::Error e, const Reply& r) {
  return std::move(e).WithRetryAdvice(r.retry_headers);
}

Reply ReadReply(const platform::HttpClient& client, const Context& ctx,
                const platform::HttpRequest& req, const ReplyOptions& opts) {
  Reply out;
  platform::ErrorBody failed;
  IdleWatch watch(ctx, opts.idle_timeout);
  platform::BodySink sink{
      .on_response =
          [&](const platform::HttpResponse& r) {
            watch.Touch();
            out.responded = true;
            out.status = r.status_code;
            out.status_line = r.status;
            // Retry headers are gathered only from failed replies, with names matched ignoring
            // ASCII case.
            if (r.status_code != kReplyStatus) {
              for (const auto& [name, value] : r.headers) {
                if (platform::EqualFoldASCII(name, "retry-after") ||
                    platform::EqualFoldASCII(name, "retry-after-ms")) {
                  out.retry_headers.emplace_back(name, value);
                }
              }
            }
            return true;
          },
      .on_data =
          [&](std::string_view d) {
            watch.Touch();
            if (!out.ok()) return failed.Append(d);
            if (opts.body != nullptr) return opts.body->Feed(d);
            out.body.append(d);
            return true;
          },
  };
  auto res = client.Do(watch.ctx(), req, sink);
  if (!res) out.error = watch.Explain(res.error(), ctx);
  if (out.responded && !out.ok()) out.body = failed.Text();
  // Finish runs only for a 200 with a reader and no transfer error, so a broken transfer never
  // reaches the reader's end-of-body handling.
  if (out.ok() && opts.body != nullptr && !out.error) opts.body->Finish();
  return out;
}

}  // namespace nimbo::provider
