// Sessions, listings, export, import and statistics: `session`, `models`,
// `agent`, `tools`, `export`, `import` and `stats`.
#include "cmd/nimbo/commands.h"

namespace nimbo::cli {

Command& sessionCmd(Command& parent) {
  Command& session = parent.Add({.use = "session", .short_help = "Manage conversation sessions"});
  session.Add({.use = "list",
               .short_help = "List all sessions",
               .options = {{.name = "format",
                            .default_value = "table",
                            .help = "Output format (table, json)"}},
               .action = NotAvailableAction()});
  session.Add({.use = "delete [id]",
               .short_help = "Delete a session",
               .args = ArgRule::Exactly(1),
               .action = NotAvailableAction()});
  return session;
}

Command& modelsCmd(Command& parent) {
  return parent.Add({.use = "models [provider]",
                     .short_help = "List available AI models",
                     .args = ArgRule::AtMost(1),
                     .action = NotAvailableAction()});
}

Command& agentCmd(Command& parent) {
  Command& agent = parent.Add({.use = "agent", .aliases = {"agents"}, .short_help = "Manage agents"});
  Command& list = agent.Add({.use = "list",
                             .aliases = {"ls"},
                             .short_help = "List all available agents",
                             .action = NotAvailableAction()});
  agent.Add({.use = "create",
             .short_help = "Create a new agent from a markdown file",
             .long_help = "Create a new agent by generating a markdown file with YAML frontmatter.\n"
                          "The file is placed in .nimbo/agents/ directory.",
             .options = {{.name = "name", .help = "Agent name (required)", .required = true},
                         {.name = "description", .help = "Agent description"},
                         {.name = "mode",
                          .default_value = "subagent",
                          .help = "Agent mode (primary, subagent, all)"}},
             .action = NotAvailableAction()});
  agent.SetAction(list.Spec().action);
  return agent;
}

Command& toolsCmd(Command& parent) {
  return parent.Add(
      {.use = "tools", .short_help = "List available tools", .action = NotAvailableAction()});
}

Command& exportCmd(Command& parent) {
  return parent.Add({.use = "export [session-id]",
                     .short_help = "Export a session as JSON",
                     .args = ArgRule::Exactly(1),
                     .action = NotAvailableAction()});
}

Command& importCmd(Command& parent) {
  return parent.Add({.use = "import [file]",
                     .short_help = "Import a session from JSON file",
                     .args = ArgRule::Exactly(1),
                     .action = NotAvailableAction()});
}

Command& statsCmd(Command& parent) {
  return parent.Add(
      {.use = "stats",
       .short_help = "Show session usage statistics",
       .long_help = "Display token usage, cost, and tool usage statistics across sessions.",
       .action = NotAvailableAction()});
}

}  // namespace nimbo::cli
