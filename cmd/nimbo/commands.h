// The commands of the nimbo executable.
//
// NewRootCommand builds the whole tree: the root (the terminal interface)
// and its 17 commands, added in this order, each by its builder:
//
//   run.cc          runCmd                       one prompt, no interface
//   serve.cc        serveCmd                     the HTTP API
//   settings.cc     authCmd, configCmd, mcpCmd, debugCmd
//   sessions.cc     sessionCmd, modelsCmd, agentCmd, toolsCmd, exportCmd,
//                   importCmd, statsCmd
//   maintenance.cc  upgradeCmd, uninstallCmd, completionCmd, versionCmd
//
// A builder adds its command (and sub-commands, with their options and
// argument rules) under the given parent and returns it. A command whose
// work is not built yet fails with NotAvailable; filling one in means
// replacing its action inside its builder, nothing else.
//
// Main is the whole program: it runs the tree on the process's arguments
// and is the one place that prints a failure ("Error: <text>" on standard
// error) and turns it into exit status 1.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/nimbo/command.h"
#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/provider/provider.h"

namespace nimbo::cli {

// Printed by version and upgrade.
inline constexpr std::string_view kAppVersion = "2.0.0";
inline constexpr std::string_view kBuildLabel = "dev";

std::unique_ptr<CommandTree> NewRootCommand();

// Runs the tree on `args` (without the program name) and returns the exit
// status, having printed any failure once on io.err.
int Main(const std::vector<std::string>& args, IO io);

// The settings every command starts from (load_settings.cc).
//
// config::Load with each of its warnings written to `err` as one line,
// "Warning: <text>". A broken user settings file fails the load (`broken`
// kFail, the commands that act on the settings) or is one more warning
// (kWarn, the commands that only show them).
Result<config::Config> loadSettings(
    std::ostream& err, config::BrokenUserLayer broken = config::BrokenUserLayer::kFail);
// The warnings of a load, as loadSettings writes them.
void printSettingsWarnings(const config::Config& cfg, std::ostream& err);

// Copies the persistent options into the loaded settings: --provider, then
// --model (a value holding "/" sets the provider from the part before the
// first "/" and the model from the rest), then --agent as the default
// agent, and --verbose when given. Used by the root, run and serve only.
void applyFlags(const Invocation& inv, config::Config& cfg);

// The provider for the configured provider name and its key. A missing key
// gives the message that tells how to set one up.
Result<std::unique_ptr<provider::Provider>> initProvider(const config::Config& cfg);

// The root's action: the full-screen terminal interface.
Status runTUI(const Invocation& inv);

// An action for commands not built yet: fails with NotAvailable.
Action NotAvailableAction();

Command& runCmd(Command& parent);
Command& serveCmd(Command& parent);
Command& authCmd(Command& parent);
Command& sessionCmd(Command& parent);
Command& modelsCmd(Command& parent);
Command& agentCmd(Command& parent);
Command& toolsCmd(Command& parent);
Command& exportCmd(Command& parent);
Command& importCmd(Command& parent);
Command& configCmd(Command& parent);
Command& mcpCmd(Command& parent);
Command& statsCmd(Command& parent);
Command& debugCmd(Command& parent);
Command& upgradeCmd(Command& parent);
Command& uninstallCmd(Command& parent);
Command& completionCmd(Command& parent);
Command& versionCmd(Command& parent);

}  // namespace nimbo::cli
