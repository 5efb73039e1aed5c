// `nimbo run`: one prompt without the terminal interface, for scripts. The
// answer's text goes to standard output as it streams; tool names and error
// reports go to standard error, so standard output carries the answer alone.
#include <csignal>

#include <fmt/core.h>

#include "cmd/nimbo/commands.h"
#include "cmd/nimbo/run.h"
#include "internal/agent/agent.h"
#include "internal/config/auth.h"
#include "internal/config/providers.h"
#include "internal/engine/build.h"
#include "internal/engine/prompt.h"
#include "internal/platform/context.h"
#include "internal/platform/signals.h"
#include "internal/platform/strings.h"
#include "internal/session/session.h"

namespace nimbo::cli {

Result<std::unique_ptr<provider::Provider>> initProvider(const config::Config& cfg) {
  engine::BuildResult<std::unique_ptr<provider::Provider>> p = engine::NewClient(cfg, cfg.provider);
  if (p) return std::move(*p);
  if (p.error().step == engine::BuildFailure::Step::kKey) {
    return Fail(config::MissingKeyMessage(cfg.provider));
  }
  return FailWrap(fmt::format("failed to create provider {}", cfg.provider), p.error().error);
}

void StreamPrinter::flushOut() {
  io_.out.flush();
  if (io_.out || lost_) return;
  lost_ = true;
  if (on_lost_output_) on_lost_output_();
}

void StreamPrinter::Print(const engine::StreamEvent& ev) {
  if (ev.Type == engine::kEventText) {
    if (lost_) return;
    io_.out << ev.Content;
    flushOut();
  } else if (ev.Type == engine::kEventDone) {
    if (lost_) return;
    io_.out << '\n';
    flushOut();
  } else if (ev.Type == engine::kEventError) {
    io_.err << "\nError: " << ev.Content << '\n' << std::flush;
  } else if (ev.Type == engine::kEventToolStart) {
    io_.err << "\n> " << ev.ToolName << '\n' << std::flush;
  }
}

namespace {

Status runAction(const Invocation& inv) {
  Result<config::Config> loaded = loadSettings(inv.io.err);
  if (!loaded) return Fail(loaded.error());
  config::Config cfg = std::move(*loaded);
  applyFlags(inv, cfg);

  Result<std::unique_ptr<provider::Provider>> prov = initProvider(cfg);
  if (!prov) return Fail(prov.error());

  Result<std::unique_ptr<session::Store>> store = session::NewStore(cfg.session_dir);
  if (!store) return Fail(store.error());

  const std::string agentName = cfg.default_agent.empty() ? "coder" : cfg.default_agent;
  const std::string providerName = cfg.provider;
  const std::string model = cfg.GetDefaultModel(providerName);

  engine::SharedConfig settings(std::move(cfg));
  // The client was made above, before the store was opened: a missing key
  // leaves no session directory behind.
  engine::BuildResult<std::unique_ptr<engine::PromptEngine>> built = engine::BuildEngine(
      **store, settings,
      {.provider = providerName, .agent = agentName, .client = std::move(*prov)});
  if (!built) return Fail(built.error().error);
  std::unique_ptr<engine::PromptEngine> engine = std::move(*built);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A reader that stops early (`nimbo run ... | head -c5`) must not end the
  // process in the middle of the turn, which would leave the session "busy"
  // in its file: the failed write cancels the turn like an interrupt instead.
  // Children start with the default disposition again (RunProcess).
  std::signal(SIGPIPE, SIG_IGN);
  StreamPrinter printer(inv.io, [cancel = cancel] { cancel(); });
  engine->OnStream([&printer](const engine::StreamEvent& ev) { printer.Print(ev); });

  Result<session::SessionPtr> created = (*store)->Create(agentName, model, providerName);
  if (!created) return Fail(created.error());

  const std::string prompt = platform::JoinStrings(inv.args, " ");

  // Kept until the turn has wound down: a second signal does nothing more.
  // A hang-up (the terminal closed, the ssh link dropped) ends the turn as
  // SIGTERM does: its tools are killed and the session is left idle, not
  // "busy" with a tool still writing after we are gone.
  platform::SignalWatcher watcher({SIGINT, SIGTERM, SIGHUP}, [cancel = cancel](int) { cancel(); });
  Status st = engine->Run(ctx, (*created)->ID, prompt);
  cancel();
  return st;
}

}  // namespace

Command& runCmd(Command& parent) {
  return parent.Add(
      {.use = "run [message...]",
       .short_help = "Run a non-interactive session with a prompt",
       .long_help = "Execute a prompt without the TUI. Useful for scripting and CI/CD.",
       .args = ArgRule::AtLeast(1),
       .action = runAction});
}

}  // namespace nimbo::cli
