// `nimbo serve`: the HTTP API.
#include "cmd/nimbo/commands.h"

namespace nimbo::cli {

Command& serveCmd(Command& parent) {
  return parent.Add({.use = "serve",
                     .short_help = "Start the HTTP API server",
                     .long_help = "Start a headless HTTP API server for programmatic access to Nimbo.",
                     .options = {{.name = "port",
                                  .shorthand = 'P',
                                  .type = OptionSpec::Type::kInt,
                                  .default_value = "4096",
                                  .help = "Port to listen on"}},
                     .action = NotAvailableAction()});
}

}  // namespace nimbo::cli
