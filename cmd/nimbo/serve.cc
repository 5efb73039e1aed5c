// `nimbo serve`: the HTTP API. The server lives in a module beside the
// executable (nimbo-server.so), opened only here, so that the HTTP library
// and its OpenSSL set-up cost no other command.
#include <iostream>
#include <string>

#include "cmd/nimbo/commands.h"
#include "internal/platform/module.h"
#include "internal/server/module/abi.h"

namespace nimbo::cli {

namespace {

inline constexpr const char* kServerModule = "nimbo-server.so";

struct Output {
  std::ostream* out;
  std::string err;
};

void writeOut(void* ctx, const char* data, size_t len) {
  auto* o = static_cast<Output*>(ctx);
  o->out->write(data, static_cast<std::streamsize>(len));
  o->out->flush();
}

void writeErr(void* ctx, const char* data, size_t len) {
  static_cast<Output*>(ctx)->err.append(data, len);
}

// The module loads the settings itself and applies the persistent options
// the same way applyFlags does; --port, when given, replaces the settings'
// `server.port` (without it, the settings' port holds).
Status serveAction(const Invocation& inv) {
  int port = 0;
  if (inv.Changed("port")) {
    const int64_t asked = inv.Int("port");
    if (asked < 1 || asked > 65535) {
      return Failf("invalid --port {}: a port is a number from 1 to 65535", asked);
    }
    port = static_cast<int>(asked);
  }
  auto mod = platform::LoadModule(kServerModule);
  if (!mod) return Fail(mod.error());
  auto abi = (*mod)->Symbol<nimbo_srv_abi_fn>("nimbo_srv_abi");
  if (!abi) return Fail(abi.error());
  if (int v = (**abi)(); v != NIMBO_SRV_ABI) {
    return Failf("module {}: interface version {}, this nimbo needs {}", (*mod)->path(), v,
                 NIMBO_SRV_ABI);
  }
  auto serve = (*mod)->Symbol<nimbo_srv_serve_fn>("nimbo_srv_serve");
  if (!serve) return Fail(serve.error());

  const GlobalFlags& f = inv.flags;
  nimbo_srv_flags flags{.provider = f.provider.c_str(),
                        .model = f.model.c_str(),
                        .agent = f.agent.c_str(),
                        .verbose = f.verbose ? 1 : 0,
                        .port = port};
  Output o{.out = &inv.io.out, .err = {}};
  if ((**serve)(&flags, writeOut, writeErr, &o) != 0) return Fail(std::move(o.err));
  return {};
}

}  // namespace

Command& serveCmd(Command& parent) {
  return parent.Add(
      {.use = "serve",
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
