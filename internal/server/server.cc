/*
 * Builds the HTTP API object and the serve command that runs it. The constructor creates a router
 * and a listener, sizes the body budget from the options, and opens a cancellable lifetime context
 * that every turn's context descends from. registerRoutes then binds each method and path to a
 * member handler. Serve opens the session store and builds a Server over the shared settings. It
 * blocks in Start while a signal watcher calls Stop from its own thread, and a small lock-guarded
 * record keeps the two threads in step at shutdown.
 */
#include "internal/server/server.h"

#include <csignal>
#include <cstdlib>
#include <utility>

#include "internal/platform/mutex.h"
#include "internal/platform/signals.h"
#include "internal/server/budget.h"
#include "internal/server/listener.h"
#include "internal/server/router.h"

namespace nimbo::server {

// bodies_ is sized from options_, not from options, which has already been moved from. This works
// only because options_ is declared before bodies_, and members are initialized in declaration
// order.
Server::Server(engine::SharedConfig& config, session::Store& store, tool::Registry& registry,
               Options options)
    : config_(config),
      store_(store),
      registry_(registry),
      mux_(std::make_unique<Router>()),
      server_(std::make_unique<HttpListener>()),
      options_(std::move(options)),
      bodies_(std::make_unique<BodyBudget>(options_.body_budget_bytes)) {
  // endLife_ is kept so that the destructor can cancel life_, and with it the context of every
  // turn.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  life_ = ctx;
  endLife_ = cancel;
  registerRoutes();
}

Server::~Server() {
  // Running turns end, open streams end, then every connection thread is
  // joined (in the listener's destructor).
  if (endLife_) endLife_();
  // The listener is reset here instead of during member destruction. That way its connection
  // threads are joined while life_, endLife_ and bodies_ still exist; in reverse declaration order
  // they would be destroyed before server_.
  server_.reset();
}

std::unique_ptr<Server> New(engine::SharedConfig& config, session::Store& store,
                            tool::Registry& registry, Options options) {
  // Uses new rather than std::make_unique, because make_unique cannot reach the private
  // constructor; only New, a friend, can.
  return std::unique_ptr<Server>(new Server(config, store, registry, std::move(options)));
}

void Server::registerRoutes() {
  // Wraps a member handler in a callable that captures this. A Server can be neither copied nor
  // moved, so the pointer stays valid for as long as the router it owns.
  auto bind = [this](void (Server::*fn)(ResponseWriter&, const Request&)) {
    return [this, fn](ResponseWriter& w, const Request& r) { (this->*fn)(w, r); };
  };
  mux_->Handle("GET", "/health", bind(&Server::handleHealth));
  mux_->Handle("GET", "/info", bind(&Server::handleInfo));
  mux_->Handle("GET", "/session", bind(&Server::handleListSessions));
  mux_->Handle("POST", "/session", bind(&Server::handleCreateSession));
  mux_->Handle("GET", "/session/{id}", bind(&Server::handleGetSession));
  mux_->Handle("DELETE", "/session/{id}", bind(&Server::handleDeleteSession));
  mux_->Handle("GET", "/session/{id}/messages", bind(&Server::handleGetMessages));
  mux_->Handle("POST", "/session/{id}/prompt", bind(&Server::handlePrompt));
  mux_->Handle("POST", "/session/{id}/fork", bind(&Server::handleForkSession));
  mux_->Handle("POST", "/session/{id}/compact", bind(&Server::handleCompactSession));
  mux_->Handle("GET", "/session/{id}/export", bind(&Server::handleExportSession));
  mux_->Handle("POST", "/session/import", bind(&Server::handleImportSession));
  mux_->Handle("GET", "/provider", bind(&Server::handleListProviders));
  mux_->Handle("GET", "/model", bind(&Server::handleListModels));
  mux_->Handle("GET", "/agent", bind(&Server::handleListAgents));
  mux_->Handle("GET", "/tool", bind(&Server::handleListTools));
  mux_->Handle("GET", "/config", bind(&Server::handleGetConfig));
  mux_->Handle("PUT", "/config", bind(&Server::handleUpdateConfig));
  mux_->Handle("GET", "/events", bind(&Server::handleSSE));
  mux_->Handle("GET", "/project", bind(&Server::handleProjectInfo));
}

Result<std::unique_ptr<provider::Provider>> Server::createProviderFromName(const std::string& name,
                                                                           std::string key) const {
  // A factory given in the options replaces real construction. Without one, the provider gets a
  // copy of the shared settings taken at this call.
  if (options_.create_provider) return options_.create_provider(name, std::move(key));
  return provider::CreateProvider(name, std::move(key), config_.Copy());
}

// ---- serve ---------------------------------------------------------------------

Status Serve(config::Config cfg, std::ostream& out) {
  cfg.server.enabled = true;
  Result<std::unique_ptr<session::Store>> store = session::NewStore(cfg.session_dir);
  if (!store) return Fail(store.error());
  engine::SharedConfig settings(std::move(cfg));

  Options opts;
  opts.out = &out;
  // kTokenEnv is a string_view and need not be NUL-terminated, so it is copied into a std::string
  // for getenv. An unset variable leaves the token empty.
  if (const char* token = std::getenv(std::string(kTokenEnv).c_str())) opts.auth_token = token;
  std::unique_ptr<Server> srv = New(settings, **store, tool::GetRegistry(), std::move(opts));

  // Shared between this thread and the watcher's callback; both flags are read and written only
  // under mu.
  struct {
    platform::Mutex mu;
    platform::CondVar cv;
    bool shuttingDown GUARDED_BY(mu) = false;
    bool stopReturned GUARDED_BY(mu) = false;
  } shutdown;
  // From here on SIGINT, SIGTERM and SIGHUP (a hang-up ends the server as
  // SIGTERM does) only start the shutdown; a second one does not cut it
  // short.
  platform::SignalWatcher watcher({SIGINT, SIGTERM, SIGHUP}, [&](int) {
    {
      platform::MutexLock lock(shutdown.mu);
      if (shutdown.shuttingDown) return;
      shutdown.shuttingDown = true;
    }
    out << "\nShutting down server...\n" << std::flush;
    (void)srv->Stop();
    {
      platform::MutexLock lock(shutdown.mu);
      shutdown.stopReturned = true;
    }
    shutdown.cv.SignalAll();
  });

  Status st = srv->Start();
  {
    platform::MutexLock lock(shutdown.mu);
    // Start can return as soon as Stop has closed the listener, while Stop is still waiting for
    // requests on the watcher's thread. Waiting for stopReturned keeps srv alive until Stop is
    // done.
    if (shutdown.shuttingDown) {
      while (!shutdown.stopReturned) shutdown.cv.Wait(lock);
    }
  }
  return st;
}

}  // namespace nimbo::server
