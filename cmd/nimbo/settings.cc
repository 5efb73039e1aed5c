// Credentials, settings, MCP entries and diagnostics: `auth`, `config`,
// `mcp` and `debug`.
#include "cmd/nimbo/auth_cmd.h"
#include "cmd/nimbo/commands.h"
#include "cmd/nimbo/config_cmd.h"
#include "cmd/nimbo/debug_cmd.h"
#include "cmd/nimbo/mcp_cmd.h"
#include "internal/config/login.h"
#include "internal/provider/copilot_login.h"

namespace nimbo::cli {

Command& authCmd(Command& parent) {
  // The alias makes top-level `login` name this group. The group's action is login's, so `nimbo
  // login` and `nimbo auth` both start the key login.
  Command& auth =
      parent.Add({.use = "auth",
                  .aliases = {"login"},
                  .short_help = "Manage API credentials",
                  .long_help = "Log in, log out, and list configured API provider credentials."});
  Command& login = auth.Add({.use = "login",
                             .short_help = "Set up API key authentication",
                             .action = [](const Invocation& inv) -> Status {
                               // Only the output stream is passed; reading the key is left to
                               // config::Login. When it cannot read a key it fails without writing
                               // the credentials file.
                               return config::Login({.out = &inv.io.out});
                             }});
  auth.Add({.use = "logout",
            .short_help = "Remove stored API credentials",
            .action = [](const Invocation& inv) { return config::Logout(inv.io.out); }});
  auth.Add({.use = "list",
            .aliases = {"ls"},
            .short_help = "List configured credentials and their status",
            .action = [](const Invocation& inv) { return AuthList(inv.io.out, inv.io.err); }});
  auth.Add({.use = "copilot",
            .short_help = "Authenticate with GitHub Copilot via OAuth device flow",
            .action = [](const Invocation& inv) {
              // The stored token of this device login is the only source the auth list accepts for
              // this provider.
              return provider::CopilotLogin({.out = &inv.io.out});
            }});
  // Must follow the add of login, whose stored action it copies.
  auth.SetAction(login.Spec().action);
  return auth;
}

Command& configCmd(Command& parent) {
  // Bare `config` runs show through the action set at the end.
  Command& config = parent.Add({.use = "config", .short_help = "View or update configuration"});
  Command& show = config.Add(
      {.use = "show",
       .short_help = "Show current configuration",
       .action = [](const Invocation& inv) { return ConfigShow(inv.io.out, inv.io.err); }});
  // Exactly two words, key and value. ConfigSet gets no output stream, so a successful set prints
  // nothing.
  config.Add({.use = "set [key] [value]",
              .short_help = "Set a configuration value",
              .args = ArgRule::Exactly(2),
              .action = [](const Invocation& inv) { return ConfigSet(inv.args[0], inv.args[1]); }});
  config.SetAction(show.Spec().action);
  return config;
}

Command& mcpCmd(Command& parent) {
  Command& mcp =
      parent.Add({.use = "mcp", .short_help = "Manage MCP (Model Context Protocol) servers"});
  // `ls` is an alias, and bare `mcp` runs list through the action set at the end.
  Command& list =
      mcp.Add({.use = "list",
               .aliases = {"ls"},
               .short_help = "List configured MCP servers",
               .action = [](const Invocation& inv) { return MCPList(inv.io.out, inv.io.err); }});
  // --type defaults to local and is stored without being checked against a list. Whether --command
  // or --url is needed is decided by MCPAdd from the type.
  mcp.Add(
      {.use = "add",
       .short_help = "Add an MCP server configuration",
       .options = {{.name = "name", .help = "Name for the MCP server (required)", .required = true},
                   {.name = "type", .default_value = "local", .help = "Type: local or remote"},
                   {.name = "command", .help = "Command for local MCP server"},
                   {.name = "url", .help = "URL for remote MCP server"}},
       .action = [](const Invocation& inv) {
         return MCPAdd({.name = inv.Text("name"),
                        .type = inv.Text("type"),
                        .command = inv.Text("command"),
                        .url = inv.Text("url")},
                       inv.io.out);
       }});
  // Exactly one name, with `rm` as an alias.
  mcp.Add({.use = "remove [name]",
           .aliases = {"rm"},
           .short_help = "Remove an MCP server configuration",
           .args = ArgRule::Exactly(1),
           .action = [](const Invocation& inv) { return MCPRemove(inv.args[0], inv.io.out); }});
  mcp.SetAction(list.Spec().action);
  return mcp;
}

Command& debugCmd(Command& parent) {
  // No action is set on this group.
  Command& debug =
      parent.Add({.use = "debug", .short_help = "Debugging and troubleshooting tools"});
  debug.Add({.use = "config",
             .short_help = "Show the fully resolved configuration as JSON",
             .action = [](const Invocation& inv) { return DebugConfig(inv.io.out, inv.io.err); }});
  debug.Add({.use = "paths",
             .short_help = "Show nimbo paths (data, config, cache)",
             .action = [](const Invocation& inv) -> Status {
               // DebugPaths and DebugEnv return nothing, so these two actions always report
               // success.
               DebugPaths(inv.io.out);
               return {};
             }});
  debug.Add({.use = "env",
             .short_help = "Show relevant environment variables",
             .action = [](const Invocation& inv) -> Status {
               DebugEnv(inv.io.out);
               return {};
             }});
  return debug;
}

}  // namespace nimbo::cli
