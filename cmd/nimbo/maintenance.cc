// Installation upkeep: `upgrade`, `uninstall`, `completion` and `version`.
#include "cmd/nimbo/commands.h"
#include "cmd/nimbo/completion.h"
#include "cmd/nimbo/upkeep.h"

namespace nimbo::cli {

Command& upgradeCmd(Command& parent) {
  return parent.Add(
      {.use = "upgrade [version]",
       .short_help = "Upgrade nimbo to the latest version",
       .long_help = "Download and install the latest version of nimbo, or a specific version.",
       .args = ArgRule::AtMost(1),
       .action = [](const Invocation& inv) -> Status {
         std::optional<std::string> target;
         if (!inv.args.empty()) target = inv.args[0];
         return Upgrade(BuildInstaller(), target, inv.io.out);
       }});
}

Command& uninstallCmd(Command& parent) {
  using Type = OptionSpec::Type;
  return parent.Add({.use = "uninstall",
                     .short_help = "Uninstall nimbo and remove all related files",
                     .options = {{.name = "dry-run",
                                  .type = Type::kSwitch,
                                  .help = "Show what would be removed without removing"},
                                 {.name = "keep-config",
                                  .shorthand = 'c',
                                  .type = Type::kSwitch,
                                  .help = "Keep configuration files"},
                                 {.name = "keep-data",
                                  .shorthand = 'd',
                                  .type = Type::kSwitch,
                                  .help = "Keep session data"}},
                     .action = [](const Invocation& inv) -> Status {
                       return Uninstall({.dry_run = inv.Flag("dry-run"),
                                         .keep_config = inv.Flag("keep-config"),
                                         .keep_data = inv.Flag("keep-data")},
                                        inv.io.out, inv.io.err);
                     }});
}

Command& completionCmd(Command& parent) {
  return parent.Add({.use = "completion [bash|zsh|fish|powershell]",
                     .short_help = "Generate shell completion scripts",
                     .args = ArgRule::Exactly(1),
                     .action = [](const Invocation& inv) -> Status {
                       const Command* root = &inv.command;
                       while (root->Parent() != nullptr) root = root->Parent();
                       return WriteCompletion(*root, inv.args[0], inv.io.out);
                     }});
}

Command& versionCmd(Command& parent) {
  return parent.Add({.use = "version",
                     .short_help = "Show version information",
                     .action = [](const Invocation& inv) -> Status {
                       PrintVersion(inv.io.out);
                       return Ok();
                     }});
}

}  // namespace nimbo::cli
