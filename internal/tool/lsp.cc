/*
 * Answers code-intelligence requests by running gopls as a one-shot command. ExecuteLSP handles
 * server_info first, then resolves the file, picks a server from the extension only when its
 * program is installed, and replaces the file with the path the tool context judges. It then
 * dispatches by operation. Each handler checks its own inputs before checking the server, so a
 * missing parameter is reported even for languages without support. Only gopls is run; any other
 * server gets a not-implemented error. getServerInfo probes each known server with --version,
 * separately from any request.
 */
#include "internal/tool/lsp.h"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tool/docker.h"

namespace nimbo::tool {
namespace {

using namespace std::chrono_literals;

// A server that does not answer --version must not hold the report forever.
constexpr auto kVersionProbeTimeout = 5s;

// The status report lists servers in this order, within both the available and the unavailable
// sections.
constexpr std::array<std::string_view, 9> kServers = {
    "gopls",
    "typescript-language-server",
    "pylsp",
    "rust-analyzer",
    "clangd",
    "jdtls",
    "solargraph",
    "phpactor",
    "lua-language-server",
};

// Keys are lower-case with the dot, matching the lowered extension that detectLanguageServer looks
// up. The static map is built once, on the first call.
const std::unordered_map<std::string_view, std::string_view>& LanguageServers() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {".go", "gopls"},
      {".ts", "typescript-language-server"},
      {".tsx", "typescript-language-server"},
      {".js", "typescript-language-server"},
      {".jsx", "typescript-language-server"},
      {".py", "pylsp"},
      {".rs", "rust-analyzer"},
      {".c", "clangd"},
      {".cpp", "clangd"},
      {".cc", "clangd"},
      {".h", "clangd"},
      {".hpp", "clangd"},
      {".java", "jdtls"},
      {".rb", "solargraph"},
      {".php", "phpactor"},
      {".lua", "lua-language-server"},
  };
  return table;
}

// Holds references to ExecuteLSP's arguments, so a Call must not outlive that call.
struct Call {
  const Context& ctx;
  const ToolContext& tctx;
  const Json& input;
  std::string file;    // resolved; empty only for workspace symbols
  std::string server;  // empty when the file is
};

// args are appended after the program name as separate argv entries. The process runs in the work
// directory, with stdout and stderr merged into one output.
ToolResult RunGopls(const Call& c, std::vector<std::string> args, bool failure_is_answer = false) {
  platform::Command cmd;
  cmd.argv = {"gopls"};
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(args.begin()),
                  std::make_move_iterator(args.end()));
  cmd.dir = c.tctx.WorkDir;
  cmd.combine_output = true;
  auto run = platform::RunProcess(c.ctx, cmd);
  // When the process cannot be started there is no output to show after Output:.
  if (!run) return ErrorResult(fmt::format("gopls error: {}\nOutput: ", run.error().What()));
  // gopls check reports the problems it found through its exit status; its
  // output is the answer either way.
  if (run->exit_error && !failure_is_answer) {
    return ErrorResult(
        fmt::format("gopls error: {}\nOutput: {}", run->exit_error->What(), run->out));
  }
  return TextResult(std::move(run->out));
}

// A missing or non-integer value reads as 0, which the callers treat as absent, so 0 cannot be
// passed as a coordinate.
int64_t Coordinate(const Json& input, std::string_view key) {
  return InputInt(input, key).value_or(0);
}

std::string Position(const Call& c) {
  return fmt::format("{}:{}:{}", c.file, Coordinate(c.input, "line"),
                     Coordinate(c.input, "column"));
}

ToolResult NotImplemented(std::string_view op, const Call& c) {
  return ErrorResult(fmt::format("{} not yet implemented for {}", op, c.server));
}

// definition, references, hover
ToolResult PositionOperation(std::string_view op, const Call& c) {
  // Checked before the server, so a .py file without a line gets this message rather than
  // not-implemented.
  if (Coordinate(c.input, "line") == 0 || Coordinate(c.input, "column") == 0) {
    return ErrorResult(fmt::format("line and column parameters are required for {}", op));
  }
  if (c.server != "gopls") return NotImplemented(op, c);
  return RunGopls(c, {std::string(op), Position(c)});
}

// symbols, format, diagnostics
ToolResult FileOperation(std::string_view op, const Call& c) {
  if (c.server != "gopls") return NotImplemented(op, c);
  // diagnostics becomes gopls check. symbols and format pass their own names as the gopls
  // subcommand.
  if (op == "diagnostics") return RunGopls(c, {"check", c.file}, /*failure_is_answer=*/true);
  return RunGopls(c, {std::string(op), c.file});
}

ToolResult Rename(const Call& c) {
  std::optional<std::string> new_name = InputString(c.input, "new_name");
  // Only an absent new_name is rejected; an empty string is passed on to gopls.
  if (Coordinate(c.input, "line") == 0 || Coordinate(c.input, "column") == 0 || !new_name) {
    return ErrorResult("line, column, and new_name parameters are required for rename");
  }
  if (c.server != "gopls") return NotImplemented("rename", c);
  return RunGopls(c, {"rename", Position(c), *new_name});
}

ToolResult WorkspaceSymbols(const Call& c) {
  std::string query = InputString(c.input, "query").value_or("");
  if (query.empty()) return ErrorResult("query parameter is required for workspace symbols");
  // Workspace symbols ignore c.server and look for gopls directly, even when a file was given for
  // another language.
  if (!isCommandAvailable("gopls")) {
    return ErrorResult("no language server available for workspace symbols");
  }
  // The query is the model's text; after "--" it can never pass for a flag.
  return RunGopls(c, {"workspace_symbol", "--", query});
}

Result<ToolResult> ExecuteLSP(const Context& ctx, const ToolContext& tctx, const Json& input) {
  std::optional<std::string> op = InputString(input, "operation");
  if (!op) return ErrorResult("operation parameter is required");
  // server_info needs no file and runs before any file handling.
  if (*op == "server_info") return TextResult(getServerInfo());

  std::optional<std::string> file = InputString(input, "file");
  if (!file) {
    if (*op != "workspace_symbols")
      return ErrorResult("file parameter is required for this operation");
    // Only workspace_symbols may omit the file. The empty string it gets here skips the resolution
    // below.
    file.emplace();
  }
  Call c{.ctx = ctx, .tctx = tctx, .input = input, .file = {}, .server = {}};
  if (!file->empty()) {
    c.file = ResolvePath(tctx.WorkDir, *file);
    // The server is picked from the resolved path before judging, so a name without a known
    // extension fails without the judge being asked.
    c.server = detectLanguageServer(c.file);
    if (c.server.empty()) return ErrorResult("no language server found for file: " + c.file);
    // What the file names is judged as found, and the server is given that.
    auto judged = JudgedProgramPath(tctx, "LSP", c.file);
    if (!judged) return FileErrorResult("Error: ", judged.error());
    // From here on, every handler and gopls see the judged path, not the one resolved from the
    // input.
    c.file = std::move(*judged);
  }

  if (*op == "hover" || *op == "definition" || *op == "references") {
    return PositionOperation(*op, c);
  }
  if (*op == "format" || *op == "symbols" || *op == "diagnostics") return FileOperation(*op, c);
  if (*op == "rename") return Rename(c);
  if (*op == "completion") {
    return ErrorResult("completion is not yet implemented (requires interactive LSP session)");
  }
  if (*op == "workspace_symbols") return WorkspaceSymbols(c);
  return ErrorResult("unknown LSP operation: " + *op);
}

}  // namespace

// For example, Main.CC lowers to .cc and maps to clangd, but the name is returned only when the
// clangd program is available; otherwise the result is empty.
std::string detectLanguageServer(std::string_view path) {
  std::string ext = platform::ToLower(platform::path::Ext(path));
  auto it = LanguageServers().find(ext);
  if (it == LanguageServers().end()) return "";
  std::string server(it->second);
  return isCommandAvailable(server) ? server : "";
}

std::string getServerInfo() {
  std::string available, unavailable;
  for (std::string_view name : kServers) {
    std::string program(name);
    if (!isCommandAvailable(program)) {
      unavailable += fmt::format("✗ {} (not installed)\n", name);
      continue;
    }
    platform::Command cmd;
    cmd.argv = {program, "--version"};
    cmd.combine_output = true;
    cmd.timeout = kVersionProbeTimeout;
    // getServerInfo takes no context, so the probe runs under a fresh Context and is bounded only
    // by its timeout.
    auto run = platform::RunProcess(Context(), cmd);
    std::string version = "unknown version";
    // A probe that fails to run or exits with an error keeps unknown version; otherwise the
    // trimmed output is shown.
    if (run && !run->exit_error) version = std::string(platform::TrimSpace(run->out));
    available += fmt::format("✓ {} ({})\n", name, version);
  }
  return "# Language Server Status\n\n## Available:\n" + available + "\n## Unavailable:\n" +
         unavailable +
         "\n## Installation:\n"
         "- gopls: `go install golang.org/x/tools/gopls@latest`\n"
         "- typescript-language-server: `npm install -g typescript-language-server typescript`\n"
         "- pylsp: `pip install python-lsp-server`\n"
         "- rust-analyzer: `rustup component add rust-analyzer`\n";
}

ToolDef LSPTool() {
  Json props = Json::object();
  props["operation"] = SchemaProperty("string", "LSP operation to perform");
  props["operation"]["enum"] = {
      "definition", "references",  "hover",  "symbols", "workspace_symbols",
      "completion", "diagnostics", "format", "rename",  "server_info"};
  props["file"] = SchemaProperty("string", "File path for the operation");
  props["line"] = SchemaProperty("number", "Line number (1-indexed) for position-based operations");
  props["column"] =
      SchemaProperty("number", "Column number (1-indexed) for position-based operations");
  props["query"] = SchemaProperty("string", "Search query for workspace symbols");
  props["new_name"] = SchemaProperty("string", "New name for rename operation");
  return ToolDef{
      .Name = "LSP",
      .Description =
          "Query language servers for code intelligence: definitions, references, hover info, "
          "symbols, diagnostics. Supports Go (gopls), TypeScript (typescript-language-server), "
          "Python (pylsp), Rust (rust-analyzer), and more.",
      .Parameters = ObjectSchema(std::move(props), {"operation"}),
      .Execute = ExecuteLSP,
      .Target = ToolTarget::Path("file"),
  };
}

}  // namespace nimbo::tool
