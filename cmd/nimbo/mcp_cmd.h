// `mcp list`, `mcp add` and `mcp remove`: the MCP server entries of the
// settings.
//
//   MCPAdd({.name = "fs", .command = "npx -y server-fs /src"}, std::cout);
//   MCPList(std::cout, std::cerr);
//   MCPRemove("fs", std::cout);
//
// The list shows the merged settings; add and remove rewrite the "mcp" key
// of the user's own settings file (UserSettingsPath) and nothing else.
// What goes into that key is the file's own table with the one change, so
// entries that a project's settings or NIMBO_CONFIG_CONTENT define are
// never copied into it, and {env:...} references in the file's entries stay
// as written. Entry names are compared without regard to case, because
// the loader lower-cases every key. Main thread only.
#pragma once

#include <ostream>
#include <string>

#include "internal/platform/error.h"

namespace nimbo::cli {

struct MCPAddOptions {
  std::string name{};
  std::string type = "local";
  std::string command{};  // split at white space, no quoting
  std::string url{};
};

// A table of name, type, target (command or URL, cut to 38 bytes) and
// enabled, or a hint when there is no entry. The load's warnings go to
// `err`; fails with its error.
Status MCPList(std::ostream& out, std::ostream& err);

// Errors: "--name is required", "--command is required for local MCP
// servers", "--url is required for remote MCP servers", the load's, the
// write's. Prints "MCP server '<name>' added (<type>)".
Status MCPAdd(const MCPAddOptions& opts, std::ostream& out);

// The name must be in the merged table ("MCP server '<name>' not found");
// the user's file is rewritten without it even when another layer defines
// it. Prints "MCP server '<name>' removed".
Status MCPRemove(const std::string& name, std::ostream& out);

}  // namespace nimbo::cli
