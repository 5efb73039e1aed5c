// `models`, `tools`, `agent list` and `agent create`, and the table helpers
// every listing command shares.
//
//   ListModels("anthropic", std::cout);
//   AgentCreate({.name = "reviewer", .description = "Reviews diffs"}, std::cout);
//
// Tables are rows of left-aligned columns, one blank apart, each padded
// with blanks to a minimum width counted in characters (code points, not
// terminal cells); a longer value widens its row. A fixed rule of "-" stands
// under the header. Rows taken from a table keyed by name come in its key
// order, which callers must not rely on. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/config/models.h"
#include "internal/platform/error.h"
#include "internal/tool/tool.h"

namespace nimbo::cli {

// `text` followed by blanks up to `width` characters; an invalid UTF-8 byte
// counts as one character.
std::string PadRight(std::string_view text, size_t width);
// `text` when it has at most `limit` bytes, else its first limit-3 bytes and
// "..."; a character that byte limit-3 would split is left out whole, so the
// result may be a byte or three shorter.
std::string CutText(std::string_view text, size_t limit);

// Token counts for the models table: below a million "%dK" of count/1000
// truncated, else "%.1fM" (128000 -> "128K", 1000000 -> "1.0M").
std::string formatContextSize(int64_t count);

// The default model table, only the entry of `provider` when given (exact
// comparison; an unknown name leaves the header alone). Loads no settings.
Status ListModels(const std::optional<std::string>& provider, std::ostream& out);
void PrintModels(const std::map<std::string, config::ModelInfo>& models,
                 const std::optional<std::string>& provider, std::ostream& out);

// The registry's tools, descriptions cut to 50 bytes.
Status ListTools(std::ostream& out);
void PrintTools(const tool::ToolTable& tools, std::ostream& out);

// The agents that are not hidden, the default first. The settings load's
// warnings go to `err`; a failed load lists the built-in agents; never
// fails.
Status AgentList(std::ostream& out, std::ostream& err);
void PrintAgents(const std::vector<agent::Agent>& agents, std::ostream& out);

struct AgentCreateOptions {
  std::string name{};
  std::string description{};
  std::string mode = "subagent";  // empty counts as "subagent"
};

// True for a name that is one plain file name: letters, digits, "-", "_"
// and ".", but not "." or "..".
bool ValidAgentName(std::string_view name);

// Writes ".nimbo/agents/<name>.md" below the working directory (mode 0644,
// replacing a file of that name) and prints "Agent '<name>' created at
// <path>". Errors: "--name is required", "invalid agent name ...",
// "failed to create directory: ...", "failed to write agent file: ...".
Status AgentCreate(const AgentCreateOptions& opts, std::ostream& out);

}  // namespace nimbo::cli
