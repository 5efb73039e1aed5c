// The streamed routes: a prompt's turn as server-sent events, and the event
// stream with its heartbeats.
#include "internal/server/server.h"

#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/providers.h"
#include "internal/engine/build.h"
#include "internal/server/exchange.h"

namespace nimbo::server {

using platform::Json;

namespace {

constexpr std::string_view kDoneFrame = "data: {\"type\":\"done\"}\n\n";
constexpr std::string_view kConnectedFrame = "data: {\"type\":\"connected\"}\n\n";
constexpr std::string_view kHeartbeatFrame = ": heartbeat\n\n";

}  // namespace

void Server::handlePrompt(ResponseWriter& w, const Request& r) {
  std::string message;
  Result<Json> body = parseBody(r.body);
  bool decoded = false;
  if (body) {
    platform::JsonReader reader(*body, "promptRequest");
    reader.Str("message", message);
    decoded = reader.ok();
  }
  if (!decoded) {
    writeError(w, 400, "Invalid request body");
    return;
  }
  Result<session::SessionPtr> s = store_.Get(r.id);
  if (!s) {
    writeError(w, 404, s.error().What());
    return;
  }
  const session::SessionPtr sess = *s;
  // Another process runs a turn of the session (the interface, another
  // server): refused at once, naming it. A turn of this process is waited
  // for instead, in the stream.
  if (std::optional<Error> held = store_.Turns().HeldElsewhere(r.id)) {
    writeError(w, 409, held->What());
    return;
  }

  setStreamHeaders(w);

  engine::BuildResult<std::unique_ptr<engine::PromptEngine>> built =
      engine::BuildEngine(store_, config_,
                          {.provider = sess->Provider,
                           .agent = sess->Agent,
                           .create_client =
                               [this](const std::string& name, std::string key) {
                                 return createProviderFromName(name, std::move(key));
                               },
                           .registry = &registry_});
  if (!built) {
    const bool noKey = built.error().step == engine::BuildFailure::Step::kKey;
    writeError(w, noKey ? 401 : 500,
               noKey ? config::MissingKeyMessage(sess->Provider) : built.error().error.What());
    return;
  }
  std::shared_ptr<engine::PromptEngine> engine = std::move(*built);

  const std::string id = sess->ID;
  Context life = life_;
  w.Stream([engine, id, message, life](EventSink& out) {
    // The stream's own closing frame is its one "done": the engine's,
    // which ends only some turns, is not sent as well.
    engine->OnStream([&out](const engine::StreamEvent& ev) {
      if (ev.Type == engine::kEventDone) return;
      out.Send(eventFrame(engine::ToJSON(ev)));
    });
    auto [ctx, cancel] = Context::WithCancel(life);
    Status st;
    {
      DisconnectWatcher watcher(out.connection(), cancel);
      st = engine->Run(ctx, id, message);
    }
    cancel();
    if (!st) {
      engine::StreamEvent failure{.Type = std::string(engine::kEventError),
                                  .Content = st.error().What()};
      out.Send(eventFrame(engine::ToJSON(failure)));
    }
    out.Send(kDoneFrame);
  });
}

void Server::handleSSE(ResponseWriter& w, const Request&) {
  setStreamHeaders(w);
  const std::chrono::milliseconds interval = options_.heartbeat;
  w.Stream([interval](EventSink& out) {
    out.Send(kConnectedFrame);
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      if (out.WaitGone(left)) return;
      if (std::chrono::steady_clock::now() >= next) {
        out.Send(kHeartbeatFrame);
        next += interval;
      }
    }
  });
}

}  // namespace nimbo::server
