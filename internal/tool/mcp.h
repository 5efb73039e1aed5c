// The MCP tool: the model's entry to Model Context Protocol servers. No
// server is configured for it yet: the lookup by name finds none, resources
// are not implemented, and only "list_servers" answers without an error,
// with a fixed listing of a configuration example and two example servers.
//
// The transport for a found server is here all the same: JSON-RPC 2.0
// requests (keys in sorted order, "id" 1) POSTed to an "http" server, or
// written as one line to the standard input of a "process" server's child.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/tool/tool.h"

namespace nimbo::tool {

struct MCPServerInfo {
  std::string Name{};
  std::string Type{};  // "http" or "process"
  std::string URL{};   // for "http"
  std::vector<std::string> Command{};  // program and arguments for "process"
  // The child's whole environment when non-empty; otherwise it inherits ours.
  std::map<std::string, std::string> Env{};
  std::string Status{};
};

// The fixed "list_servers" answer.
std::string listMCPServers();

// "tools/list" on the server: "# Tools from MCP Server: <name>" and one
// "- **name**: description" line per tool, or an error result.
ToolResult listMCPTools(const Context& ctx, const MCPServerInfo& server);

// "tools/call" with the tool's name and arguments (an object, or null for
// none): the reply's "result" indented by two blanks, or an error result.
ToolResult callMCPTool(const Context& ctx, const MCPServerInfo& server, const std::string& tool,
                       const Json& arguments);

ToolDef MCPTool();

}  // namespace nimbo::tool
