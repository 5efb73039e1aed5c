/*
 * Checks the LSP tool end to end against shell-script servers on a private PATH. The fake gopls
 * echoes its arguments, so each expected output shows exactly the command line the tool built; the
 * fake pylsp merely exists. A table test drives every operation and its argument checks. Further
 * tests cover a failing gopls exit and the "server_info" report, first with these fakes installed
 * and then with nothing on the search path.
 */
#include "internal/tool/lsp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::StartsWith;

// Installation hints that close every "server_info" report, whether or not any server is
// installed; both report tests append them verbatim.
constexpr const char* kHints =
    "\n## Installation:\n"
    "- gopls: `go install golang.org/x/tools/gopls@latest`\n"
    "- typescript-language-server: `npm install -g typescript-language-server typescript`\n"
    "- pylsp: `pip install python-lsp-server`\n"
    "- rust-analyzer: `rustup component add rust-analyzer`\n";

// Stand-in servers on a PATH of their own: gopls prints each argument in
// brackets and ends with $FAKE_EXIT; pylsp only exists.
class LSPToolTest : public ::testing::Test {
 protected:
  // SetUp runs after the members below are built, so PATH already points at the empty bin_
  // directory when the scripts are written into it.
  void SetUp() override {
    Install("gopls",
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
            "exit ${FAKE_EXIT:-0}\n");
    Install("pylsp", "#!/bin/sh\nexit 0\n");
  }
  void Install(const std::string& name, const std::string& script) {
    bin_.Write(name, script);
    // Without execute permission the scripts could neither be found as programs nor be run.
    chmod(bin_.Join(name).c_str(), 0755);
  }

  ToolResult LSP(const Json& input) {
    auto r = def_.Execute(Context(), {.WorkDir = work_.path()}, input);
    // An error value, as opposed to an error result, means the tool failed outright; the helper
    // reports it and returns an empty result so the table loop keeps going.
    EXPECT_TRUE(r) << "LSP returned an error value";
    return r ? *r : ToolResult{};
  }

  testing::TempDir bin_;
  testing::TempDir work_;
  // Declared after bin_ so that the directory exists before PATH is set to it.
  testing::ScopedEnv path_{"PATH", bin_.path().c_str()};
  ToolDef def_ = LSPTool();
};

TEST_F(LSPToolTest, Answers) {
  const std::string w = work_.path();
  struct Case {
    Json input;
    std::string want;
    bool error;
  };
  const Case cases[] = {
      {{{"operation", "hover"}, {"file", "app.go"}, {"line", 10}, {"column", 5}},
       "[hover][" + w + "/app.go:10:5]",
       false},
      {{{"operation", "definition"}, {"file", "sub/../app.go"}, {"line", 10.7}, {"column", 5}},
       "[definition][" + w + "/app.go:10:5]",
       false},
      {{{"operation", "references"}, {"file", "/abs/APP.GO"}, {"line", -1}, {"column", 2}},
       "[references][/abs/APP.GO:-1:2]",
       false},
      {{{"operation", "hover"}, {"file", "app.go"}, {"line", 10}},
       "line and column parameters are required for hover",
       true},
      {{{"operation", "hover"}, {"file", "app.go"}, {"line", 10}, {"column", "5"}},
       "line and column parameters are required for hover",
       true},
      {{{"operation", "symbols"}, {"file", "app.go"}}, "[symbols][" + w + "/app.go]", false},
      {{{"operation", "format"}, {"file", "app.go"}}, "[format][" + w + "/app.go]", false},
      {{{"operation", "diagnostics"}, {"file", "app.go"}}, "[check][" + w + "/app.go]", false},
      {{{"operation", "rename"}, {"file", "app.go"}, {"line", 3}, {"column", 4}, {"new_name", ""}},
       "[rename][" + w + "/app.go:3:4][]",
       false},
      {{{"operation", "rename"}, {"file", "app.go"}, {"line", 3}, {"column", 4}},
       "line, column, and new_name parameters are required for rename",
       true},
      {{{"operation", "workspace_symbols"}, {"query", "Handler"}},
       "[workspace_symbol][--][Handler]",
       false},
      {{{"operation", "workspace_symbols"}, {"query", "-h"}}, "[workspace_symbol][--][-h]", false},
      {{{"operation", "workspace_symbols"}},
       "query parameter is required for workspace symbols",
       true},
      {{{"operation", "workspace_symbols"}, {"query", "X"}, {"file", "a.rs"}},
       "no language server found for file: " + w + "/a.rs",
       true},
      {{{"operation", "definition"}, {"file", "app.py"}, {"line", 1}, {"column", 1}},
       "definition not yet implemented for pylsp",
       true},
      {{{"operation", "definition"}, {"file", "app.py"}},
       "line and column parameters are required for definition",
       true},
      {{{"operation", "symbols"}, {"file", "app.py"}},
       "symbols not yet implemented for pylsp",
       true},
      {{{"operation", "hover"}, {"file", ""}, {"line", 1}, {"column", 1}},
       "hover not yet implemented for ",
       true},
      {{{"operation", "hover"}, {"file", "README"}, {"line", 1}, {"column", 1}},
       "no language server found for file: " + w + "/README",
       true},
      {{{"operation", "hover"}, {"file", "x.ts"}, {"line", 1}, {"column", 1}},
       "no language server found for file: " + w + "/x.ts",
       true},
      {{{"operation", "completion"}, {"file", "app.go"}},
       "completion is not yet implemented (requires interactive LSP session)",
       true},
      {{{"operation", "completion"}}, "file parameter is required for this operation", true},
      {{{"operation", "nope"}}, "file parameter is required for this operation", true},
      {{{"operation", "nope"}, {"file", "app.go"}}, "unknown LSP operation: nope", true},
      {{{"file", "app.go"}}, "operation parameter is required", true},
  };
  // Further cases show the order of checks. The file parameter is required before the operation is
  // matched, as with "nope" without a file. Argument checks come before pylsp's "not yet
  // implemented" answer. An empty new_name still counts as given and becomes an empty argument. A
  // file whose extension gets no installed server (".ts", ".rs", or "README" with none at all)
  // gets "no language server found".
  for (const Case& c : cases) {
    ToolResult r = LSP(c.input);
    EXPECT_EQ(r.Output, c.want) << c.input.dump();
    EXPECT_EQ(r.IsError, c.error) << c.input.dump();
  }
}

TEST_F(LSPToolTest, GoplsFailures) {
  // The fake gopls now exits 2 while still printing its arguments; the tool puts the exit status
  // and that output into one error result.
  testing::ScopedEnv code("FAKE_EXIT", "2");
  ToolResult r = LSP({{"operation", "hover"}, {"file", "app.go"}, {"line", 1}, {"column", 1}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output,
            "gopls error: exit status 2\nOutput: [hover][" + work_.path() + "/app.go:1:1]");

  // Problems found are what diagnostics are asked for.
  r = LSP({{"operation", "diagnostics"}, {"file", "app.go"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "[check][" + work_.path() + "/app.go]");
}

TEST_F(LSPToolTest, ServerInfoReportsVersions) {
  // Replaces the SetUp scripts. gopls prints its version with leading blanks and trailing blank
  // lines, which the report trims to "golang.org/x/tools/gopls v0.16.1". pylsp fails with exit 1,
  // yet it still counts as available and is shown as "unknown version".
  Install("gopls", "#!/bin/sh\nprintf '  golang.org/x/tools/gopls v0.16.1\\n\\n'\n");
  Install("pylsp", "#!/bin/sh\necho broken >&2\nexit 1\n");
  ToolResult r = LSP({{"operation", "server_info"}});
  EXPECT_FALSE(r.IsError);
  // Both sections keep the fixed order of the nine servers, from gopls to lua-language-server.
  EXPECT_EQ(r.Output, std::string("# Language Server Status\n\n## Available:\n"
                                  "✓ gopls (golang.org/x/tools/gopls v0.16.1)\n"
                                  "✓ pylsp (unknown version)\n"
                                  "\n## Unavailable:\n"
                                  "✗ typescript-language-server (not installed)\n"
                                  "✗ rust-analyzer (not installed)\n"
                                  "✗ clangd (not installed)\n"
                                  "✗ jdtls (not installed)\n"
                                  "✗ solargraph (not installed)\n"
                                  "✗ phpactor (not installed)\n"
                                  "✗ lua-language-server (not installed)\n") +
                          kHints);
}

// Without the fixture: PATH is an empty directory, so none of the nine servers is found.
TEST(LSPNoServersTest, NothingInstalled) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().c_str());
  ToolDef def = LSPTool();
  ToolResult r =
      def.Execute(Context(), {.WorkDir = "/w"}, Json{{"operation", "server_info"}}).value();
  EXPECT_EQ(r.Output, std::string("# Language Server Status\n\n## Available:\n"
                                  "\n## Unavailable:\n"
                                  "✗ gopls (not installed)\n"
                                  "✗ typescript-language-server (not installed)\n"
                                  "✗ pylsp (not installed)\n"
                                  "✗ rust-analyzer (not installed)\n"
                                  "✗ clangd (not installed)\n"
                                  "✗ jdtls (not installed)\n"
                                  "✗ solargraph (not installed)\n"
                                  "✗ phpactor (not installed)\n"
                                  "✗ lua-language-server (not installed)\n") +
                          kHints);

  // With gopls absent, a .go file has no server; the reported path is joined to WorkDir "/w".
  r = def.Execute(Context(), {.WorkDir = "/w"},
                  Json{{"operation", "hover"}, {"file", "app.go"}, {"line", 1}, {"column", 1}})
          .value();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "no language server found for file: /w/app.go");

  // workspace_symbols without a file has its own message when no server is found at all, here with
  // an empty ToolContext.
  r = def.Execute(Context(), {}, Json{{"operation", "workspace_symbols"}, {"query", "X"}}).value();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "no language server available for workspace symbols");
  EXPECT_EQ(detectLanguageServer("main.go"), "");
}

}  // namespace
}  // namespace nimbo::tool
