// The conversation's blocks, tool lines and footers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/ansi.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"
#include "internal/platform/testing/test_server.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = platform::Json;

// Strips ANSI escapes so assertions compare only visible text; styling codes would otherwise split
// the substrings being searched for.
std::string Plain(const std::string& s) { return platform::StripAnsi(s); }

// Each case pairs a tool name and its JSON input with the summary formatToolInput must give. The
// summary comes from the keys that tool itself reads: "write" given only file_path shows nothing,
// and a glob given "directory" instead of "path" shows only its quoted pattern.
TEST(RenderTest, ToolSummariesReadTheToolsOwnParameters) {
  // Exactly 60 characters is the longest command kept whole; 61 'z' become 57 plus "...", still 60
  // wide.
  const std::string cmd60(60, 'x');
  // 56 ASCII bytes plus three two-byte characters is 62 bytes. A cut at byte 57 would split a
  // character, so the cut backs off to 56 bytes before adding "...".
  const std::string cmd61 = std::string(56, 'y') + "ééé";  // byte 57 falls inside "é"
  struct Case {
    std::string tool;
    Json input;
    std::string want;
  };
  // The patch cases take the file name from the diff headers. When the new side is /dev/null, the
  // old side's name shows, without the text after its tab. Bash newlines become spaces, a task
  // prompt is cut to 47 plus "...", and its agent is prefixed. A non-string path is printed, and a
  // null input or null path gives "".
  const std::vector<Case> cases = {
      {"read", {{"path", "src/a.cc"}}, "src/a.cc"},
      {"edit", {{"path", "b.h"}, {"old_string", "x"}}, "b.h"},
      {"write", {{"file_path", "ignored"}}, ""},
      {"patch", {{"patch", "--- a/x.go\n+++ b/x.go\n@@ -1 +1 @@\n-a\n+b\n"}}, "x.go"},
      {"patch",
       {{"patch", "--- a/gone.txt\t2024\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n"}},
       "gone.txt"},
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
    // Tool and input are streamed into the failure message so a broken row can be found in the
    // table.
    EXPECT_EQ(formatToolInput(c.tool, c.input), c.want) << c.tool << " " << c.input.dump();
  }
  EXPECT_EQ(getToolIcon("todo_read").icon, "☐");
  EXPECT_EQ(getToolIcon("todo_write").icon, "☐");
  EXPECT_EQ(getToolIcon("frobnicate").icon, "⚙");
  EXPECT_EQ(getToolIcon("frobnicate").color, "#6C7086");
}

// With a limit of 8, eight lines pass through unchanged. A trailing newline adds a ninth, empty
// line, reported as "1 more lines", and ten lines report 2 more.
TEST(RenderTest, TruncationAndWidthBoundaries) {
  struct Case {
    std::string text;
    std::string want;  // escapes stripped
  };
  const std::vector<Case> cases = {
      {"1\n2\n3\n4\n5\n6\n7\n8", "1\n2\n3\n4\n5\n6\n7\n8"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\n5\n6\n7\n8\n... 1 more lines (Click to expand)"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10",
       "1\n2\n3\n4\n5\n6\n7\n8\n... 2 more lines (Click to expand)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Plain(truncateOutput(c.text, 8)), c.want);

  // 200 columns give 194, six fewer. Anything that would fall below 20, such as 22 (16) or 0, is
  // raised to 20.
  EXPECT_EQ(conversationWidth(200), 194);
  EXPECT_EQ(conversationWidth(22), 20);
  EXPECT_EQ(conversationWidth(0), 20);
  // shortModel keeps up to 30 characters; 31 become 27 plus "...". A two-byte character starting
  // at byte 27 is not split, so only 26 bytes remain before the dots.
  EXPECT_EQ(shortModel(std::string(30, 'm')), std::string(30, 'm'));
  EXPECT_EQ(shortModel(std::string(31, 'm')), std::string(27, 'm') + "...");
  EXPECT_EQ(shortModel(std::string(26, 'm') + "é" + "12345"), std::string(26, 'm') + "...");
}

// The fixture builds a model for agent "coder", model "duo-test" and provider "gitlab". It then
// sizes it to 100x60, so a width exists before any rendering.
class ConversationTest : public ::testing::Test {
 protected:
  ConversationTest() : m(New(nullptr, Idle(), nullptr, "coder", "duo-test", "gitlab")) {
    m.Update(term::WindowSizeMsg{100, 60});
  }
  // An engine handle with only provider and agent set, so the model starts with no stream running.
  static std::shared_ptr<EngineHandle> Idle() {
    auto h = std::make_shared<EngineHandle>();
    h->provider = "gitlab";
    h->agent = "coder";
    return h;
  }
  // Replaces every message, forces a full viewport rebuild, and returns the conversation text with
  // its escapes still in.
  std::string Show(std::vector<session::Message> msgs) {
    m.conversation.Reload(msgs);
    m.updateViewport(true);
    return m.conversationText();
  }
  Model m;
};

// The footer's first count is the prompt: input plus cache reads plus cache writes. For example,
// 472 + 10000 + 2000 gives 12472. The cost is appended only when nonzero, with all its digits.
// When every count is zero, no token text appears at all.
TEST_F(ConversationTest, FooterNamesTheCurrentAgentAndModelWithTokens) {
  struct Case {
    int64_t in, out, cacheRead, cacheWrite;
    double cost;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {0, 12, 0, 0, 0, " · 0→12 tokens"},
           {5, 0, 0, 0, 0, " · 5→0 tokens"},
           {0, 0, 0, 0, 0, ""},
           // The prompt's count holds its cached tokens; the cost follows.
           {472, 89, 10000, 2000, 0.013251, " · 12472→89 tokens · $0.013251"},
           {0, 0, 300, 0, 0.00009, " · 300→0 tokens · $0.00009"},
       }) {
    const std::string out = Plain(Show({{.Role = session::Role::kAssistant,
                                         .Content = "hello",
                                         .TokensIn = c.in,
                                         .TokensOut = c.out,
                                         .TokensCacheRead = c.cacheRead,
                                         .TokensCacheWrite = c.cacheWrite,
                                         .Cost = c.cost}}));
    // Three spaces of indent, the square mark, then the title-cased agent and the model; the
    // newline proves nothing follows on that row.
    EXPECT_THAT(out, HasSubstr("   ▣ Coder · duo-test" + c.want + "\n")) << c.in << "," << c.out;
    if (c.want.empty()) {
      EXPECT_THAT(out, Not(HasSubstr("tokens")));
    }
  }
  // The agent's words are each capitalised, and a 31-character model goes through shortModel,
  // leaving 27 characters plus "...".
  m.Agent = "plan builder";
  m.Model_ = std::string(31, 'q');
  EXPECT_THAT(Plain(Show({{.Role = session::Role::kAssistant, .Content = "hi"}})),
              HasSubstr("▣ Plan Builder · " + std::string(27, 'q') + "..."));
  // While a reply streams, no footer is drawn.
  m.isStreaming = true;
  EXPECT_THAT(Plain(Show({{.Role = session::Role::kAssistant, .Content = "hi"}})),
              Not(HasSubstr("▣")));
  m.isStreaming = false;
  // An assistant message that holds only a tool call gets no footer.
  EXPECT_THAT(Plain(Show({{.Role = session::Role::kAssistant,
                           .Parts = {{.Type = session::PartType::kToolUse, .ToolName = "ls"}}}})),
              Not(HasSubstr("▣")));
}

// All three calls are stored as pending, so each row's mark must come from the later results,
// matched by ToolID. A result gives ✓, an IsError result gives ✗, and a call with no result stays
// ⟳.
TEST_F(ConversationTest, ToolMarksComeFromTheResults) {
  const session::Message call{.Role = session::Role::kAssistant,
                              .Parts = {{.Type = session::PartType::kToolUse,
                                         .ToolID = "c1",
                                         .ToolName = "bash",
                                         .ToolInput = {{"command", "ls"}},
                                         .Status = session::CallStatus::kPending},
                                        {.Type = session::PartType::kToolUse,
                                         .ToolID = "c2",
                                         .ToolName = "read",
                                         .ToolInput = {{"path", "a"}},
                                         .Status = session::CallStatus::kPending},
                                        {.Type = session::PartType::kToolUse,
                                         .ToolID = "c3",
                                         .ToolName = "grep",
                                         .Status = session::CallStatus::kPending}}};
  const session::Message results{
      .Role = session::Role::kUser,
      .Parts = {{.Type = session::PartType::kToolResult, .Content = "a\nb", .ToolID = "c1"},
                {.Type = session::PartType::kToolResult,
                 .Content = "denied",
                 .ToolID = "c2",
                 .IsError = true}}};
  const std::string out = Plain(Show({call, results}));
  // Each tool has its own icon: $ for bash, → for read, ✱ for grep. The grep row has no input, so
  // only its name precedes the mark.
  EXPECT_THAT(out, HasSubstr("   $ bash ls ✓\n"));
  EXPECT_THAT(out, HasSubstr("   → read a ✗\n"));
  EXPECT_THAT(out, HasSubstr("   ✱ grep ⟳\n"));
  // Results are also drawn as rows of their own, carrying the same marks.
  EXPECT_THAT(out, HasSubstr("✓ result"));
  EXPECT_THAT(out, HasSubstr("✗ result"));
}

TEST_F(ConversationTest, BlocksByKindAndRole) {
  // Assistant content goes through Markdown, so "- a" becomes a list item and the literal
  // dash-space is gone.
  const std::string md = Plain(Show({{.Role = session::Role::kAssistant, .Content = "- a"}}));
  EXPECT_THAT(md, Not(HasSubstr("- a")));  // rendered as a list
  EXPECT_THAT(Plain(Show({{.Role = session::Role::kAssistant, .Content = "plain words"}})),
              HasSubstr("plain words"));
  // System messages render nothing at all, and so does a user message with no content.
  EXPECT_EQ(Show({{.Role = session::Role::kSystem, .Content = "hidden"}}), "");
  EXPECT_EQ(Show({{.Role = session::Role::kUser}}), "");
  const std::string parts =
      Plain(Show({{.Role = session::Role::kAssistant,
                   .Parts = {{.Type = session::PartType::kReasoning, .Content = "hmm"},
                             {.Type = session::PartType::kError, .Content = "bad"}}}}));
  // Reasoning parts get a "Thinking:" label and error parts an "Error:" label.
  EXPECT_THAT(parts, HasSubstr("Thinking: hmm"));
  EXPECT_THAT(parts, HasSubstr("Error: bad"));
  // Terminal controls in stored text never reach the terminal.
  EXPECT_THAT(Show({{.Role = session::Role::kUser, .Content = "x\x1b]52;c;aGk=\x07y"}}),
              Not(HasSubstr("\x1b]52")));
}

// Why an answer ended early stands beside it, as long as the session keeps
// the reason; a finished answer, a tool call and a cancelled turn say nothing.
TEST_F(ConversationTest, AnAnswerThatEndedEarlySaysWhy) {
  // FinishReason is parsed from the raw string. "MAX_TOKENS" gives the same notice as "max_tokens"
  // but shows its own spelling in the parentheses. An empty or unknown reason, "stop" in any case,
  // "tool_use" and "interrupted" give no notice.
  struct Case {
    std::string reason;
    std::string want;  // empty: no notice
  };
  const std::vector<Case> cases = {
      {"max_tokens", "⚠ The answer was cut off at the output token limit (max_tokens)."},
      {"refusal", "⚠ The model refused to answer (refusal)."},
      {"content_filter", "⚠ The answer was stopped by the service's content filter"},
      {"safety", "⚠ The answer was stopped by the service's safety filter (safety)."},
      {"MAX_TOKENS", "⚠ The answer was cut off at the output token limit (MAX_TOKENS)."},
      {"end_turn", ""},
      {"stop", ""},
      {"STOP", ""},
      {"tool_use", ""},
      {"interrupted", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the reason being tested.
    SCOPED_TRACE(c.reason);
    const std::string out =
        Plain(Show({{.Role = session::Role::kAssistant,
                     .Content = "Half an answer",
                     .FinishReason = platform::Kind<session::StopReason>::Parse(c.reason)}}));
    EXPECT_THAT(out, HasSubstr("Half an answer"));
    if (c.want.empty()) {
      EXPECT_THAT(out, Not(HasSubstr("⚠")));
    } else {
      EXPECT_THAT(out, HasSubstr(c.want));
    }
  }
}

// At each width, a fenced block with a 150-character line must stay within the frame. It must draw
// exactly one box: one top corner, so no second box from wrapping. Every bordered row must close
// with its border, and the fence markers must be gone.
TEST_F(ConversationTest, CodeBoxFitsItsBlock) {
  for (int w : {100, 40, 24}) {
    m.Update(term::WindowSizeMsg{w, 60});
    const std::string code = "```json\n{\"key\": \"" + std::string(150, 'v') + "\"}\n```";
    const std::string out =
        Show({{.Role = session::Role::kAssistant, .Content = "see:\n" + code + "\nend"}});
    const std::vector<std::string> lines = platform::Split(Plain(out), "\n");
    int corners = 0;
    for (const std::string& l : lines) {
      // The frame is the conversation width plus 2, the allowance this file uses for the block's
      // bar and padding.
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
  EXPECT_THAT(Plain(Show({{.Role = session::Role::kAssistant, .Content = "```json \n{}\n```"}})),
              Not(HasSubstr("╭")));
}

// A block's text rows: the rows that carry the bar, without it, its padding
// and the blanks that fill them.
std::vector<std::string> BlockRows(const std::string& rendered) {
  // Collects only the rows that start with the block bar; other rows are skipped.
  std::vector<std::string> rows;
  for (const std::string& l : platform::Split(Plain(rendered), "\n")) {
    if (!l.starts_with("┃")) continue;
    // The bar is a multi-byte character, so its byte length, not 1, is cut off.
    std::string text = l.substr(std::string_view("┃").size());
    // Drops the two-space padding after the bar; trailing spaces are trimmed next, so rows can be
    // compared with the renderer's lines.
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
  // The samples cover headings, nested lists, ordered lists reaching 10, quotes, a rule, a table,
  // a 150-character word, tabs, inline styles, a link and wide characters that take two columns
  // each.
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
  const std::string code =
      "```go\nfunc main() {\n\tfmt.Println(\"" + std::string(120, 'v') + "\")\n}\n```";
  // Every width from 20 to 300 is checked, where each line must fit the frame.
  for (int w = 20; w <= 300; ++w) {
    m.Update(term::WindowSizeMsg{w, 40});
    const int frame = conversationWidth(w) + 2;
    for (const std::string& md : markdown) {
      const std::string out = Show({{.Role = session::Role::kAssistant, .Content = md}});
      for (const std::string& l : platform::Split(out, "\n")) {
        ASSERT_LE(platform::AnsiWidth(l), frame) << w << ": " << md << "\n" << Plain(l);
      }
      // The expected rows come from the model's own Markdown renderer, with trailing spaces
      // trimmed. Equal rows prove that the block adds no second wrap to what the renderer
      // produced.
      const components::Rendered r = m.markdownRenderer->Render(md);
      ASSERT_FALSE(r.error) << md;
      std::vector<std::string> want;
      for (std::string l : platform::Split(Plain(r.text), "\n")) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        want.push_back(std::move(l));
      }
      ASSERT_EQ(BlockRows(out), want) << w << ": " << md;
    }
    // The boxed code is only checked for fitting the frame at every width.
    const std::string boxed =
        Show({{.Role = session::Role::kAssistant, .Content = "see:\n" + code + "\nend"}});
    for (const std::string& l : platform::Split(boxed, "\n")) {
      ASSERT_LE(platform::AnsiWidth(l), frame) << w << ": " << Plain(l);
    }
  }
}

// The cache never shows anything a full render would not.
TEST_F(ConversationTest, CachedConversationMatchesAFreshRender) {
  std::vector<session::Message> msgs;
  for (int i = 0; i < 6; ++i) {
    msgs.push_back({.Role = session::Role::kUser, .Content = "question " + std::to_string(i)});
    msgs.push_back({.Role = session::Role::kAssistant,
                    .Content = "# answer " + std::to_string(i),
                    .TokensOut = i});
  }
  // Builds a new model from scratch with the same agent, model, size, messages and streaming
  // state. It forces a full layout, giving the text the cached path must match.
  auto fresh = [&](const Model& like) {
    Model f = New(nullptr, Idle(), nullptr, like.Agent, like.Model_, "gitlab");
    f.Update(term::WindowSizeMsg{static_cast<int>(like.width), static_cast<int>(like.height)});
    f.conversation.Reload(like.conversation.Messages());
    f.isStreaming = like.isStreaming;
    f.streamingText = like.streamingText;
    f.updateViewport(true);
    return f.conversationText();
  };
  using Step = std::function<void()>;
  // The steps run in order and build on each other: "edit" changes message 1 of what "open"
  // loaded, and "drop first" removes what remains at the front.
  const std::vector<std::pair<std::string, Step>> steps = {
      {"open", [&] { m.conversation.Reload(msgs); }},
      {"stream",
       [&] {
         m.isStreaming = true;
         m.streamingText = "part";
       }},
      {"more", [&] { m.streamingText += " more"; }},
      {"done",
       [&] {
         m.isStreaming = false;
         m.conversation.Append({.Role = session::Role::kAssistant, .Content = "- new"});
       }},
      {"edit",
       [&] {
         auto now = m.conversation.Messages();
         now[1].Content = "# changed 1";
         m.conversation.Reload(now);
       }},
      {"agent", [&] { m.Agent = "planner"; }},
      {"drop first",
       [&] {
         auto now = m.conversation.Messages();
         now.erase(now.begin());
         m.conversation.Reload(now);
       }},
      {"resize",
       [&] {
         m.Update(term::WindowSizeMsg{61, 30});
       }},
      {"clear", [&] { m.conversation.Clear(); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    // No force flag, so kept rows are reused. Comparing after every step catches a change the
    // cache missed.
    m.updateViewport();
    EXPECT_EQ(m.conversationText(), fresh(m)) << name;
  }
}

// A turn lays out only what it added: the messages held keep their rows
// across a reload from the store, whether they were stored before or shown
// at send time; a tool call's row changes when its result comes.
TEST_F(ConversationTest, AReloadLaysOutOnlyTheMessagesATurnAdded) {
  // Forty alternating messages in a real store, all questions identical and all answers identical.
  nimbo::testing::TempDir dir;
  auto store = session::NewStore(dir.Join("sessions"));
  ASSERT_TRUE(store.has_value());
  auto s = (*store)->Create("coder", "duo-test", "gitlab");
  ASSERT_TRUE(s.has_value());
  const std::string id = (*s)->ID;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE((*store)->AddMessage(
        id, {.Role = i % 2 ? session::Role::kAssistant : session::Role::kUser,
             .Content = i % 2 ? "## same answer\n\n- each time" : "same question"}));
  }
  auto reload = [&] {
    auto now = (*store)->Get(id);
    ASSERT_TRUE(now.has_value());
    m.conversation.Reload((*now)->Messages);
    m.updateViewport(true);
  };
  reload();
  // LaidOut counts layouts cumulatively. Equal messages are still laid out once each, so the first
  // load gives 40, and an unchanged reload adds none.
  EXPECT_EQ(m.conversation.LaidOut(), 40u) << "each message once, equal ones too";
  reload();
  EXPECT_EQ(m.conversation.LaidOut(), 40u) << "nothing changed";

  // A turn: the prompt shown at send time, then stored with the answer, a
  // tool call and its result.
  m.conversation.Append({.Role = session::Role::kUser, .Content = "run it"});
  m.updateViewport(true);
  // Showing the prompt at send time lays out one message: 41.
  EXPECT_EQ(m.conversation.LaidOut(), 41u);
  ASSERT_TRUE((*store)->AddMessage(id, {.Role = session::Role::kUser, .Content = "run it"}));
  ASSERT_TRUE((*store)->AddMessage(id, {.Role = session::Role::kAssistant,
                                        .Content = "Running.",
                                        .Parts = {{.Type = session::PartType::kToolUse,
                                                   .ToolID = "t1",
                                                   .ToolName = "bash",
                                                   .ToolInput = {{"command", "make"}},
                                                   .Status = session::CallStatus::kPending}}}));
  reload();
  // Only the stored answer is new: 42. The stored prompt reused the rows laid out when it was
  // appended.
  EXPECT_EQ(m.conversation.LaidOut(), 42u) << "the stored prompt kept the rows shown at send time";
  EXPECT_THAT(Plain(m.conversationText()), HasSubstr("$ bash make ⟳"));
  ASSERT_TRUE((*store)->AddMessage(
      id, {.Role = session::Role::kUser,
           .Parts = {{.Type = session::PartType::kToolResult, .Content = "ok", .ToolID = "t1"}}}));
  ASSERT_TRUE((*store)->AddMessage(
      id, {.Role = session::Role::kAssistant, .Content = "Done.", .TokensOut = 9}));
  reload();
  // 42 + the result + the answer + the earlier call message, whose mark changed from ⟳ to ✓, gives
  // 45.
  EXPECT_EQ(m.conversation.LaidOut(), 45u) << "the result, the answer and the call it ended";
  EXPECT_THAT(Plain(m.conversationText()), HasSubstr("$ bash make ✓"));
  EXPECT_THAT(Plain(m.conversationText()), HasSubstr("0→9 tokens"));

  // What the rows depend on: the width lays everything out again, the
  // agent the footers name does not.
  m.Agent = "planner";
  m.updateViewport();
  EXPECT_EQ(m.conversation.LaidOut(), 45u);
  m.Update(term::WindowSizeMsg{90, 60});
  // A new width lays out all 44 messages again: 45 + 44.
  EXPECT_EQ(m.conversation.LaidOut(), 45u + 44u) << "all 44 messages";
  // The kept rows must equal a fresh model's layout of the same messages at width 90.
  EXPECT_EQ(m.conversationText(), [&] {
    Model f = New(nullptr, Idle(), nullptr, m.Agent, m.Model_, "gitlab");
    f.Update(term::WindowSizeMsg{90, 60});
    f.conversation.Reload(m.conversation.Messages());
    f.updateViewport(true);
    return f.conversationText();
  }()) << "kept rows show what a fresh layout shows";
}

// Streamed text is drawn line by line; the whole content must be what a
// full render of the same state gives, piece after piece.
TEST_F(ConversationTest, StreamedTextMatchesAFullRender) {
  // Each case feeds pieces of streamed text. Special pieces instead trigger a retry, a resize to N
  // columns, scrolling up, or a tool start.
  struct Case {
    const char* what;
    int width;
    // "<retry>", "<resize N>", "<scroll>" and "<tool>" (a tool starts) act instead
    std::vector<std::string> pieces;
  };
  const std::string longWord(70, 'w');
  // Cases include lines of exactly the width, double blanks at the wrap edge, and controls that
  // must be made visible. They also include multi-byte characters split across pieces, invalid
  // bytes, a retry dropping text and a resize mid-stream.
  const std::vector<Case> cases = {
      {"words that wrap",
       40,
       {"The build ", "fails because ", "the linker runs out ", "of memory ", "when eight jobs ",
        "share the runner, so ", "lower them."}},
      {"paragraphs", 40, {"First line\n", "\nSecond ", "paragraph\n\n\nThird", "\n", "x"}},
      {"breaks inside pieces", 30, {"a\nb\nc", "c\nd", "d\n\n", "e"}},
      {"a line exactly the width", 26, {std::string(20, 'x'), "\n", std::string(20, 'y'), " z"}},
      {"long words and double blanks",
       30,
       {longWord, " and  two  ", "blanks  at  ", "the  wrap  edge"}},
      {"tabs, wide and combining characters",
       36,
       {"col\tumn\t", "中文字中文字中文字中文字 ", "e\xcc\x81t\xc3\xa9 😀😀 ", "\n\tindented"}},
      {"controls made visible", 40, {"bell\x07 esc\x1b[31m red", " del\x7f\r\n", "done"}},
      {"characters cut between pieces",
       20,
       {"中文\xe5", "\xad\x97字 more words here to wrap", " é\xc3", "\xa9 done\xe2\x9c", "\x93"}},
      {"stray bytes", 20, {"a\xe2", "b c\xff d \x80", " e\xf0\x9f", "\n"}},
      {"a tab after rows were drawn",
       20,
       {"a long line of words that wraps twice or more ", "and then\ta tab", "<tool>",
        " and more\n", "next"}},
      {"a retry takes text back",
       40,
       {"kept line\nfirst try ", "goes", "<retry>", "second ", "try"}},
      {"a resize mid-stream",
       60,
       {"wide lines of text that will wrap later\n", "more ", "<resize 40>",
        "and more text after the resize", "\nend"}},
      {"a reader scrolled up", 30, {"one\ntwo\nthree\nfour\n", "<scroll>", "five\nsix ", "seven"}},
  };
  for (const Case& c : cases) {
    // Each case runs on an empty conversation and after three messages, so streamed rows are
    // checked both alone and below earlier rows.
    for (bool withHistory : {false, true}) {
      Model s = New(nullptr, Idle(), nullptr, "coder", "duo-test", "gitlab");
      s.Update(term::WindowSizeMsg{c.width, 14});
      if (withHistory) {
        s.conversation.Reload({{.Role = session::Role::kUser, .Content = "question"},
                               {.Role = session::Role::kAssistant, .Content = "- an answer"},
                               {.Role = session::Role::kUser, .Content = "next"}});
      }
      // Events are tagged with this queue's ID, the queue set as the model's stream.
      auto q = std::make_shared<EventQueue>(256);
      s.streamCh = q;
      s.cancel = [] {};
      s.isStreaming = true;
      s.updateViewport(true);
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        const std::string& p = c.pieces[i];
        if (p == "<retry>") {
          // A retry event must take back the text of the failed try while keeping earlier lines.
          s.Update(StreamMsg{{.Type = std::string(engine::kEventRetry)}, q->ID()});
        } else if (p.starts_with("<resize ")) {
          // Skips the 8 characters of "<resize " to read the new width.
          s.Update(term::WindowSizeMsg{std::stoi(p.substr(8)), 14});
        } else if (p == "<scroll>") {
          // Scrolls up 2 rows, so the offset check also covers a reader who is not at the bottom.
          s.viewport.ScrollUp(2);
        } else if (p == "<tool>") {
          s.Update(
              StreamMsg{{.Type = std::string(engine::kEventToolStart), .ToolName = "ls"}, q->ID()});
        } else {
          // Before the second piece, when it is text, a tool-end event arrives, so text after a
          // tool end is covered in every case.
          if (i == 1) s.Update(StreamMsg{{.Type = std::string(engine::kEventToolEnd)}, q->ID()});
          s.Update(StreamMsg{{.Type = std::string(engine::kEventText), .Content = p}, q->ID()});
        }
        // A copy of the same state runs updateViewport itself. Its lines, scroll offset and whole
        // view must equal what the streaming path drew piece by piece.
        Model full = s;
        full.updateViewport();
        const std::string where = std::string(c.what) + (withHistory ? " after messages" : "") +
                                  ", piece " + std::to_string(i);
        ASSERT_EQ(s.viewport.Lines(), full.viewport.Lines()) << where;
        EXPECT_EQ(s.viewport.YOffset(), full.viewport.YOffset()) << where;
        EXPECT_EQ(s.View(), full.View()) << where;
      }
    }
  }
}

}  // namespace
}  // namespace nimbo::tui
