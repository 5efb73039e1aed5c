#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "cmd/nimbo/commands.h"
#include "internal/engine/prompt.h"
#include "internal/platform/markdown/markdown.h"
#include "internal/session/session.h"
#include "internal/tui/tui.h"

namespace nimbo::cli {

std::unique_ptr<CommandTree> NewRootCommand() {
  auto tree = std::make_unique<CommandTree>(CommandSpec{
      .use = "nimbo",
      .short_help = "Nimbo - AI-powered coding agent",
      .long_help = "Nimbo is an advanced AI coding agent that runs in your terminal.\n"
                   "It can read, write, and search code, execute commands, and help you\n"
                   "with software engineering tasks.",
      .action = runTUI,
  });
  Command& root = tree->Root();
  runCmd(root);
  serveCmd(root);
  authCmd(root);
  sessionCmd(root);
  modelsCmd(root);
  agentCmd(root);
  toolsCmd(root);
  exportCmd(root);
  importCmd(root);
  configCmd(root);
  mcpCmd(root);
  statsCmd(root);
  debugCmd(root);
  upgradeCmd(root);
  uninstallCmd(root);
  completionCmd(root);
  versionCmd(root);
  return tree;
}

int Main(const std::vector<std::string>& args, IO io) {
  Status st;
  try {
    st = NewRootCommand()->Execute(args, io);
  } catch (const std::exception& e) {
    // Only a fault of the tree itself lands here; it is reported the same way.
    st = Fail(e.what());
  }
  if (!st) {
    io.out.flush();
    io.err << "Error: " << st.error().What() << '\n';
    io.err.flush();
    return 1;
  }
  io.out.flush();
  return 0;
}

Status runTUI(const Invocation& inv) {
  // Warnings go out before the interface takes the screen (they stay above
  // it once it is gone), and into its status line.
  Result<config::Config> loaded = loadSettings(inv.io.err);
  if (!loaded) return FailWrap("failed to load config", loaded.error());
  config::Config cfg = std::move(*loaded);
  const std::vector<std::string> warnings = cfg.warnings;
  applyFlags(inv, cfg);
  Result<std::unique_ptr<session::Store>> opened = session::NewStore(cfg.session_dir);
  if (!opened) return FailWrap("failed to init session store", opened.error());
  std::shared_ptr<session::Store> store = std::move(*opened);

  const std::string agentName = cfg.default_agent.empty() ? "coder" : cfg.default_agent;
  const std::string provider = cfg.provider;
  const std::string model = cfg.GetDefaultModel(provider);
  auto settings = std::make_shared<engine::SharedConfig>(std::move(cfg));

  // The background's answer arrives on the input stream: ask before the
  // interface starts reading it, and hand it what the probe read (keys
  // typed meanwhile among it).
  markdown::ProbeInput typed;
  markdown::ProbeBackground(100, &typed);
  tui::Model ui = tui::New(store, nullptr, settings, agentName, model, provider);
  ui.settingsWarnings = warnings;
  Status st = tui::Run(
      ui, {.typed_ahead = std::move(typed.bytes), .reports_owed = typed.answerOwed ? 1 : 0});
  // A command or turn still running past the bounded wait may be using the
  // store, the settings or the tool registry: end without tearing them down.
  if (!ui.inFlight()->WaitIdle(std::chrono::seconds(3))) {
    inv.io.out.flush();
    if (!st) inv.io.err << "Error: " << st.error().What() << '\n';
    inv.io.err.flush();
    std::fflush(nullptr);
    std::_Exit(st ? 0 : 1);
  }
  return st;
}

Action NotAvailableAction() {
  return [](const Invocation& inv) -> Status { return Fail(NotAvailable(inv.command.Path())); };
}

}  // namespace nimbo::cli
