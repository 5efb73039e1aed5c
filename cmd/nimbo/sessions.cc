// Sessions, listings, export, import and statistics: `session`, `models`,
// `agent`, `tools`, `export`, `import` and `stats`.
#include "cmd/nimbo/commands.h"
#include "cmd/nimbo/listing_cmd.h"
#include "cmd/nimbo/session_cmd.h"

namespace nimbo::cli {

// The group has no action of its own. `list` takes --format, table by default, and passes the text
// unchanged, leaving SessionList to choose between JSON and the table.
Command& sessionCmd(Command& parent) {
  Command& session = parent.Add({.use = "session", .short_help = "Manage conversation sessions"});
  session.Add({.use = "list",
               .short_help = "List all sessions",
               .options = {{.name = "format",
                            .default_value = "table",
                            .help = "Output format (table, json)"}},
               .action = [](const Invocation& inv) -> Status {
                 return SessionList(inv.Text("format"), inv.io.out);
               }});
  // ArgRule::Exactly(1) refuses a call with any other count before the action runs, so args[0]
  // always exists here.
  session.Add({.use = "delete [id]",
               .short_help = "Delete a session",
               .args = ArgRule::Exactly(1),
               .action = [](const Invocation& inv) -> Status {
                 return SessionDelete(inv.args[0], inv.io.out);
               }});
  return session;
}

Command& modelsCmd(Command& parent) {
  return parent.Add({.use = "models [provider]",
                     .short_help = "List available AI models",
                     .args = ArgRule::AtMost(1),
                     .action = [](const Invocation& inv) -> Status {
                       // No argument maps to nullopt, which lists the models of every provider.
                       // One argument is passed as typed, case included, and the filter matches
                       // case-sensitively.
                       return ListModels(
                           inv.args.empty() ? std::nullopt : std::optional(inv.args[0]),
                           inv.io.out);
                     }});
}

Command& agentCmd(Command& parent) {
  // "agents" reaches the same group.
  Command& agent =
      parent.Add({.use = "agent", .aliases = {"agents"}, .short_help = "Manage agents"});
  Command& list = agent.Add({.use = "list",
                             .aliases = {"ls"},
                             .short_help = "List all available agents",
                             .action = [](const Invocation& inv) -> Status {
                               return AgentList(inv.io.out, inv.io.err);
                             }});
  // --name is marked required and --mode defaults to subagent. The texts go to AgentCreate, which
  // refuses names that are not plain file names.
  agent.Add({.use = "create",
             .short_help = "Create a new agent from a markdown file",
             .long_help =
                 "Create a new agent by generating a markdown file with YAML frontmatter.\n"
                 "The file is placed in .nimbo/agents/ directory.",
             .options = {{.name = "name", .help = "Agent name (required)", .required = true},
                         {.name = "description", .help = "Agent description"},
                         {.name = "mode",
                          .default_value = "subagent",
                          .help = "Agent mode (primary, subagent, all)"}},
             .action = [](const Invocation& inv) -> Status {
               return AgentCreate({.name = inv.Text("name"),
                                   .description = inv.Text("description"),
                                   .mode = inv.Text("mode")},
                                  inv.io.out);
             }});
  // Copies list's stored action, so `agent` alone lists the agents. It must come after list is
  // added, since it reads that spec.
  agent.SetAction(list.Spec().action);
  return agent;
}

Command& toolsCmd(Command& parent) {
  // No argument rule is set, so stray words are accepted and ignored.
  return parent.Add(
      {.use = "tools",
       .short_help = "List available tools",
       .action = [](const Invocation& inv) -> Status { return ListTools(inv.io.out); }});
}

Command& exportCmd(Command& parent) {
  return parent.Add({.use = "export [session-id]",
                     .short_help = "Export a session as JSON",
                     .args = ArgRule::Exactly(1),
                     .action = [](const Invocation& inv) -> Status {
                       // The id is passed exactly as typed.
                       return ExportSession(inv.args[0], inv.io.out);
                     }});
}

Command& importCmd(Command& parent) {
  return parent.Add({.use = "import [file]",
                     .short_help = "Import a session from JSON file",
                     .args = ArgRule::Exactly(1),
                     .action = [](const Invocation& inv) -> Status {
                       // The path is passed as given, so a relative one resolves against the
                       // working directory.
                       return ImportSession(inv.args[0], inv.io.out);
                     }});
}

Command& statsCmd(Command& parent) {
  return parent.Add(
      {.use = "stats",
       .short_help = "Show session usage statistics",
       .long_help = "Display token usage, cost, and tool usage statistics across sessions.",
       .action = [](const Invocation& inv) -> Status { return Stats(inv.io.out); }});
}

}  // namespace nimbo::cli
