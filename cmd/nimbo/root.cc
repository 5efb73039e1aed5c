#include <exception>

#include "cmd/nimbo/commands.h"
#include "internal/config/overrides.h"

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

void applyFlags(const Invocation& inv, config::Config& cfg) {
  const GlobalFlags& f = inv.flags;
  config::ApplyOverrides(
      {.provider = f.provider, .model = f.model, .agent = f.agent, .verbose = f.verbose}, cfg);
}

Status runTUI(const Invocation&) {
  return Fail(
      "the terminal interface is not available yet in this build of nimbo; "
      "use \"nimbo run <message>\" instead");
}

Action NotAvailableAction() {
  return [](const Invocation& inv) -> Status { return Fail(NotAvailable(inv.command.Path())); };
}

}  // namespace nimbo::cli
