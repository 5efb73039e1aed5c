// The conversation's blocks, tool lines and footers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/ansi.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = platform::Json;

std::string Plain(const std::string& s) { return platform::StripAnsi(s); }

TEST(RenderTest, ToolSummariesReadTheToolsOwnParameters) {
  const std::string cmd60(60, 'x');
  const std::string cmd61 = std::string(56, 'y') + "ééé";  // byte 57 falls inside "é"
  struct Case {
    std::string tool;
    Json input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"read", {{"path", "src/a.cc"}}, "src/a.cc"},
      {"edit", {{"path", "b.h"}, {"old_string", "x"}}, "b.h"},
      {"write", {{"file_path", "ignored"}}, ""},
      {"patch", {{"patch", "--- a/x.go\n+++ b/x.go\n@@ -1 +1 @@\n-a\n+b\n"}}, "x.go"},
      {"patch", {{"patch", "--- a/gone.txt\t2024\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n"}}, "gone.txt"},
      {"ls", {{"path", "."}}, "."},
      {"ls", {{"directory", "lib"}}, "lib"},
      {"glob", {{"pattern", "*.cc"}, {"path", "src"}}, "\"*.cc\" in src"},
      {"glob", {{"pattern", "*.cc"}, {"directory", "src"}}, "\"*.cc\""},
      {"grep", {{"pattern", "TODO"}, {"path", "lib"}}, "\"TODO\" in lib"},
      {"bash", {{"command", cmd60}}, cmd60},
      {"bash", {{"command", std::string(61, 'z')}}, std::string(57, 'z') + "..."},
      {"bash", {{"command", cmd61}}, std::string(56, 'y') + "..."},
      {"bash", {{"command", "make\n&& make test"}}, "make && make test"},
      {"task", {{"prompt", "find the bug"}, {"agent", "general"}}, "general: find the bug"},
      {"task", {{"prompt", std::string(60, 'p')}}, std::string(47, 'p') + "..."},
      {"webfetch", {{"url", "https://x.test"}}, "https://x.test"},
      {"read", {{"path", 42}}, "42"},
      {"read", Json(), ""},
      {"read", {{"path", nullptr}}, ""},
      {"todo_write", {{"todos", Json::array()}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatToolInput(c.tool, c.input), c.want) << c.tool << " " << c.input.dump();
  }
  EXPECT_EQ(getToolIcon("todo_read").icon, "☐");
  EXPECT_EQ(getToolIcon("todo_write").icon, "☐");
  EXPECT_EQ(getToolIcon("frobnicate").icon, "⚙");
  EXPECT_EQ(getToolIcon("frobnicate").color, "#6C7086");
}

TEST(RenderTest, TruncationAndWidthBoundaries) {
  struct Case {
    std::string text;
    std::string want;  // escapes stripped
  };
  const std::vector<Case> cases = {
      {"1\n2\n3\n4\n5\n6\n7\n8", "1\n2\n3\n4\n5\n6\n7\n8"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\n5\n6\n7\n8\n... 1 more lines (Click to expand)"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10", "1\n2\n3\n4\n5\n6\n7\n8\n... 2 more lines (Click to expand)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Plain(truncateOutput(c.text, 8)), c.want);

  EXPECT_EQ(conversationWidth(200), 194);
  EXPECT_EQ(conversationWidth(22), 20);
  EXPECT_EQ(conversationWidth(0), 20);
  EXPECT_EQ(shortModel(std::string(30, 'm')), std::string(30, 'm'));
  EXPECT_EQ(shortModel(std::string(31, 'm')), std::string(27, 'm') + "...");
  EXPECT_EQ(shortModel(std::string(26, 'm') + "é" + "12345"), std::string(26, 'm') + "...");
}

class ConversationTest : public ::testing::Test {
 protected:
  ConversationTest() : m(New(nullptr, Idle(), nullptr, "coder", "duo-test", "gitlab")) {
    m.Update(term::WindowSizeMsg{100, 60});
  }
  static std::shared_ptr<EngineHandle> Idle() {
    auto h = std::make_shared<EngineHandle>();
    h->provider = "gitlab";
    h->agent = "coder";
    return h;
  }
  std::string Show(std::vector<session::Message> msgs) {
    m.messages = std::move(msgs);
    m.updateViewport(true);
    return m.conversationText();
  }
  Model m;
};

TEST_F(ConversationTest, FooterNamesTheCurrentAgentAndModelWithTokens) {
  struct Case {
    int64_t in, out;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0, 12, " · 0→12 tokens"}, {5, 0, " · 5→0 tokens"}, {0, 0, ""}}) {
    const std::string out =
        Plain(Show({{.Role = "assistant", .Content = "hello", .TokensIn = c.in, .TokensOut = c.out}}));
    EXPECT_THAT(out, HasSubstr("   ▣ Coder · duo-test" + c.want + "\n")) << c.in << "," << c.out;
    if (c.want.empty()) {
      EXPECT_THAT(out, Not(HasSubstr("tokens")));
    }
  }
  m.Agent = "plan builder";
  m.Model_ = std::string(31, 'q');
  EXPECT_THAT(Plain(Show({{.Role = "assistant", .Content = "hi"}})),
              HasSubstr("▣ Plan Builder · " + std::string(27, 'q') + "..."));
  m.isStreaming = true;
  EXPECT_THAT(Plain(Show({{.Role = "assistant", .Content = "hi"}})), Not(HasSubstr("▣")));
  m.isStreaming = false;
  EXPECT_THAT(Plain(Show({{.Role = "assistant", .Parts = {{.Type = "tool_use", .ToolName = "ls"}}}})),
              Not(HasSubstr("▣")));
}

TEST_F(ConversationTest, ToolMarksComeFromTheResults) {
  const session::Message call{
      .Role = "assistant",
      .Parts = {{.Type = "tool_use", .ToolID = "c1", .ToolName = "bash",
                 .ToolInput = {{"command", "ls"}}, .Status = "pending"},
                {.Type = "tool_use", .ToolID = "c2", .ToolName = "read",
                 .ToolInput = {{"path", "a"}}, .Status = "pending"},
                {.Type = "tool_use", .ToolID = "c3", .ToolName = "grep", .Status = "pending"}}};
  const session::Message results{
      .Role = "user",
      .Parts = {{.Type = "tool_result", .Content = "a\nb", .ToolID = "c1"},
                {.Type = "tool_result", .Content = "denied", .ToolID = "c2", .IsError = true}}};
  const std::string out = Plain(Show({call, results}));
  EXPECT_THAT(out, HasSubstr("   $ bash ls ✓\n"));
  EXPECT_THAT(out, HasSubstr("   → read a ✗\n"));
  EXPECT_THAT(out, HasSubstr("   ✱ grep ⟳\n"));
  EXPECT_THAT(out, HasSubstr("✓ result"));
  EXPECT_THAT(out, HasSubstr("✗ result"));
}

TEST_F(ConversationTest, BlocksByKindAndRole) {
  const std::string md = Plain(Show({{.Role = "assistant", .Content = "- a"}}));
  EXPECT_THAT(md, Not(HasSubstr("- a")));  // rendered as a list
  EXPECT_THAT(Plain(Show({{.Role = "assistant", .Content = "plain words"}})), HasSubstr("plain words"));
  EXPECT_EQ(Show({{.Role = "system", .Content = "hidden"}}), "");
  EXPECT_EQ(Show({{.Role = "user"}}), "");
  const std::string parts = Plain(Show({{.Role = "assistant",
                                         .Parts = {{.Type = "reasoning", .Content = "hmm"},
                                                   {.Type = "error", .Content = "bad"}}}}));
  EXPECT_THAT(parts, HasSubstr("Thinking: hmm"));
  EXPECT_THAT(parts, HasSubstr("Error: bad"));
  // Terminal controls in stored text never reach the terminal.
  EXPECT_THAT(Show({{.Role = "user", .Content = "x\x1b]52;c;aGk=\x07y"}}), Not(HasSubstr("\x1b]52")));
}

TEST_F(ConversationTest, CodeBoxFitsItsBlock) {
  for (int w : {100, 40, 24}) {
    m.Update(term::WindowSizeMsg{w, 60});
    const std::string code = "```json\n{\"key\": \"" + std::string(150, 'v') + "\"}\n```";
    const std::string out = Show({{.Role = "assistant", .Content = "see:\n" + code + "\nend"}});
    const std::vector<std::string> lines = platform::Split(Plain(out), "\n");
    int corners = 0;
    for (const std::string& l : lines) {
      EXPECT_LE(platform::AnsiWidth(l), conversationWidth(w) + 2) << w << ": " << l;
      if (l.find("╭") != std::string::npos) ++corners;
      // Each box row is whole: it starts and ends with its border.
      if (l.find("│") != std::string::npos) {
        EXPECT_THAT(platform::TrimSpace(l.substr(l.find("│"))), ::testing::EndsWith("│")) << l;
      }
    }
    EXPECT_EQ(corners, 1) << w;
    EXPECT_THAT(Plain(out), Not(HasSubstr("```")));
  }
  // A fence with a blank after the language stays unboxed.
  EXPECT_THAT(Plain(Show({{.Role = "assistant", .Content = "```json \n{}\n```"}})),
              Not(HasSubstr("╭")));
}

// A block's text rows: the rows that carry the bar, without it, its padding
// and the blanks that fill them.
std::vector<std::string> BlockRows(const std::string& rendered) {
  std::vector<std::string> rows;
  for (const std::string& l : platform::Split(Plain(rendered), "\n")) {
    if (!l.starts_with("┃")) continue;
    std::string text = l.substr(std::string_view("┃").size());
    if (text.starts_with("  ")) text = text.substr(2);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    rows.push_back(std::move(text));
  }
  return rows;
}

// At every width the block's frame holds every line, and a Markdown reply
// shows the renderer's lines one to a row: nothing wraps a second time
// (which drew replies double-spaced, rules as two rows, orphan words).
TEST_F(ConversationTest, MarkdownAndCodeFitTheirBlockAtEveryWidth) {
  const std::vector<std::string> markdown = {
      "# A heading long enough to need more than one row at the narrow widths",
      "Please re-run the build and then the tests, and look at the log it writes for warnings.",
      "- first item with several words in it\n- second\n  - nested item with words\n    - deeper "
      "still, and long enough to wrap",
      "1. one\n2. a two-word item\n10. ten, with a tail of words that wraps",
      "> a quoted line that goes on for a while, so it wraps inside its bar",
      "above\n\n---\n\nbelow",
      "| name | what it holds |\n|---|---|\n| a | a cell with quite a few words in it |",
      "a long word: " + std::string(150, 'x') + " and after",
      "tabs\tinside\tthe\tparagraph, *emphasis* and `code`",
      "**bold**, a [link](https://example.com/a/rather/long/path/that/goes/on) and ~~gone~~",
      "- 漢字の項目、幅の広い文字が並ぶ行は二つの列を取る漢字の項目、幅の広い文字",
  };
  const std::string code = "```go\nfunc main() {\n\tfmt.Println(\"" + std::string(120, 'v') +
                           "\")\n}\n```";
  for (int w = 20; w <= 300; ++w) {
    m.Update(term::WindowSizeMsg{w, 40});
    const int frame = conversationWidth(w) + 2;
    for (const std::string& md : markdown) {
      const std::string out = Show({{.Role = "assistant", .Content = md}});
      for (const std::string& l : platform::Split(out, "\n")) {
        ASSERT_LE(platform::AnsiWidth(l), frame) << w << ": " << md << "\n" << Plain(l);
      }
      const components::Rendered r = m.markdownRenderer->Render(md);
      ASSERT_FALSE(r.error) << md;
      std::vector<std::string> want;
      for (std::string l : platform::Split(Plain(r.text), "\n")) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        want.push_back(std::move(l));
      }
      ASSERT_EQ(BlockRows(out), want) << w << ": " << md;
    }
    const std::string boxed = Show({{.Role = "assistant", .Content = "see:\n" + code + "\nend"}});
    for (const std::string& l : platform::Split(boxed, "\n")) {
      ASSERT_LE(platform::AnsiWidth(l), frame) << w << ": " << Plain(l);
    }
  }
}

// The cache never shows anything a full render would not.
TEST_F(ConversationTest, CachedConversationMatchesAFreshRender) {
  std::vector<session::Message> msgs;
  for (int i = 0; i < 6; ++i) {
    msgs.push_back({.Role = "user", .Content = "question " + std::to_string(i)});
    msgs.push_back({.Role = "assistant", .Content = "# answer " + std::to_string(i), .TokensOut = i});
  }
  auto fresh = [&](const Model& like) {
    Model f = New(nullptr, Idle(), nullptr, like.Agent, like.Model_, "gitlab");
    f.Update(term::WindowSizeMsg{static_cast<int>(like.width), static_cast<int>(like.height)});
    f.messages = like.messages;
    f.isStreaming = like.isStreaming;
    f.streamingText = like.streamingText;
    f.updateViewport(true);
    return f.conversationText();
  };
  using Step = std::function<void()>;
  const std::vector<std::pair<std::string, Step>> steps = {
      {"open", [&] { m.messages = msgs; }},
      {"stream", [&] { m.isStreaming = true; m.streamingText = "part"; }},
      {"more", [&] { m.streamingText += " more"; }},
      {"done", [&] { m.isStreaming = false; m.messages.push_back({.Role = "assistant", .Content = "- new"}); }},
      {"edit", [&] { m.messages[1].Content = "# changed 1"; }},
      {"agent", [&] { m.Agent = "planner"; }},
      {"drop first", [&] { m.messages.erase(m.messages.begin()); }},
      {"resize", [&] { m.Update(term::WindowSizeMsg{61, 30}); }},
      {"clear", [&] { m.messages.clear(); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    m.updateViewport();
    EXPECT_EQ(m.conversationText(), fresh(m)) << name;
  }
}

}  // namespace
}  // namespace nimbo::tui
