/*
 * Runs one exchange through a body sink, recording status and body in a WholeReply; pieces of a
 * non-200 reply go to an ErrorBody instead, whose text becomes the body at the end.
 */
#include "internal/provider/whole_reply.h"

namespace nimbo::provider {

WholeReply ReadWholeReply(const platform::HttpClient& client, const Context& ctx,
                          const platform::HttpRequest& req,
                          const std::function<void()>& on_progress) {
  WholeReply out;
  platform::ErrorBody failed;
  platform::BodySink sink{
      .on_response =
          [&](const platform::HttpResponse& r) {
            if (on_progress) on_progress();
            out.responded = true;
            out.status = r.status_code;
            return true;
          },
      .on_data =
          [&](std::string_view d) {
            if (on_progress) on_progress();
            if (out.status != 200) return failed.Append(d);
            out.body.append(d);
            return true;
          },
  };
  auto res = client.Do(ctx, req, sink);
  if (!res) out.error = res.error();
  // Status stays 0 when no reply came, so this also runs then.
  if (out.status != 200) out.body = failed.Text();
  return out;
}

}  // namespace nimbo::provider
