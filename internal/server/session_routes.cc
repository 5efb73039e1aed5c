// The routes over stored sessions.
#include "internal/server/server.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/server/exchange.h"

namespace nimbo::server {

using platform::Json;

namespace {

// A session record in its compact JSON form, written from the record
// without a tree in between.
void writeSession(ResponseWriter& w, const session::Session& s, int status = 200) {
  w.SetHeader("Content-Type", "application/json");
  std::string body;
  session::AppendJSON(body, s, session::JsonForm::kCompact);
  body.push_back('\n');
  w.Write(status, std::move(body));
}

}  // namespace

void Server::handleListSessions(ResponseWriter& w, const Request&) {
  // Written directly rather than through a JSON tree, and streamed session
  // by session: this listing is the one reply that grows with the store
  // (about 200 bytes per session), and the store decodes sessions that are
  // not in memory one batch at a time for it.
  w.SetHeader("Content-Type", "application/json");
  w.Stream([this](EventSink& out) {
    constexpr size_t kFlushAt = 64 * 1024;
    std::string body = "[";
    bool first = true;
    (void)store_.ForEachSession([&](const session::Session& s) -> Status {
      if (!first) body.push_back(',');
      first = false;
      body += "{\"agent\":";
      platform::AppendQuoted(body, s.Agent);
      body += ",\"created_at\":";
      platform::AppendQuoted(body, s.CreatedAt.FormatRFC3339Nano());
      body += ",\"id\":";
      platform::AppendQuoted(body, s.ID);
      body += ",\"messages\":";
      body += std::to_string(s.Messages.size());
      body += ",\"model\":";
      platform::AppendQuoted(body, s.Model);
      body += ",\"status\":";
      platform::AppendQuoted(body, s.Status.Text());
      body += ",\"title\":";
      platform::AppendQuoted(body, s.Title);
      body += ",\"updated_at\":";
      platform::AppendQuoted(body, s.UpdatedAt.FormatRFC3339Nano());
      body.push_back('}');
      if (body.size() >= kFlushAt) {
        out.Send(body);
        body.clear();
      }
      return Ok();
    });
    body += "]\n";
    out.Send(body);
  });
}

void Server::handleCreateSession(ResponseWriter& w, const Request& r) {
  std::string agentName, model, providerName;
  bool decoded = false;
  if (Result<Json> body = parseBody(r.body)) {
    platform::JsonReader reader(*body, "createSessionRequest");
    reader.Str("agent", agentName);
    reader.Str("model", model);
    reader.Str("provider", providerName);
    decoded = reader.ok();
  }
  config_.Read([&](const config::Config& c) {
    if (!decoded) {
      agentName = c.default_agent;
      model = c.GetDefaultModel(c.provider);
      providerName = c.provider;
    }
    if (agentName.empty()) agentName = c.default_agent;
    if (providerName.empty()) providerName = c.provider;
    if (model.empty()) model = c.GetDefaultModel(providerName);
  });
  Result<session::SessionPtr> s = store_.Create(agentName, model, providerName);
  if (!s) {
    writeError(w, 500, s.error().What());
    return;
  }
  writeSession(w, **s, 201);
}

void Server::handleGetSession(ResponseWriter& w, const Request& r) {
  Result<session::SessionPtr> s = store_.Get(r.id);
  if (!s) {
    writeError(w, 404, s.error().What());
    return;
  }
  writeSession(w, **s);
}

void Server::handleDeleteSession(ResponseWriter& w, const Request& r) {
  if (Status st = store_.Delete(r.id); !st) {
    writeError(w, 404, st.error().What());
    return;
  }
  w.Write(204, "");
}

void Server::handleGetMessages(ResponseWriter& w, const Request& r) {
  Result<session::SessionPtr> s = store_.Get(r.id);
  if (!s) {
    writeError(w, 404, s.error().What());
    return;
  }
  // The list exactly as the session's own JSON form writes it.
  w.SetHeader("Content-Type", "application/json");
  std::string body;
  session::AppendMessagesJSON(body, **s, session::JsonForm::kCompact);
  body.push_back('\n');
  w.Write(200, std::move(body));
}

void Server::handleForkSession(ResponseWriter& w, const Request& r) {
  int atMessage = 0;
  if (Result<Json> body = parseBody(r.body)) {
    platform::JsonReader reader(*body, "forkSessionRequest");
    reader.Int("at_message", atMessage);
    if (!reader.ok()) atMessage = 0;
  }
  Result<session::SessionPtr> s = store_.Fork(r.id, atMessage);
  if (!s) {
    writeError(w, 500, s.error().What());
    return;
  }
  writeSession(w, **s, 201);
}

void Server::handleCompactSession(ResponseWriter& w, const Request& r) {
  if (Result<size_t> n = store_.Compact(r.id); !n) {
    writeError(w, 500, n.error().What());
    return;
  }
  writeJSON(w, Json{{"status", "compacted"}});
}

void Server::handleExportSession(ResponseWriter& w, const Request& r) {
  Result<std::string> data = store_.Export(r.id);
  if (!data) {
    writeError(w, 404, data.error().What());
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  // Export succeeds only for stored sessions, whose identifiers are plain
  // hex digits, so the name is safe in the header.
  w.SetHeader("Content-Disposition",
              fmt::format("attachment; filename=nimbo-session-{}.json", r.id));
  w.Write(200, std::move(*data));
}

void Server::handleImportSession(ResponseWriter& w, const Request& r) {
  Result<session::SessionPtr> s = store_.Import(r.body);
  if (!s) {
    // Data that is no session is the client's fault; a session that could
    // not be written is the server's, as for POST /session.
    const bool invalid = s.error().Message() == session::kInvalidSessionData;
    writeError(w, invalid ? 400 : 500, s.error().What());
    return;
  }
  writeSession(w, **s, 201);
}

}  // namespace nimbo::server
