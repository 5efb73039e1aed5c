/*
 * Tests codesearch at two levels: the language and pattern tables directly, and the whole tool
 * through CodeSearchTool's Execute over a temporary tree of Go, Python, TypeScript and Rust files.
 * Expected outputs are exact strings built with In, because rg is given the absolute working
 * directory and prints each match as "path:line:text". The tests run whatever rg is found on PATH;
 * the last test empties PATH to check the answer when rg cannot be found.
 */
#include "internal/tool/codesearch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(CodeSearchTablesTest, LanguagesAndPatterns) {
  EXPECT_EQ(mapLanguageToRgType("python"), "py");
  EXPECT_EQ(mapLanguageToRgType("rs"), "rust");
  EXPECT_EQ(mapLanguageToRgType("typescript"), "ts");
  EXPECT_EQ(mapLanguageToRgType("Python"), "Python");  // no row: unchanged
  EXPECT_EQ(mapLanguageToRgType("haskell"), "haskell");

  EXPECT_THAT(getDefinitionPatterns("handle", "py"),
              ElementsAre(R"((?:def|class)\s+handle\b)", R"(handle\s*=)"));
  // The Go table has five templates: plain functions, methods, type, var and const.
  EXPECT_EQ(getDefinitionPatterns("Run", "go").size(), 5u);
  EXPECT_EQ(getDefinitionPatterns("x", "rust"), getDefinitionPatterns("x", "rs"));
  EXPECT_EQ(getDefinitionPatterns("x", "ts").size(), 3u);
  // Inserted unescaped; a language without a row gets the general pattern.
  EXPECT_THAT(
      getDefinitionPatterns("a.b", "Python"),
      ElementsAre(R"((?:func|function|def|class|type|struct|interface|enum|trait)\s+a.b\b)"));
}

class CodeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected outputs quote these line numbers: Run at 3, the method at 4, Server's type at
    // 5, and every call on 6.
    dir_.Write("main.go",
               "package main\n"
               "\n"
               "func Run() {}\n"
               "func (s *Server) Run() {}\n"
               "type Server struct{}\n"
               "func main() { Run(); Runner(); helper() }\n");
    dir_.Write("app.py", "CONFIG = 1\n\ndef handle(req):\n    return CONFIG\n");
    dir_.Write("web/view.ts", "export function render() {}\nconst Run = 2;\n");
    dir_.Write("lib.rs", "pub fn compute() {}\nimpl Server {}\n");
  }
  // Searches with WorkDir set to the temporary directory unless a test passes another. A tool
  // error still counts as a value; only a failed Result trips the EXPECT.
  ToolResult Search(const Json& input, std::string work_dir = "") {
    if (work_dir.empty()) work_dir = dir_.path();
    auto r = def_.Execute(Context(), {.WorkDir = work_dir}, input);
    EXPECT_TRUE(r) << "codesearch returned an error value";
    return r ? *r : ToolResult{};
  }
  // Builds the path rg prints for a file in the tree, since the default search path is the
  // absolute WorkDir.
  std::string In(const std::string& rel) { return dir_.path() + "/" + rel; }

  testing::TempDir dir_;
  ToolDef def_ = CodeSearchTool();
};

TEST_F(CodeSearchTest, ByTypeAndLanguage) {
  struct Case {
    Json input;
    std::string output;
  };
  // language "go" limits rg to .go files, so lib.rs's "impl Server" cannot answer the Go Server
  // case. In Rust the first template finds no struct Server, so the impl template answers.
  const Case cases[] = {
      // First go pattern (plain functions) finds something: the method is
      // not looked for.
      {{{"query", "Run"}, {"type", "definition"}, {"language", "go"}},
       "Definitions of 'Run':\n\n" + In("main.go") + ":3:func Run() {}\n"},
      {{{"query", "Server"}, {"type", "definition"}, {"language", "go"}},
       "Definitions of 'Server':\n\n" + In("main.go") + ":5:type Server struct{}\n"},
      // Python: the second pattern catches an assignment.
      {{{"query", "CONFIG"}, {"type", "definition"}, {"language", "py"}},
       "Definitions of 'CONFIG':\n\n" + In("app.py") + ":1:CONFIG = 1\n"},
      {{{"query", "render"}, {"type", "definition"}, {"language", "typescript"}},
       "Definitions of 'render':\n\n" + In("web/view.ts") + ":1:export function render() {}\n"},
      {{{"query", "Server"}, {"type", "definition"}, {"language", "rust"}},
       "Definitions of 'Server':\n\n" + In("lib.rs") + ":2:impl Server {}\n"},
      // No definition: the plain search, still reported as "definition".
      {{{"query", "helper"}, {"type", "definition"}, {"language", "go"}},
       "Code search results for 'helper' (type: definition):\n\n" + In("main.go") +
           ":6:func main() { Run(); Runner(); helper() }\n"},
      {{{"query", "Runner"}, {"type", "reference"}, {"language", "go"}},
       "Code search results for 'Runner' (type: reference):\n\n" + In("main.go") +
           ":6:func main() { Run(); Runner(); helper() }\n"},
      {{{"query", "nothing-here"}}, "No results found for 'nothing-here' (type: pattern)"},
      {{{"query", "zzz"}, {"type", "symbol"}}, "No results found for 'zzz' (type: symbol)"},
      // A query beginning with "-" is a pattern, never an option.
      {{{"query", "-> x"}, {"type", "pattern"}}, "No results found for '-> x' (type: pattern)"},
  };
  // Every case also checks IsError: no-results answers are plain text, not errors.
  for (const Case& c : cases) {
    ToolResult r = Search(c.input);
    EXPECT_FALSE(r.IsError) << c.input.dump();
    EXPECT_EQ(r.Output, c.output) << c.input.dump();
  }
}

TEST_F(CodeSearchTest, SymbolAndPattern) {
  // \bRun\b: not Runner.
  ToolResult sym = Search(Json{{"query", "Run"}, {"type", "symbol"}, {"language", "go"}});
  EXPECT_THAT(sym.Output, StartsWith("Code search results for 'Run' (type: symbol):\n\n"));
  EXPECT_THAT(sym.Output, HasSubstr(":3:func Run() {}"));
  EXPECT_THAT(sym.Output, HasSubstr(":4:func (s *Server) Run() {}"));

  ToolResult ref = Search(Json{{"query", "Run"}, {"type", "reference"}, {"language", "go"}});
  // The headers differ only in the type name, so only the text after the first blank line is
  // compared. Here --word-regexp and \b...\b give the same lines.
  EXPECT_EQ(ref.Output.substr(ref.Output.find("\n\n")), sym.Output.substr(sym.Output.find("\n\n")));

  // No type: a plain pattern over every language; regex characters act.
  ToolResult pat = Search(Json{{"query", "Run.er"}});
  EXPECT_EQ(pat.Output, "Code search results for 'Run.er' (type: pattern):\n\n" + In("main.go") +
                            ":6:func main() { Run(); Runner(); helper() }\n");

  // A relative path is put behind the working directory.
  ToolResult sub = Search(Json{{"query", "Run"}, {"path", "web"}});
  EXPECT_EQ(sub.Output, "Code search results for 'Run' (type: pattern):\n\n" + In("web") +
                            "/view.ts:2:const Run = 2;\n");
}

TEST_F(CodeSearchTest, UnknownLanguageShowsWhatRipgrepSaid) {
  // "Python" is not in the map, so rg gets --type Python and fails with a message naming it. RunRg
  // returns that text for the first pattern, and the tool reports it as definitions.
  ToolResult r = Search(Json{{"query", "handle"}, {"type", "definition"}, {"language", "Python"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Definitions of 'handle':\n\n"));
  EXPECT_THAT(r.Output, HasSubstr("Python"));
}

TEST_F(CodeSearchTest, TruncatesByPieces) {
  std::string lines;
  // Every line holds "hit", so rg prints 200 matches, numbered without file names because the path
  // is a single file.
  for (int i = 0; i < 200; ++i) lines += "hit " + std::to_string(i) + "\n";
  dir_.Write("many.txt", lines);
  // 200 lines and a final break: 201 pieces, cut to the 200 lines.
  ToolResult r = Search(Json{{"query", "hit"}, {"path", "many.txt"}});
  EXPECT_THAT(r.Output, StartsWith("Code search results for 'hit' (type: pattern):\n\n1:hit 0\n"));
  EXPECT_THAT(r.Output, EndsWith("\n200:hit 199\n\n... truncated (201 total matches)"));

  dir_.Write("few.txt", "hit a\nhit b\n");
  ToolResult few = Search(Json{{"query", "hit"}, {"path", "few.txt"}});
  // Two lines make three pieces, far under the limit, so nothing is cut.
  EXPECT_EQ(few.Output, "Code search results for 'hit' (type: pattern):\n\n1:hit a\n2:hit b\n");
}

TEST_F(CodeSearchTest, QueryRequiredAndNoRipgrep) {
  // Null input, an empty string and a number all get the same error.
  for (const Json& input : {Json(), Json{{"query", ""}}, Json{{"query", 1}}}) {
    ToolResult r = Search(input);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Error: query is required");
  }
  testing::TempDir empty;
  // PATH names an empty directory, so rg cannot be started. Every definition pattern and the plain
  // search return nullopt, and the answer is the no-results text, not an error.
  testing::ScopedEnv path("PATH", empty.path().c_str());
  ToolResult r = Search(Json{{"query", "Run"}, {"type", "definition"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "No results found for 'Run' (type: definition)");
}

}  // namespace
}  // namespace nimbo::tool
