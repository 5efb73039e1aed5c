// The HTTP API: Nimbo offered to other programs over plain HTTP.
//
// A Server answers JSON routes over sessions, listings and four settings,
// runs prompts with their progress streamed as server-sent events, and keeps
// an event stream open with heartbeats. Every connection gets a thread of its
// own; a prompt runs its whole turn on its request's thread, and a client
// that goes away cancels the turn.
//
//   engine::SharedConfig settings(std::move(cfg));
//   std::unique_ptr<server::Server> srv =
//       server::New(settings, *store, tool::GetRegistry());
//   std::thread t([&] { st = srv->Start(); });   // blocks while serving
//   srv->Stop();                                  // Start: "http: Server closed"
//   t.join();
//
// Who may talk to it. The API runs tools, the shell among them, for whoever
// reaches it, so web pages the user visits must not:
//   - on a loopback address, a request whose Host is not the configured host
//     name, "localhost", "127.0.0.1" or "[::1]" (with the port) gets 403, which
//     defeats DNS rebinding;
//   - on a loopback address without a token, a connection whose client
//     socket another user of the machine made (the kernel's socket table
//     says whose) gets 403 on every route; the user the server runs as needs
//     nothing more;
//   - on any other address every request but a preflight needs
//     "Authorization: Bearer <token>" (the token from NIMBO_SERVER_TOKEN), and
//     Start refuses to run without a token; with a token set, so does every
//     request on a loopback address (other local users reach it too);
//   - a request with an Origin header gets 403 unless that origin is listed in
//     server.cors; only such an origin is echoed in
//     Access-Control-Allow-Origin;
//   - POST and PUT bodies must be application/json (415 otherwise), and bodies
//     are limited (413 above the limit) and share a budget while they are
//     read (503 when it stays full);
//   - a request whose framing is ambiguous (two Host headers, two lengths, a
//     length with Transfer-Encoding, folded or malformed header lines) gets
//     400, and a header block above 16 KiB gets 431, before any handler runs;
//     the connection then closes.
//
// Thread-safety: Start blocks on its caller's thread; Stop may be called from
// any thread, also before Start. The shared settings are read and changed
// under SharedConfig's lock; the Store and the Registry guard themselves.
// Destroy a Server only after Start has returned (or was never called): the
// destructor cancels running turns, ends open streams and waits for every
// connection thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/engine/prompt.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/provider/provider.h"
#include "internal/session/session.h"
#include "internal/tool/tool.h"

namespace nimbo::server {

// Start's error once Stop has been called.
inline constexpr std::string_view kServerClosed = "http: Server closed";
// The variable holding the bearer token that a server requires: always on
// a non-loopback address, and on loopback whenever it is set.
inline constexpr std::string_view kTokenEnv = "NIMBO_SERVER_TOKEN";
// The largest request body (413 above it); a session export larger than this
// cannot be imported over HTTP.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// What all request bodies being read at one time may hold together; a body
// that does not fit waits up to Options::body_wait, then gets 503.
inline constexpr size_t kBodyBudgetBytes = size_t{256} << 20;

using ProviderFactory = std::function<Result<std::unique_ptr<provider::Provider>>(
    const std::string& name, std::string key)>;

struct Options {
  // Required of every request when set, and set it must be when
  // server.hostname is not a loopback address; empty: none.
  std::string auth_token{};
  // Where the listening line goes; nullptr: standard output.
  std::ostream* out = nullptr;
  // Builds the provider of a prompt; empty: provider::CreateProvider.
  ProviderFactory create_provider{};
  std::chrono::milliseconds heartbeat{30000};
  size_t max_body_bytes = kMaxBodyBytes;
  size_t body_budget_bytes = kBodyBudgetBytes;
  std::chrono::milliseconds body_wait{2000};
};

struct Request;
class ResponseWriter;
class Router;
class HttpListener;
class BodyBudget;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on server.hostname (the loopback name when empty) and
  // server.port (4096 when 0), writes "Nimbo API server listening on
  // http://<host>:<port>" and serves until Stop. Returns the listening
  // failure, or kServerClosed after Stop.
  Status Start();
  // Stops accepting, closes idle connections and waits up to 5 seconds for
  // requests in progress (which it does not cancel). Error: "context
  // deadline exceeded" when some were still running. Before Start, makes
  // Start return kServerClosed at once.
  Status Stop();

 private:
  friend std::unique_ptr<Server> New(engine::SharedConfig& config, session::Store& store,
                                     tool::Registry& registry, Options options);
  Server(engine::SharedConfig& config, session::Store& store, tool::Registry& registry,
         Options options);

  void registerRoutes();
  // Refuses requests from where the API must not be reachable, answers
  // preflights and sets the cross-origin headers. True when it has answered.
  bool corsMiddleware(ResponseWriter& w, const Request& r) const;
  Result<std::unique_ptr<provider::Provider>> createProviderFromName(const std::string& name,
                                                                     std::string key) const;

  void handleHealth(ResponseWriter& w, const Request& r);
  void handleInfo(ResponseWriter& w, const Request& r);
  void handleListSessions(ResponseWriter& w, const Request& r);
  void handleCreateSession(ResponseWriter& w, const Request& r);
  void handleGetSession(ResponseWriter& w, const Request& r);
  void handleDeleteSession(ResponseWriter& w, const Request& r);
  void handleGetMessages(ResponseWriter& w, const Request& r);
  void handlePrompt(ResponseWriter& w, const Request& r);
  void handleForkSession(ResponseWriter& w, const Request& r);
  void handleCompactSession(ResponseWriter& w, const Request& r);
  void handleExportSession(ResponseWriter& w, const Request& r);
  void handleImportSession(ResponseWriter& w, const Request& r);
  void handleListProviders(ResponseWriter& w, const Request& r);
  void handleListModels(ResponseWriter& w, const Request& r);
  void handleListAgents(ResponseWriter& w, const Request& r);
  void handleListTools(ResponseWriter& w, const Request& r);
  void handleGetConfig(ResponseWriter& w, const Request& r);
  void handleUpdateConfig(ResponseWriter& w, const Request& r);
  void handleSSE(ResponseWriter& w, const Request& r);
  void handleProjectInfo(ResponseWriter& w, const Request& r);

  engine::SharedConfig& config_;
  session::Store& store_;
  tool::Registry& registry_;
  std::unique_ptr<Router> mux_;
  std::unique_ptr<HttpListener> server_;
  const Options options_;
  // Shared by the bodies being read; outlives every connection thread, which
  // the destructor joins first.
  const std::unique_ptr<BodyBudget> bodies_;
  // Parent of every turn's context; cancelled when the server is destroyed.
  Context life_;
  Context::CancelFunc endLife_;
};

// Cannot fail; nothing listens before Start.
std::unique_ptr<Server> New(engine::SharedConfig& config, session::Store& store,
                            tool::Registry& registry, Options options = {});

// The serve command once its settings are loaded and its flags applied:
// opens the store on session_dir, serves until SIGINT, SIGTERM or SIGHUP, then gives
// running requests up to 5 seconds and returns Start's error
// (kServerClosed). The token comes from NIMBO_SERVER_TOKEN.
Status Serve(config::Config cfg, std::ostream& out);

}  // namespace nimbo::server
