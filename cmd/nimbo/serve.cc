// `nimbo serve`: the HTTP API.
#include "cmd/nimbo/commands.h"
#include "internal/config/config.h"
#include "internal/server/server.h"

namespace nimbo::cli {

namespace {

// The port always comes from the `server` settings; --port is accepted and
// not consulted.
Status serveAction(const Invocation& inv) {
  Result<config::Config> loaded = config::Load();
  if (!loaded) return Fail(loaded.error());
  config::Config cfg = std::move(*loaded);
  applyFlags(inv, cfg);
  return server::Serve(std::move(cfg), inv.io.out);
}

}  // namespace

Command& serveCmd(Command& parent) {
  return parent.Add({.use = "serve",
                     .short_help = "Start the HTTP API server",
                     .long_help = "Start a headless HTTP API server for programmatic access to Nimbo.",
                     .options = {{.name = "port",
                                  .shorthand = 'P',
                                  .type = OptionSpec::Type::kInt,
                                  .default_value = "4096",
                                  .help = "Port to listen on"}},
                     .action = serveAction});
}

}  // namespace nimbo::cli
