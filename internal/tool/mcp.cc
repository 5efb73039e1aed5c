/*
 * Implements the MCP tool. ExecuteMCP checks the input, looks the named server up through
 * findMCPServer and hands a found one to listMCPTools or callMCPTool. Those two build a JSON-RPC
 * request with Request. They send it by Post to an "http" server's URL or through
 * ExchangeWithProcess to a "process" server's child, then decode the reply with DecodeToolList or
 * by picking out "result" and "error". listMCPServers answers from a fixed text plus the two
 * entries of ExampleServers, built once on first use.
 */
#include "internal/tool/mcp.h"

#include <chrono>
#include <sstream>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

using namespace std::chrono_literals;

// Per-request HTTP timeouts: listing tools may take 10 seconds and a tool call 30; both are handed
// to the client built in Post.
constexpr auto kListTimeout = 10s;
constexpr auto kCallTimeout = 30s;

std::vector<MCPServerInfo> MakeExampleServers() {
  return {
      {.Name = "example-http",
       .Type = "http",
       .URL = "http://localhost:3000/mcp",
       .Status = "not configured"},
      {.Name = "example-process",
       .Type = "process",
       .Command = {"node", "mcp-server.js"},
       .Status = "not configured"},
  };
}

// Kept in a NoDestructor so the returned reference stays valid through program exit, whatever the
// order of static destruction.
const std::vector<MCPServerInfo>& ExampleServers() {
  static const platform::NoDestructor<const std::vector<MCPServerInfo>> servers(
      MakeExampleServers());
  return *servers;
}

// No server record is read from the settings yet, so every name is unknown.
Result<MCPServerInfo> findMCPServer(const std::string& name) {
  return Failf("server not found: {}", name);
}

// Every request carries "id" 1, and "params" is left out entirely when absent. Serialized with
// sorted keys, this gives {"id":1,"jsonrpc":"2.0","method":"tools/list"}.
Json Request(std::string method, std::optional<Json> params = std::nullopt) {
  Json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::move(method)}};
  if (params) req["params"] = std::move(*params);
  return req;
}

Result<platform::HttpResponse> Post(const Context& ctx, const std::string& url, const Json& request,
                                    std::chrono::milliseconds timeout) {
  // A new client is built for each request with the caller's timeout; the body is the compact
  // serialization of the request.
  platform::HttpClient client(platform::HttpClientOptions{.timeout = timeout});
  return client.Do(ctx, {.method = "POST",
                         .url = url,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = platform::Marshal(request)});
}

// The child's argv: with variables of its own the environment is exactly
// those, so the program is found on our PATH first and started through
// `env -i`.
Result<std::vector<std::string>> ProcessArgv(const MCPServerInfo& server) {
  if (server.Command.empty()) return Fail("no command given");
  if (server.Env.empty()) return server.Command;
  auto program = platform::LookPath(server.Command[0]);
  if (!program) return Fail(program.error());
  // "--" ends env's own options. For Command {"sh", "-c", "x"} and Env {FOO: bar}, argv becomes
  // {"env", "-i", "--", "FOO=bar", full path of sh, "-c", "x"}. The variables come in name order,
  // since Env is a std::map.
  std::vector<std::string> argv = {"env", "-i", "--"};
  for (const auto& [name, value] : server.Env) argv.push_back(fmt::format("{}={}", name, value));
  argv.push_back(*program);
  argv.insert(argv.end(), server.Command.begin() + 1, server.Command.end());
  return argv;
}

// Writes the request as one line, closes the child's input and reads the
// first JSON value of its output.
Result<Json> ExchangeWithProcess(const Context& ctx, const MCPServerInfo& server,
                                 const Json& request) {
  auto argv = ProcessArgv(server);
  if (!argv) return FailWrap("failed to start MCP server", argv.error());
  platform::Command cmd;
  cmd.argv = std::move(*argv);
  // The trailing newline lets a child that reads one line at a time see a complete line.
  cmd.stdin_data = platform::Marshal(request) + "\n";
  auto run = platform::RunProcess(ctx, cmd);
  // Failures to build argv and to run the child share the "failed to start MCP server" prefix.
  if (!run) return FailWrap("failed to start MCP server", run.error());
  try {
    std::istringstream in(run->out);
    Json reply;
    in >> reply;
    return reply;
  } catch (const std::exception& e) {
    return Failf("failed to parse response: {}", e.what());
  }
}

struct ToolEntry {
  std::string Name;
  std::string Description;
};

// {"result": {"tools": [{"name", "description"}]}}
Result<std::vector<ToolEntry>> DecodeToolList(const Json& reply) {
  // Each reader level records failures in its own Status, and the enclosing callback returns that
  // Status. An error from any depth therefore surfaces at root.Status().
  std::vector<ToolEntry> tools;
  platform::JsonReader root(reply, "Response");
  root.Object("result", [&tools](const Json& result) -> Status {
    platform::JsonReader r(result, "Result");
    r.Object("tools", [&tools](const Json& list) -> Status {
      auto decoded =
          DecodeRecordList<ToolEntry>(&list, "Tool", [](platform::JsonReader& t, ToolEntry& e) {
            t.Str("name", e.Name);
            // A missing description leaves the field empty, and the tool is then listed as "-
            // **name**: ".
            t.Str("description", e.Description);
          });
      if (!decoded) return Fail(decoded.error());
      tools = std::move(*decoded);
      return Ok();
    });
    return r.Status();
  });
  if (auto st = root.Status(); !st) return Fail(st.error());
  return tools;
}

Result<ToolResult> ExecuteMCP(const Context& ctx, const ToolContext& /*tctx*/, const Json& input) {
  // Only a string value counts; a missing operation, a null input or a numeric operation all give
  // the same error result.
  auto operation = InputString(input, "operation");
  if (!operation) return ErrorResult("operation parameter is required");
  const std::string& op = *operation;
  auto server = InputString(input, "server");

  // Operation names match exactly, so "List_Servers" falls through to the unknown-operation answer
  // at the end.
  if (op == "list_servers") return TextResult(listMCPServers());
  if (op == "list_tools") {
    if (!server) return ErrorResult("server parameter is required for list_tools");
    auto info = findMCPServer(*server);
    // Unlike call_tool, the not-found message here points the caller to 'list_servers'.
    if (!info) {
      return ErrorResult(fmt::format(
          "MCP server not found: {}\n\nUse 'list_servers' to see available servers.", *server));
    }
    return listMCPTools(ctx, *info);
  }
  if (op == "call_tool") {
    if (!server) return ErrorResult("server parameter is required for call_tool");
    auto tool = InputString(input, "tool");
    if (!tool) return ErrorResult("tool parameter is required for call_tool");
    // Without "arguments" the call sends null in their place.
    const Json* arguments = InputObject(input, "arguments");
    auto info = findMCPServer(*server);
    if (!info) return ErrorResult(fmt::format("MCP server not found: {}", *server));
    return callMCPTool(ctx, *info, *tool, arguments ? *arguments : Json());
  }
  if (op == "get_resource") {
    if (!server) return ErrorResult("server parameter is required for get_resource");
    // The resource must be given as a string even though the answer is always "not yet
    // implemented"; this check only decides which error is shown.
    if (!InputString(input, "resource")) {
      return ErrorResult("resource parameter is required for get_resource");
    }
    return ErrorResult("MCP resources not yet implemented");
  }
  if (op == "list_resources") {
    if (!server) return ErrorResult("server parameter is required for list_resources");
    return ErrorResult("MCP resources not yet implemented");
  }
  return ErrorResult(fmt::format("unknown MCP operation: {}", op));
}

}  // namespace

std::string listMCPServers() {
  std::string out =
      "# Configured MCP Servers\n\n"
      "Note: MCP servers must be configured in nimbo.yaml under the 'mcp' section.\n\n"
      "## Example Configuration:\n"
      "```yaml\n"
      "mcp:\n"
      "  filesystem:\n"
      "    type: process\n"
      "    command: [\"npx\", \"-y\", \"@modelcontextprotocol/server-filesystem\", "
      "\"/path/to/allowed/dir\"]\n"
      "  github:\n"
      "    type: http\n"
      "    url: \"https://api.githubcopilot.com/mcp/\"\n"
      "    env:\n"
      "      GITHUB_TOKEN: \"your-token-here\"\n"
      "```\n\n"
      "## Currently Configured:\n";
  // Only the example entries are listed. Each gets a URL line when it has one and its command
  // joined by single spaces, e.g. "Command: node mcp-server.js".
  for (const MCPServerInfo& s : ExampleServers()) {
    out += fmt::format("- **{}** ({}) - {}\n", s.Name, s.Type, s.Status);
    if (!s.URL.empty()) out += fmt::format("  URL: {}\n", s.URL);
    if (!s.Command.empty()) {
      out += fmt::format("  Command: {}\n", platform::JoinStrings(s.Command, " "));
    }
  }
  return out;
}

ToolResult listMCPTools(const Context& ctx, const MCPServerInfo& server) {
  const Json request = Request("tools/list");
  // Each branch below returns early on failure, so past the if-chain this always holds a decoded
  // list.
  Result<std::vector<ToolEntry>> tools;
  if (server.Type == "http") {
    auto resp = Post(ctx, server.URL, request, kListTimeout);
    if (!resp) {
      return ErrorResult(fmt::format("failed to connect to MCP server: {}", resp.error().What()));
    }
    auto parsed = platform::ParseJSON(resp->body);
    // A body that is not JSON and a reply of the wrong shape end in the same "failed to parse
    // response" error; for HTTP the raw body is appended.
    tools = parsed ? DecodeToolList(*parsed) : Fail(parsed.error());
    if (!tools) {
      return ErrorResult(fmt::format("failed to parse response: {}\nResponse: {}",
                                     tools.error().What(), resp->body));
    }
  } else if (server.Type == "process") {
    auto reply = ExchangeWithProcess(ctx, server, request);
    // Start and parse failures from the child already carry their own prefix, so the message is
    // passed on unchanged.
    if (!reply) return ErrorResult(reply.error().What());
    tools = DecodeToolList(*reply);
    if (!tools) {
      return ErrorResult(fmt::format("failed to parse response: {}", tools.error().What()));
    }
  } else {
    return ErrorResult(fmt::format("unsupported MCP server type: {}", server.Type));
  }

  std::string out = fmt::format("# Tools from MCP Server: {}\n\n", server.Name);
  for (const ToolEntry& t : *tools) out += fmt::format("- **{}**: {}\n", t.Name, t.Description);
  return TextResult(std::move(out));
}

ToolResult callMCPTool(const Context& ctx, const MCPServerInfo& server, const std::string& tool,
                       const Json& arguments) {
  // Process servers are turned away before the type check, so "process" never reaches the HTTP
  // code.
  if (server.Type == "process") {
    return ErrorResult("Process-based tool calls not yet fully implemented");
  }
  if (server.Type != "http") {
    return ErrorResult(fmt::format("unsupported MCP server type: {}", server.Type));
  }
  const Json request = Request("tools/call", Json{{"name", tool}, {"arguments", arguments}});
  auto resp = Post(ctx, server.URL, request, kCallTimeout);
  if (!resp) return ErrorResult(fmt::format("MCP tool call failed: {}", resp.error().What()));

  // {"result": any, "error": {"code", "message"}}; a reply that does not
  // parse has no result, shown as null.
  Json result;
  // A reply that parses to something other than an object, such as an array, is treated like one
  // that does not parse.
  if (auto parsed = platform::ParseJSON(resp->body); parsed && parsed->is_object()) {
    // An "error" object wins over any "result"; without a string "message" the text is just "MCP
    // error: ".
    if (const Json* err = InputObject(*parsed, "error")) {
      return ErrorResult(fmt::format("MCP error: {}", InputString(*err, "message").value_or("")));
    }
    if (const Json* r = InputValue(*parsed, "result")) result = *r;
  }
  // Two blanks per level, with keys in sorted order as nlohmann's default object type keeps them:
  // {"b":[1,2],"a":"x"} prints "a" first.
  return TextResult(platform::MarshalIndent(result, "  "));
}

ToolDef MCPTool() {
  Json operation = SchemaProperty("string", "MCP operation to perform");
  operation["enum"] =
      Json::array({"list_servers", "list_tools", "call_tool", "get_resource", "list_resources"});
  Json props = Json::object();
  props["operation"] = std::move(operation);
  props["server"] = SchemaProperty("string", "MCP server name (from config)");
  props["tool"] = SchemaProperty("string", "Tool name to call");
  props["arguments"] = SchemaProperty("object", "Arguments to pass to the tool");
  props["resource"] = SchemaProperty("string", "Resource URI to fetch");
  // The schema requires only "operation"; the other parameters are checked per operation in
  // ExecuteMCP.
  return ToolDef{
      .Name = "MCP",
      .Description =
          "Connect to Model Context Protocol servers to access external tools and "
          "context. Supports HTTP, SSE, and process-based MCP servers.",
      .Parameters = ObjectSchema(std::move(props), {"operation"}),
      .Execute = ExecuteMCP,
  };
}

}  // namespace nimbo::tool
