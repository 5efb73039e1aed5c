/*
 * Tests the MCP tool at two levels. The model-facing operations go through MCPTool's Execute,
 * where no server name is ever found. The transport functions listMCPTools and callMCPTool are
 * called directly with hand-built MCPServerInfo records. The HTTP test feeds canned bodies to a
 * scripted server and checks both the answers and the exact request bodies. The process test uses
 * a `sh -c` child that records its input and reports what it sees of its environment.
 */
#include "internal/tool/mcp.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each operation checks its arguments first, so "not found" and "not yet implemented" appear only
// once the required parameters are present; an empty server "" counts as given.
TEST(MCPToolTest, Operations) {
  struct Case {
    const char* name;
    Json input;
    bool is_error;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"no input", Json(), true, "operation parameter is required"},
      {"number", Json{{"operation", 1}}, true, "operation parameter is required"},
      {"list_tools without server", Json{{"operation", "list_tools"}}, true,
       "server parameter is required for list_tools"},
      {"list_tools example", Json{{"operation", "list_tools"}, {"server", "example-http"}}, true,
       "MCP server not found: example-http\n\nUse 'list_servers' to see available servers."},
      {"call_tool without server", Json{{"operation", "call_tool"}, {"tool", "t"}}, true,
       "server parameter is required for call_tool"},
      {"call_tool without tool", Json{{"operation", "call_tool"}, {"server", "s"}}, true,
       "tool parameter is required for call_tool"},
      {"call_tool",
       Json{{"operation", "call_tool"}, {"server", "s"}, {"tool", "t"}, {"arguments", {{"a", 1}}}},
       true, "MCP server not found: s"},
      {"get_resource without server", Json{{"operation", "get_resource"}}, true,
       "server parameter is required for get_resource"},
      {"get_resource without resource", Json{{"operation", "get_resource"}, {"server", "s"}}, true,
       "resource parameter is required for get_resource"},
      {"get_resource", Json{{"operation", "get_resource"}, {"server", "s"}, {"resource", "r"}},
       true, "MCP resources not yet implemented"},
      {"list_resources without server", Json{{"operation", "list_resources"}}, true,
       "server parameter is required for list_resources"},
      {"list_resources", Json{{"operation", "list_resources"}, {"server", ""}}, true,
       "MCP resources not yet implemented"},
      {"case differs", Json{{"operation", "List_Servers"}}, true,
       "unknown MCP operation: List_Servers"},
  };
  ToolDef def = MCPTool();
  for (const auto& c : cases) {
    auto r = def.Execute(Context(), {}, c.input);
    // Every case must come back as an error result rather than an error value, and r is
    // dereferenced below.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->IsError, c.is_error) << c.name;
    EXPECT_EQ(r->Output, c.output) << c.name;
  }
}

TEST(MCPToolTest, ListServersIsTheFixedListing) {
  auto r = MCPTool().Execute(Context(), {}, Json{{"operation", "list_servers"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  const std::string& out = r->Output;
  EXPECT_THAT(out, StartsWith("# Configured MCP Servers\n\nNote: MCP servers must be configured "
                              "in nimbo.yaml under the 'mcp' section.\n\n## Example "
                              "Configuration:\n```yaml\nmcp:\n"));
  EXPECT_THAT(out, HasSubstr("  filesystem:\n    type: process\n    command: [\"npx\""));
  EXPECT_THAT(out, HasSubstr("  github:\n    type: http\n    url: "));
  EXPECT_THAT(out, HasSubstr("    env:\n      GITHUB_TOKEN: "));
  EXPECT_THAT(out, ::testing::EndsWith("```\n\n## Currently Configured:\n"
                                       "- **example-http** (http) - not configured\n"
                                       "  URL: http://localhost:3000/mcp\n"
                                       "- **example-process** (process) - not configured\n"
                                       "  Command: node mcp-server.js\n"));
  // Execute and the direct call produce the identical listing.
  EXPECT_EQ(out, listMCPServers());
}

TEST(MCPTransportTest, HttpListAndCall) {
  testing::ScriptedServer srv;
  // "/mcp" is appended so the test can check the request path the client posts to.
  MCPServerInfo info{.Name = "local", .Type = "http", .URL = srv.URL() + "/mcp"};

  // The second tool has no description and so shows as "- **ls**: " with nothing after the colon.
  srv.EnqueueBody(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[
      {"name":"grep","description":"Search files"},{"name":"ls"}]}})");
  ToolResult r = listMCPTools(Context(), info);
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "# Tools from MCP Server: local\n\n- **grep**: Search files\n- **ls**: \n");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/mcp");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Keys come out sorted, and "params" is absent for tools/list.
  EXPECT_EQ(reqs[0].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");

  // The raw body follows the parse error, after "\nResponse: ".
  srv.EnqueueBody("not json");
  r = listMCPTools(Context(), info);
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("failed to parse response: "));
  EXPECT_THAT(r.Output, ::testing::EndsWith("\nResponse: not json"));

  srv.EnqueueBody(R"({"result":{"b":[1,2],"a":"x"}})");
  r = callMCPTool(Context(), info, "grep", Json{{"pattern", "TODO"}});
  EXPECT_FALSE(r.IsError);
  // The result is re-serialized with sorted keys and two blanks per level.
  EXPECT_EQ(r.Output, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(srv.Requests().back().body,
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call",)"
            R"("params":{"arguments":{"pattern":"TODO"},"name":"grep"}})");

  srv.EnqueueBody(R"({"error":{"code":-32601,"message":"no such tool"}})");
  r = callMCPTool(Context(), info, "x", Json());
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "MCP error: no such tool");

  // An unparseable reply to a call is not flagged as an error; the text is simply "null".
  srv.EnqueueBody("garbage");
  r = callMCPTool(Context(), info, "x", Json());
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "null");

  // With the server stopped, both functions fail to connect, each with its own prefix.
  srv.Stop();
  r = listMCPTools(Context(), info);
  EXPECT_THAT(r.Output, StartsWith("failed to connect to MCP server: "));
  r = callMCPTool(Context(), info, "x", Json());
  EXPECT_THAT(r.Output, StartsWith("MCP tool call failed: "));
}

TEST(MCPTransportTest, ProcessServer) {
  testing::TempDir dir;
  const std::string req_file = dir.Join("request");
  // Echoes the request line to a file and answers with what it sees of its
  // environment: with variables given, only those.
  MCPServerInfo info{
      .Name = "proc",
      .Type = "process",
      .Command = {"sh", "-c",
                  "read line; echo \"$line\" > '" + req_file +
                      "'; printf '{\"result\":{\"tools\":[{\"name\":\"%s\","
                      "\"description\":\"%s\"}]}}"
                      "\\n{\"trailing\":1}\\n' \"$FOO\" \"${HOME:-no home}\""},
      .Env = {{"FOO", "bar"}},
  };
  // With Env {FOO: bar} the child runs under `env -i`, so FOO is "bar" and HOME is unset, giving
  // "no home". The {"trailing":1} line is ignored because only the first JSON value is read.
  ToolResult r = listMCPTools(Context(), info);
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "# Tools from MCP Server: proc\n\n- **bar**: no home\n");
  // The request reached the child as one line ending in a newline, with sorted keys.
  EXPECT_EQ(dir.Read("request"), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\"}\n");

  info.Env.clear();  // inherits our environment
  r = listMCPTools(Context(), info);
  EXPECT_FALSE(r.IsError) << r.Output;
  // Relies on HOME being set in the test's own environment.
  EXPECT_THAT(r.Output, Not(HasSubstr("no home")));

  info.Command = {"sh", "-c", "echo nope"};
  r = listMCPTools(Context(), info);
  EXPECT_THAT(r.Output, StartsWith("failed to parse response: "));

  // Env is still empty, so the path is run as given and the failure comes from starting the
  // process.
  info.Command = {"/nonexistent/mcp-server"};
  r = listMCPTools(Context(), info);
  EXPECT_THAT(r.Output, StartsWith("failed to start MCP server: "));

  // callMCPTool rejects process servers before running anything, so even this unstartable command
  // gives the fixed message.
  EXPECT_EQ(callMCPTool(Context(), info, "t", Json()).Output,
            "Process-based tool calls not yet fully implemented");
  // "sse" is neither "http" nor "process", so both functions refuse it before any transport is
  // tried.
  info.Type = "sse";
  EXPECT_EQ(listMCPTools(Context(), info).Output, "unsupported MCP server type: sse");
  EXPECT_EQ(callMCPTool(Context(), info, "t", Json()).Output, "unsupported MCP server type: sse");
}

}  // namespace
}  // namespace nimbo::tool
