// The bare command's interface in a real terminal (tmux), against a scripted
// chat-completions server on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/ansi.h"
#include "internal/platform/cluster.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"
#include "internal/platform/testing/tmux.h"
#include "internal/session/session.h"

namespace nimbo::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = platform::Json;

std::string Data(const Json& j) { return "data: " + j.dump() + "\n\n"; }
std::string TextChunk(const std::string& text) {
  Json choice = {{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}};
  return Data({{"id", "c1"}, {"choices", Json::array({choice})}});
}
std::string ToolCallChunk(const std::string& id, const std::string& name, const Json& args) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return Data({{"id", "c1"},
               {"choices", Json::array({{{"index", 0},
                                         {"delta", {{"tool_calls", Json::array({call})}}},
                                         {"finish_reason", nullptr}}})}});
}
std::string Finish(const char* reason = "stop") {
  return Data({{"id", "c1"},
               {"choices",
                Json::array(
                    {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})}}) +
         "data: [DONE]\n\n";
}
testing::ScriptedReply Stream(std::vector<std::string> chunks,
                              std::chrono::milliseconds delay = 0ms) {
  return {.headers = {{"Content-Type", "text/event-stream"}},
          .body_chunks = std::move(chunks),
          .chunk_delay = delay,
          .content_length = false};
}

std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  for (size_t at = 0, next; at <= screen.size(); at = next + 1) {
    next = screen.find('\n', at);
    if (next == std::string::npos) next = screen.size();
    rows.push_back(screen.substr(at, next - at));
  }
  return rows;
}

// The screen's words with the block bars and the wrapping taken out.
std::string Flat(const std::string& screen) {
  std::string out;
  for (std::string row : Rows(screen)) {
    for (size_t at; (at = row.find("┃")) != std::string::npos;) row.replace(at, 3, " ");
    std::istringstream words(row);
    for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

class InterfaceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
  }

  testing::TmuxSession Start(std::vector<std::string> env, int w = 100, int h = 30,
                             std::vector<std::string> args = {"--provider", "gitlab", "--model",
                                                              "duo-test"}) {
    return Launch({.env = std::move(env), .w = w, .h = h, .args = std::move(args)});
  }
  struct Run {
    std::vector<std::string> env;
    int w = 100, h = 30;
    std::vector<std::string> args = {"--provider", "gitlab", "--model", "duo-test"};
    // Shell words run before the program starts ("sleep 1; ").
    std::string before;
    // A program the executable runs behind (the slow link), with its words.
    std::vector<std::string> via;
  };
  testing::TmuxSession Launch(Run run) {
    std::vector<std::string>& env = run.env;
    const int w = run.w, h = run.h;
    const std::vector<std::string>& args = run.args;
    env.push_back("HOME=" + home_.path());
    env.push_back("NIMBO_TEST_MANAGED_CONFIG_DIR=" + home_.Join("managed"));
    env.push_back("GITLAB_API_URL=" + srv_.URL() + "/api/v4/ai/v1");
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("GITLAB_TOKEN="); })) {
      env.push_back("GITLAB_TOKEN=");
    }
    env.push_back("COLORTERM=truecolor");
    // Through env(1), since a shell profile may reset what tmux's own -e
    // sets; a shell records the exit status in a file, which tmux does not
    // always report.
    std::string line = run.before + "env -C " + Quote(project_.path());
    for (const std::string& e : env) line += " " + Quote(e);
    for (const std::string& v : run.via) line += " " + Quote(v);
    line += " " + Quote(NIMBO_BINARY);
    for (const std::string& a : args) line += " " + Quote(a);
    line += "; echo $? > " + Quote(home_.Join("exit-status"));
    // A test may start the program more than once: the last run's status goes.
    std::filesystem::remove(home_.Join("exit-status"));
    auto t = testing::TmuxSession::Start({"/bin/sh", "-c", line}, w, h);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().What());
    return std::move(*t);
  }
  testing::TmuxSession StartWithKey(int w = 100, int h = 30) {
    return Start({"GITLAB_TOKEN=glpat-test"}, w, h);
  }
  void Prompt(testing::TmuxSession& t, const std::string& text) {
    ASSERT_TRUE(t.WaitForText("[INPUT]", 10s)) << t.Capture();
    // A prompt typed while the start-up provider check still runs is
    // refused (on a loaded machine the check can take a while).
    if (!checked_) {
      ASSERT_TRUE(t.WaitForText("Switched to gitlab", 10s)) << t.Capture();
      checked_ = true;
    }
    ASSERT_TRUE(t.SendLiteral(text));
    ASSERT_TRUE(t.SendKeys({"Enter"}));
  }
  // The program's process: the shell's child, as env execs nimbo (0 when
  // there is none).
  static int NimboPid(const testing::TmuxSession& t) {
    auto children = platform::ReadFile("/proc/" + std::to_string(t.Pid()) + "/task/" +
                                       std::to_string(t.Pid()) + "/children");
    if (!children || children->empty()) return 0;
    return std::stoi(*children);
  }
  static std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  // The program's exit status, as the shell saw it. Read from the shell's
  // file, not from tmux: tmux 3.3 now and then loses a pane's exit status.
  std::optional<int> ExitStatus(const testing::TmuxSession&) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = platform::ReadFile(home_.Join("exit-status"));
      if (text && !text->empty() && text->back() == '\n') return std::stoi(*text);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void QuitCleanly(testing::TmuxSession& t) const {
    ASSERT_TRUE(t.SendKeys({"C-c"}));
    EXPECT_EQ(ExitStatus(t), 0) << t.Capture();
    EXPECT_EQ(t.Query("#{alternate_on}"), "0");
  }
  std::vector<session::Session> Sessions() const {
    std::vector<session::Session> out;
    const std::string dir = home_.Join(".config/nimbo/sessions");
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      auto data = platform::ReadFile(e.path().string());
      if (!data) continue;
      if (auto s = session::ParseSession(*data)) out.push_back(std::move(*s));
    }
    return out;
  }

  testing::TempDir home_;
  testing::TempDir project_;
  testing::ScriptedServer srv_;
  bool checked_ = false;  // the provider check's result has been seen
};

TEST_F(InterfaceEndToEnd, WithoutAKeyTheErrorAndLoginHintShow) {
  auto t = Start({});
  ASSERT_TRUE(t.WaitForText("no API key for gitlab", 10s)) << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr("Run `nimbo auth login` to set up authentication."));
  EXPECT_EQ(t.Query("#{alternate_on}"), "1");
  QuitCleanly(t);
}

// What the start refuses (here the project's AGENTS.md, a link out of the
// project) is said in the status line, once, and stays there past the
// first provider check.
TEST_F(InterfaceEndToEnd, RefusalsAtTheStartAreNamedOnceInTheStatusLine) {
  home_.Write("secret.txt", "HOME-SECRET");
  ASSERT_EQ(::symlink(home_.Join("secret.txt").c_str(), project_.Join("AGENTS.md").c_str()), 0);
  auto t = StartWithKey(220, 30);
  const std::string want = "Warning: " + project_.Join("AGENTS.md") +
                           " was not read: it leads out of " + project_.path();
  ASSERT_TRUE(t.WaitForText(want, 10s)) << t.Capture();
  // The check's news would take the line once it has come: it has not.
  std::this_thread::sleep_for(1s);
  const std::string screen = t.Capture();
  EXPECT_THAT(screen, HasSubstr(want));
  EXPECT_EQ(screen.find(want), screen.rfind(want)) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("Switched to")));
  QuitCleanly(t);
}

TEST_F(InterfaceEndToEnd, APromptStreamsInAndIsStored) {
  std::vector<std::string> chunks;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    chunks.push_back(TextChunk("w" + std::to_string(i) + " "));
    want += "w" + std::to_string(i) + " ";
  }
  chunks.push_back(Finish());
  srv_.Enqueue(Stream(chunks, 2ms));
  auto t = StartWithKey();
  ASSERT_TRUE(t.WaitForText("Switched to gitlab / duo-test", 10s)) << t.Capture();
  Prompt(t, "say words");
  ASSERT_TRUE(t.WaitForText("Generating...", 10s)) << t.Capture();
  ASSERT_TRUE(t.WaitForText("w299", 10s)) << t.Capture();
  ASSERT_TRUE(t.WaitForText("▣ Coder · duo-test", 10s)) << t.Capture();
  EXPECT_THAT(t.Capture(), Not(HasSubstr("Generating...")));
  QuitCleanly(t);
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].Messages.size(), 2u);
  EXPECT_EQ(sessions[0].Messages[0].Content, "say words");
  EXPECT_EQ(sessions[0].Messages[1].Content, want);  // whole and in order
}

TEST_F(InterfaceEndToEnd, ScrollingUpDuringAnAnswerKeepsThePlace) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 120; ++i) chunks.push_back(TextChunk("line " + std::to_string(i) + "\n"));
  chunks.push_back(Finish());
  srv_.Enqueue(Stream(chunks, 25ms));
  auto t = StartWithKey(80, 24);
  Prompt(t, "count lines");
  ASSERT_TRUE(t.WaitForText("line 30", 15s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"Tab"}));  // scroll mode
  ASSERT_TRUE(t.WaitForText("[SCROLL]", 5s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"k", "k", "k", "k", "k", "k", "k", "k"}));
  std::this_thread::sleep_for(300ms);
  auto rows = [&] {
    std::vector<std::string> lines;
    std::string screen = t.Capture();
    for (size_t at = 0, next; at < screen.size(); at = next + 1) {
      next = screen.find('\n', at);
      if (next == std::string::npos) next = screen.size();
      lines.push_back(screen.substr(at, next - at));
    }
    return std::vector<std::string>(lines.begin() + 2, lines.begin() + 10);
  };
  const auto before = rows();
  std::this_thread::sleep_for(600ms);  // more lines arrive meanwhile
  EXPECT_EQ(rows(), before) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"G"}));  // to the bottom: following again
  ASSERT_TRUE(t.WaitForText("line 119", 15s)) << t.Capture();
  QuitCleanly(t);
}

std::string PastedLines(size_t n);

// The columns tmux itself gives `text` written from the first column: what
// the terminal draws, for the interface's layout to be held to.
int TmuxColumns(const std::string& text) {
  auto t = testing::TmuxSession::Start(
      {"sh", "-c", "printf '%s' \"$1\"; exec sleep 30", "sh", text}, 40, 3);
  if (!t) return -1;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until;) {
    const std::string x = t->Query("#{cursor_x}");
    if (!x.empty() && x != "0") return std::stoi(x);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Clusters of every kind, and the columns tmux draws each with.
struct DrawnCluster {
  const char* what;
  std::string text;
  int columns = 0;
};
std::vector<DrawnCluster> DrawnClusters() {
  std::vector<DrawnCluster> out = {
      {"a combining accent", "e\u0301"},
      {"CJK", "中"},
      {"Hangul jamo", "\u1100\u1161\u11A8"},
      {"a spacing mark", "\u0915\u093F"},
      {"joined by U+200D", "👩\u200D💻"},
      {"a family", "👨\u200D👩\u200D👧"},
      {"a flag", "🇯🇵"},
      {"a keycap", "1\uFE0F\u20E3"},
      {"a skin tone", "👍🏽"},
      {"emoji presentation", "\u2764\uFE0F"},
      {"a joined flag", "🏳\uFE0F\u200D🌈"},
      {"skin tones in a joined sequence", "🧑🏽\u200D🤝\u200D🧑🏻"},
  };
  for (DrawnCluster& c : out) c.columns = TmuxColumns("a" + c.text) - 1;
  return out;
}

// The cell where each "│" of `row` stands as tmux draws it.
std::vector<int> SeparatorCells(const std::string& row, const std::vector<DrawnCluster>& clusters) {
  std::vector<int> cells;
  int col = 0;
  for (size_t at = 0; at < row.size();) {
    const size_t n = platform::ClusterLength(std::string_view(row).substr(at));
    const std::string c = row.substr(at, n);
    if (c == "│" || c == "┼") cells.push_back(col);
    int w = platform::AnsiWidth(c);
    for (const DrawnCluster& d : clusters) {
      if (d.text == c) w = d.columns;
    }
    col += w;
    at += n;
  }
  return cells;
}

// Each kind of cluster typed into the input: the cursor stands on the cell
// after it as tmux draws it, and Left, Right and Backspace take it whole.
TEST_F(InterfaceEndToEnd, EveryKindOfClusterIsOneStepAndTheCursorStandsAfterIt) {
  const std::vector<DrawnCluster> clusters = DrawnClusters();
  auto t = StartWithKey();
  ASSERT_TRUE(t.WaitForText("[INPUT]", 10s)) << t.Capture();
  const std::string row = t.Query("#{cursor_y}");
  auto cursorAt = [&](int x) {
    const std::string want = std::to_string(x) + "," + row;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
      if (t.Query("#{cursor_x},#{cursor_y}") == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto input = [&] {
    std::string r = Rows(t.Capture())[static_cast<size_t>(std::stoi(row))];
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  };
  for (const DrawnCluster& c : clusters) {
    ASSERT_GT(c.columns, 0) << c.what;
    ASSERT_TRUE(t.SendLiteral("a" + c.text + "b"));
    EXPECT_TRUE(cursorAt(2 + c.columns))
        << c.what << ": " << t.Query("#{cursor_x}") << " for " << c.columns << " columns drawn\n"
        << t.Capture();
    ASSERT_TRUE(t.SendKeys({"Left", "Left"}));
    EXPECT_TRUE(cursorAt(1)) << c.what << ": " << t.Query("#{cursor_x}");
    ASSERT_TRUE(t.SendLiteral("Y"));
    EXPECT_TRUE(cursorAt(2)) << c.what;
    EXPECT_EQ(input(), "aY" + c.text + "b") << c.what;
    ASSERT_TRUE(t.SendKeys({"Right"}));
    EXPECT_TRUE(cursorAt(2 + c.columns)) << c.what;
    ASSERT_TRUE(t.SendKeys({"BSpace"}));
    EXPECT_TRUE(cursorAt(2)) << c.what;
    EXPECT_EQ(input(), "aYb") << c.what << ": one Backspace takes it";
    ASSERT_TRUE(t.SendKeys({"End", "C-u"}));
    ASSERT_TRUE(cursorAt(0)) << c.what;
    ASSERT_TRUE(t.WaitForText("Message Nimbo...", 5s)) << t.Capture();
  }
  QuitCleanly(t);
}

// A row of the input wraps where the next cluster would pass its width,
// as tmux draws them, and a table's separators stand in the same columns
// on every row, whatever its cells hold.
TEST_F(InterfaceEndToEnd, InputRowsAndTableColumnsFollowTheCellsDrawn) {
  const std::vector<DrawnCluster> clusters = DrawnClusters();
  std::string table = "| kind | mark | note |\n|---|---|---|\n";
  for (const DrawnCluster& c : clusters)
    table += "| " + std::string(c.what) + " | " + c.text + " | x |\n";
  srv_.Enqueue(Stream({TextChunk(table), Finish()}));
  auto t = StartWithKey(80, 40);
  ASSERT_TRUE(t.WaitForText("[INPUT]", 10s)) << t.Capture();
  const int top = std::stoi(t.Query("#{cursor_y}"));
  const int inputWidth = 80 - 4;
  for (const DrawnCluster& c : clusters) {
    // One more than a row holds.
    const int fit = inputWidth / c.columns;
    std::string text;
    for (int i = 0; i <= fit; ++i) text += c.text;
    ASSERT_TRUE(t.SendLiteral(text));
    const std::string want = std::to_string(c.columns) + "," + std::to_string(top + 1);
    bool wrapped = false;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !wrapped && std::chrono::steady_clock::now() < until;) {
      wrapped = t.Query("#{cursor_x},#{cursor_y}") == want;
      if (!wrapped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(wrapped) << c.what << ": the cursor at " << t.Query("#{cursor_x},#{cursor_y}")
                         << ", not " << want << "\n"
                         << t.Capture();
    std::string first = Rows(t.Capture())[static_cast<size_t>(top)];
    while (!first.empty() && first.back() == ' ') first.pop_back();
    EXPECT_EQ(first, text.substr(0, text.size() - c.text.size())) << c.what;
    ASSERT_TRUE(t.SendKeys({"C-u", "BSpace", "C-u"}));
    ASSERT_TRUE(t.WaitForText("Message Nimbo...", 5s)) << t.Capture();
  }

  Prompt(t, "a table");
  ASSERT_TRUE(t.WaitForText("▣ Coder", 15s)) << t.Capture();
  std::optional<std::vector<int>> seps;
  int rows = 0;
  for (const std::string& r : Rows(t.Capture())) {
    if (r.find("│") == std::string::npos && r.find("┼") == std::string::npos) continue;
    const std::vector<int> at = SeparatorCells(r, clusters);
    ++rows;
    if (!seps) seps = at;
    EXPECT_EQ(at, *seps) << r << "\n" << t.Capture();
  }
  EXPECT_EQ(rows, static_cast<int>(clusters.size()) + 2) << t.Capture();
  QuitCleanly(t);
}

// A paste over the limit is refused with a status that names its size and
// the limit at 80 columns, and that stays its time.
TEST_F(InterfaceEndToEnd, ARefusedPasteNamesTheLimitAt80Columns) {
  auto t = StartWithKey(80, 24);
  ASSERT_TRUE(t.WaitForText("Switched to gitlab", 10s)) << t.Capture();
  ASSERT_TRUE(t.Paste(PastedLines(75690)));
  ASSERT_TRUE(t.WaitForText("Paste not inserted: 75690 characters, limit 50000", 15s))
      << t.Capture();
  std::this_thread::sleep_for(3s);
  EXPECT_THAT(t.Capture(), HasSubstr("limit 50000"));
  QuitCleanly(t);
}

// The end of a turn happens below a reader who scrolled up: the answer is
// stored and laid out again (as Markdown now), the footers of the earlier
// answers come back above them. The rows they read stay where they are.
TEST_F(InterfaceEndToEnd, AnAnswerEndingBelowAReaderWhoScrolledUpMovesNothing) {
  srv_.Enqueue(Stream({TextChunk("A first, short answer."), Finish()}));
  std::vector<std::string> chunks = {TextChunk("# The plan\n\n")};
  for (int i = 0; i < 40; ++i) {
    chunks.push_back(
        TextChunk("- step " + std::to_string(i) + ": look at the *file* and fix it\n"));
    if (i % 10 == 9)
      chunks.push_back(TextChunk("\nParagraph after step " + std::to_string(i) + ".\n\n"));
  }
  chunks.push_back(TextChunk("The last line."));
  chunks.push_back(Finish());
  srv_.Enqueue(Stream(chunks, 40ms));
  auto t = StartWithKey(80, 24);
  Prompt(t, "a short answer");
  ASSERT_TRUE(t.WaitForText("▣ Coder", 15s)) << t.Capture();
  Prompt(t, "a long answer");
  ASSERT_TRUE(t.WaitForText("step 30", 15s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"Tab"}));  // scroll mode
  ASSERT_TRUE(t.WaitForText("[SCROLL]", 5s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"k", "k", "k", "k", "k", "k", "k", "k", "k", "k"}));
  std::this_thread::sleep_for(300ms);
  auto conversation = [&] {
    const auto rows = Rows(t.Capture());
    return std::vector<std::string>(rows.begin() + 2, rows.begin() + 16);
  };
  const auto before = conversation();
  // The turn has ended once the live line has gone.
  for (auto until = std::chrono::steady_clock::now() + 15s;
       t.Capture().find("Generating...") != std::string::npos &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_THAT(t.Capture(), Not(HasSubstr("Generating..."))) << t.Capture();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(conversation(), before) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"G"}));  // back at the bottom: the end shows
  std::this_thread::sleep_for(300ms);
  std::cerr << t.Capture();
  ASSERT_TRUE(t.WaitForText("The last line.", 5s)) << t.Capture();
  ASSERT_TRUE(t.WaitForText("▣ Coder", 5s)) << t.Capture();
  QuitCleanly(t);
}

TEST_F(InterfaceEndToEnd, AFailedRequestsErrorStaysOnScreenInFull) {
  srv_.EnqueueBody(R"({"error":{"message":"Invalid request: messages too long"}})",
                   "application/json", 400);
  auto t = StartWithKey();
  Prompt(t, "hello there");
  ASSERT_TRUE(t.WaitForText("Error: ", 10s)) << t.Capture();
  // The error event shows first; the turn then winds down and stops
  // generating.
  std::string screen = t.Capture();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       screen.find("Generating...") != std::string::npos &&
       std::chrono::steady_clock::now() < until;
       screen = t.Capture()) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(screen, HasSubstr("hello there"));  // still shown
  EXPECT_THAT(screen, Not(HasSubstr("Generating...")));
  // The status line is cut at the width and goes after 5 seconds; the
  // conversation keeps the service's words.
  std::this_thread::sleep_for(6s);
  screen = t.Capture();
  EXPECT_THAT(Flat(screen), HasSubstr("Error: LLM error: gitlab stream error: error, status code: "
                                      "400, status: 400 Bad Request, message: Invalid request: "
                                      "messages too long"))
      << screen;
  EXPECT_THAT(Rows(screen)[0], Not(HasSubstr("Error")));  // the status has gone
  QuitCleanly(t);
}

TEST_F(InterfaceEndToEnd, AMarkdownReplyIsSingleSpacedLikeItsSource) {
  const std::vector<std::string> source = {
      "# Plan",
      "",
      "- re-run the tests",
      "- fix the build, then look at the warnings it prints on the way",
      "",
      "---",
      "",
      "Done: a last line that is long enough to fill most of its row here.",
  };
  std::string text;
  for (const std::string& l : source) text += (text.empty() ? "" : "\n") + l;
  srv_.Enqueue(Stream({TextChunk(text), Finish()}));
  auto t = StartWithKey(80, 24);
  Prompt(t, "plan it");
  ASSERT_TRUE(t.WaitForText("▣ Coder", 15s)) << t.Capture();
  const std::vector<std::string> rows = Rows(t.Capture());
  auto find = [&](const std::string& what) {
    return std::find_if(rows.begin(), rows.end(),
                        [&](const std::string& r) { return r.find(what) != std::string::npos; });
  };
  const auto first = find("# Plan"), last = find("Done: a last line");
  ASSERT_NE(first, rows.end()) << t.Capture();
  ASSERT_NE(last, rows.end()) << t.Capture();
  EXPECT_EQ(last - first + 1, static_cast<long>(source.size())) << t.Capture();
  QuitCleanly(t);
}

// Text of exactly `n` characters in lines, as a pasted file would be.
std::string PastedLines(size_t n) {
  std::string s;
  for (int i = 1; s.size() < n; ++i) s += "line " + std::to_string(i) + ": pasted text\n";
  s.resize(n);
  s.back() = '.';
  return s;
}

// A paste past the input's limit is refused with a word and leaves the
// input as it was; one that fits, pasted in scroll mode, lands in the
// input (which takes the focus) and goes out whole.
TEST_F(InterfaceEndToEnd, APasteOverTheLimitIsRefusedAndOneThatFitsIsSentWhole) {
  srv_.Enqueue(Stream({TextChunk("got the paste"), Finish()}));
  auto t = StartWithKey();
  ASSERT_TRUE(t.WaitForText("Switched to gitlab", 10s)) << t.Capture();
  ASSERT_TRUE(t.Paste(PastedLines(69000)));
  ASSERT_TRUE(t.WaitForText("Paste not inserted: 69000 characters", 15s)) << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr("Message Nimbo..."));  // the input is still empty

  ASSERT_TRUE(t.SendKeys({"Tab"}));
  ASSERT_TRUE(t.WaitForText("[SCROLL]", 5s)) << t.Capture();
  const std::string text = PastedLines(49000);
  ASSERT_TRUE(t.Paste(text));
  const std::string last = text.substr(text.rfind('\n') + 1);
  ASSERT_TRUE(t.WaitForText(last, 15s)) << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr("[INPUT]"));
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ASSERT_TRUE(t.WaitForText("got the paste", 15s)) << t.Capture();
  QuitCleanly(t);
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_FALSE(sessions[0].Messages.empty());
  EXPECT_EQ(sessions[0].Messages[0].Content, text);
  ASSERT_EQ(srv_.Requests().size(), 1u);
  EXPECT_NE(srv_.Requests()[0].body.find(last + "\""), std::string::npos)
      << "the request ends the prompt with its last line";
}

// A line with an emoji that tmux draws as one glyph (a family joined by
// U+200D) where a count per code point gives it six columns: after it is
// streamed in, changed at its end and stored, it reads as its source, and
// as a full redraw of the same screen shows it.
TEST_F(InterfaceEndToEnd, AJoinedEmojiLineReadsAsItsSourceAfterTheDiff) {
  const std::string family = "👨\u200D👩\u200D👧";
  const std::string source = "Family " + family + " checked ✅ done. END";
  for (int width : {120, 200}) {
    // Apart by more than a frame, so each piece is drawn over the last, and
    // held after the line's end (empty pieces) while the screen is read.
    std::vector<std::string> chunks = {TextChunk("Family " + family + " checked"),
                                       TextChunk(" ✅ done"), TextChunk(". END")};
    for (int i = 0; i < 10; ++i) chunks.push_back(TextChunk(""));
    chunks.push_back(TextChunk("\nafter it"));
    chunks.push_back(Finish());
    srv_.Enqueue(Stream(chunks, 200ms));
    auto t = StartWithKey(width, 30);
    checked_ = false;
    Prompt(t, "the family line");
    auto familyRow = [&] {
      for (std::string row : Rows(t.Capture())) {
        if (row.find("Family") == std::string::npos) continue;
        row = row.substr(row.find("Family"));
        while (!row.empty() && row.back() == ' ') row.pop_back();
        return row;
      }
      return std::string();
    };
    ASSERT_TRUE(t.WaitForText("done. END", 15s)) << t.Capture();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(familyRow(), source + "▊") << width << " while streaming\n" << t.Capture();
    ASSERT_TRUE(t.WaitForText("▣ Coder", 15s)) << t.Capture();
    EXPECT_EQ(familyRow(), source) << width << "\n" << t.Capture();
    const std::string diffed = t.Capture();
    // A full redraw: the screen is cleared and written anew on a resize.
    ASSERT_TRUE(t.Resize(width - 1, 30));
    ASSERT_TRUE(t.Resize(width, 30));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(familyRow(), source) << width << "\n" << t.Capture();
    EXPECT_EQ(t.Capture(), diffed) << width;
    QuitCleanly(t);
  }
}

// A table wider than the screen keeps every word of its cells.
TEST_F(InterfaceEndToEnd, AWideTableShowsEveryWordOfItsCells) {
  std::string table = "| first column | second column | third column |\n|---|---|---|\n";
  std::vector<std::string> words;
  for (int r = 0; r < 2; ++r) {
    table += "|";
    for (int c = 0; c < 3; ++c) {
      table += " ";
      for (int k = 0; k < 8; ++k) {
        const std::string w =
            "wide" + std::to_string(r) + std::to_string(c) + "word" + std::to_string(k);
        words.push_back(w);
        table += w + " ";
      }
      table += "|";
    }
    table += "\n";
  }
  for (int width : {80, 50}) {
    srv_.Enqueue(Stream({TextChunk(table), Finish()}));
    // The status of the provider check shows whole at 80 columns.
    auto t = StartWithKey(80, 60);
    ASSERT_TRUE(t.WaitForText("Switched to gitlab", 10s)) << t.Capture();
    checked_ = true;
    ASSERT_TRUE(t.Resize(width, 60));
    Prompt(t, "a table");
    ASSERT_TRUE(t.WaitForText("▣ Coder", 15s)) << t.Capture();
    const std::string screen = t.Capture();
    EXPECT_THAT(screen, Not(HasSubstr("…"))) << width;
    std::string flat;
    for (std::string row : Rows(screen)) {
      for (size_t at; (at = row.find("│")) != std::string::npos;) row.replace(at, 3, " ");
      flat += " " + row + " ";
    }
    for (const std::string& w : words) {
      EXPECT_THAT(flat, HasSubstr(" " + w + " ")) << width << ": " << w << "\n" << screen;
    }
    QuitCleanly(t);
  }
}

// A reply of block quotes nested 20,000 deep once ran the Markdown walk out
// of stack and killed the interface.
TEST_F(InterfaceEndToEnd, AReplyOfDeeplyNestedQuotesIsDrawn) {
  srv_.Enqueue(Stream({TextChunk(std::string(20000, '>') + " the end"), Finish()}));
  auto t = StartWithKey(80, 24);
  Prompt(t, "quote it");
  ASSERT_TRUE(t.WaitForText("▣ Coder", 15s)) << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr(">>>>>>>>>>")) << t.Capture();
  QuitCleanly(t);
}

TEST_F(InterfaceEndToEnd, HangingUpDuringATurnEndsItIdle) {
  srv_.Enqueue({.hang = true});
  int nimbo = 0;
  {
    auto t = StartWithKey();
    Prompt(t, "wait forever");
    ASSERT_TRUE(srv_.WaitForRequests(1, 10s));
    nimbo = NimboPid(t);
    ASSERT_GT(nimbo, 0);
  }  // the terminal closes: its tmux server is killed, the pane hangs up
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto running = [&] {
    auto stat = platform::ReadFile("/proc/" + std::to_string(nimbo) + "/stat");
    if (!stat) return false;
    const size_t close = stat->rfind(')');
    return close != std::string::npos && stat->substr(close + 2, 1) != "Z";
  };
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(running()) << "nimbo still runs after its terminal closed";
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Status,
            session::StatusType::kIdle);  // the turn was cancelled and wound down
  ASSERT_FALSE(sessions[0].Messages.empty());
  EXPECT_EQ(sessions[0].Messages[0].Content, "wait forever");
}

TEST_F(InterfaceEndToEnd, AToolUsingTurnShowsItsToolLines) {
  srv_.Enqueue(Stream({TextChunk("Looking."), ToolCallChunk("call_1", "ls", {{"path", "."}}),
                       Finish("tool_calls")}));
  srv_.Enqueue(Stream({TextChunk("Found it."), Finish()}));
  project_.Write("marker.txt", "x");
  auto t = StartWithKey();
  Prompt(t, "list files");
  ASSERT_TRUE(t.WaitForText("▣ Coder", 15s)) << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr("→ ls . ✓"));
  EXPECT_THAT(t.Capture(), HasSubstr("✓ result"));
  QuitCleanly(t);
}

TEST_F(InterfaceEndToEnd, TheNextTurnFollowsTheChosenAgentAndModel) {
  srv_.Enqueue(Stream({TextChunk("first answer"), Finish()}));
  auto t = StartWithKey();
  ASSERT_TRUE(t.WaitForText("Switched to gitlab / duo-test", 10s)) << t.Capture();
  Prompt(t, "hello");
  ASSERT_TRUE(t.WaitForText("first answer", 15s)) << t.Capture();
  ASSERT_TRUE(t.WaitForText("▣ Coder · duo-test", 10s)) << t.Capture();

  // Between turns: the planner, and another model for the open session.
  ASSERT_TRUE(t.SendKeys({"C-j"}));
  ASSERT_TRUE(t.WaitForText("Agent: planner", 10s)) << t.Capture();
  Prompt(t, "/model duo-other");
  ASSERT_TRUE(t.WaitForText("duo-other", 10s)) << t.Capture();

  srv_.Enqueue(Stream({ToolCallChunk("call_1", "write", {{"path", "out.txt"}, {"content", "x"}}),
                       Finish("tool_calls")}));
  Prompt(t, "write a file");
  ASSERT_TRUE(t.WaitForText("Permission denied", 15s)) << t.Capture();
  ASSERT_TRUE(t.WaitForText("▣ Planner · duo-other", 10s)) << t.Capture();
  QuitCleanly(t);

  EXPECT_FALSE(std::filesystem::exists(project_.Join("out.txt")));  // the planner may not edit
  const auto requests = srv_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[0].body).value("model", ""), "duo-test");
  EXPECT_EQ(Json::parse(requests[1].body).value("model", ""), "duo-other");
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Model, "duo-other");
}

TEST_F(InterfaceEndToEnd, ATinyWindowDrawsAndResizes) {
  auto t = StartWithKey(20, 6);
  ASSERT_TRUE(t.WaitForText("Nimbo", 10s)) << t.Capture();
  ASSERT_TRUE(t.Resize(100, 30));
  ASSERT_TRUE(t.WaitForText("[INPUT] Tab focus", 10s)) << t.Capture();
  ASSERT_TRUE(t.Resize(20, 6));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(t.WaitExit(0ms).has_value()) << t.Capture();
  QuitCleanly(t);
}

TEST_F(InterfaceEndToEnd, QuittingDuringATurnCancelsItAndEndsCleanly) {
  srv_.Enqueue({.hang = true});
  auto t = StartWithKey();
  Prompt(t, "wait forever");
  ASSERT_TRUE(t.WaitForText("Generating...", 10s)) << t.Capture();
  ASSERT_TRUE(srv_.WaitForRequests(1, 10s));
  const auto start = std::chrono::steady_clock::now();
  QuitCleanly(t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Status, session::StatusType::kIdle);  // the turn wound down before the exit
}

TEST_F(InterfaceEndToEnd, SigtermDuringATurnEndsCleanly) {
  srv_.Enqueue({.hang = true});
  auto t = StartWithKey();
  Prompt(t, "wait forever");
  ASSERT_TRUE(srv_.WaitForRequests(1, 10s));
  const int nimbo = NimboPid(t);
  ASSERT_GT(nimbo, 0);
  ASSERT_EQ(kill(nimbo, SIGTERM), 0);
  EXPECT_EQ(ExitStatus(t), 0) << t.Capture();
  EXPECT_EQ(t.Query("#{alternate_on}"), "0");
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Status, session::StatusType::kIdle);
}

TEST_F(InterfaceEndToEnd, QuittingDuringTheProviderCheckEndsCleanly) {
  // The check runs off the interface's thread and asks no program (a `gh`
  // that takes its time is not consulted), so quitting the moment the
  // interface is drawn ends at once, whether the check is still running or
  // has just answered.
  testing::TempDir bin;
  bin.Write("gh", "#!/bin/sh\nsleep 30\necho gho_slow\n");
  ::chmod(bin.Join("gh").c_str(), 0755);
  auto t = Start({"PATH=" + bin.path() + ":/usr/bin:/bin"}, 100, 30, {"--provider", "copilot"});
  ASSERT_TRUE(t.WaitForText("Nimbo", 10s)) << t.Capture();
  const auto start = std::chrono::steady_clock::now();
  QuitCleanly(t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The row the input's cursor stands on, trailing blanks dropped.
std::string InputRow(const testing::TmuxSession& t) {
  const std::string y = t.Query("#{cursor_y}");
  if (y.empty()) return "";
  const std::vector<std::string> rows = Rows(t.Capture());
  const size_t at = static_cast<size_t>(std::stoi(y));
  std::string r = at < rows.size() ? rows[at] : "";
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

// Polls until the input's row reads `want`.
bool WaitForInput(const testing::TmuxSession& t, const std::string& want,
                  std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    if (InputRow(t) == want) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A pasted Makefile or table keeps its tabs and its line ends: what the
// model receives is byte for byte what was typed and pasted, CR LF one
// line break; a paste of many tabs is counted as the characters kept.
TEST_F(InterfaceEndToEnd, APasteWithTabsAndCRLFReachesTheModelByteForByte) {
  srv_.Enqueue(Stream({TextChunk("read it"), Finish()}));
  srv_.Enqueue(Stream({TextChunk("read that too"), Finish()}));
  auto t = StartWithKey();
  ASSERT_TRUE(t.WaitForText("Switched to gitlab", 10s)) << t.Capture();
  checked_ = true;
  ASSERT_TRUE(t.SendLiteral("build: "));
  const std::string pasted = "all:\r\n\tcc -o app main.c\r\n\r\nname\tsize\tkind\r\nx\t\t1";
  ASSERT_TRUE(t.Paste(pasted, /*raw=*/true));
  ASSERT_TRUE(t.WaitForText("x       1", 10s)) << t.Capture();  // tabs drawn to their stops
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ASSERT_TRUE(t.WaitForText("read it", 15s)) << t.Capture();

  // 101 tabs between words: 103 characters, as kept.
  const std::string tabs = "a" + std::string(101, '\t') + "b";
  ASSERT_TRUE(t.WaitForText("Message Nimbo...", 10s)) << t.Capture();
  ASSERT_TRUE(t.SendLiteral("tabs:"));
  ASSERT_TRUE(t.Paste(tabs));
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ASSERT_TRUE(t.WaitForText("read that too", 15s)) << t.Capture();
  EXPECT_THAT(t.Capture(), Not(HasSubstr("Paste not inserted")));
  QuitCleanly(t);

  const auto requests = srv_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto lastUser = [](const std::string& body) {
    const Json messages = Json::parse(body).at("messages");
    return messages.back().at("content").get<std::string>();
  };
  EXPECT_EQ(lastUser(requests[0].body),
            "build: all:\n\tcc -o app main.c\n\nname\tsize\tkind\nx\t\t1");
  EXPECT_EQ(lastUser(requests[1].body), "tabs:" + tabs);
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Messages[0].Content,
            "build: all:\n\tcc -o app main.c\n\nname\tsize\tkind\nx\t\t1");
}

// Keys typed before the program runs, while it starts and probes the
// terminal, and at the moment the input appears all reach the input, in
// order, start after start.
TEST_F(InterfaceEndToEnd, KeysTypedBeforeAndDuringStartArriveInOrder) {
  const auto bound = std::chrono::steady_clock::now() + 40s;
  uint32_t rng = 12345;
  int starts = 0;
  for (; starts < 8 && std::chrono::steady_clock::now() < bound; ++starts) {
    const std::string n = std::to_string(starts);
    auto t = Launch({.env = {"GITLAB_TOKEN=glpat-test"}, .before = "sleep 0.3; "});
    ASSERT_TRUE(t.SendLiteral("b" + n));  // the program has not started yet
    rng = rng * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + (rng >> 16) % 300));
    ASSERT_TRUE(t.SendLiteral("d" + n));  // starting, or probing the terminal
    for (auto until = std::chrono::steady_clock::now() + 10s;
         t.Capture().find("[INPUT]") == std::string::npos;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << t.Capture();
    }
    ASSERT_TRUE(t.SendLiteral("x👩\u200D💻"));  // as the input appears
    ASSERT_TRUE(t.SendLiteral("z"));
    const std::string want = "b" + n + "d" + n + "x👩\u200D💻z";
    EXPECT_TRUE(WaitForInput(t, want, 10s))
        << "start " << starts << ": [" << InputRow(t) << "] for [" << want << "]\n"
        << t.Capture();
    QuitCleanly(t);
  }
  EXPECT_GE(starts, 3);

  // Enter typed ahead is Enter, though the terminal turned it into a line
  // feed (ctrl+j, which would switch the agent) before raw mode began.
  srv_.Enqueue(Stream({TextChunk("early answer"), Finish()}));
  auto t = Launch({.env = {"GITLAB_TOKEN=glpat-test"}, .before = "sleep 0.3; "});
  ASSERT_TRUE(t.SendLiteral("early"));
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ASSERT_TRUE(t.WaitForText("early answer", 15s)) << t.Capture();
  EXPECT_THAT(t.Capture(), Not(HasSubstr("Agent: planner")));
  QuitCleanly(t);
}

// Over a slow link the terminal's answers to the start-up probe come late
// or in pieces, with keys typed in between: they are taken as answers (the
// input then measures the clusters as this terminal draws them), and none
// of their bytes becomes text or an alt key.
TEST_F(InterfaceEndToEnd, TheProbesAnswersOverASlowLinkAreNoKeys) {
  const std::vector<DrawnCluster> clusters = DrawnClusters();
  const auto tone = std::find_if(clusters.begin(), clusters.end(),
                                 [](const DrawnCluster& c) { return c.text == "👍🏽"; });
  ASSERT_TRUE(tone != clusters.end() && tone->columns > 0);
  struct Case {
    const char* mode;
    const char* ms;
  };
  for (const Case& c : {Case{"delay", "700"}, Case{"split-esc", "400"}, Case{"split-mid", "400"}}) {
    auto t = Launch({.env = {"GITLAB_TOKEN=glpat-test"}, .via = {NIMBO_SLOW_LINK, c.mode, c.ms}});
    for (auto until = std::chrono::steady_clock::now() + 10s;
         t.Capture().find("[INPUT]") == std::string::npos;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << c.mode << "\n" << t.Capture();
    }
    // Keys typed while the answers are held back, one at a time: over a
    // link that splits them they fall between an answer's pieces.
    for (const char* key : {"abc", "d", "e", "f", "g", "h", "i", "a👍🏽b"}) {
      ASSERT_TRUE(t.SendLiteral(key));
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(WaitForInput(t, "abcdefghia👍🏽b", 10s)) << c.mode << ": [" << InputRow(t) << "]\n"
                                                         << t.Capture();
    // The answers taken: the cursor stands where tmux draws the tone's end.
    const std::string want = std::to_string(11 + tone->columns);
    bool placed = false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !placed && std::chrono::steady_clock::now() < until;) {
      placed = t.Query("#{cursor_x}") == want;
      if (!placed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(placed) << c.mode << ": the cursor at " << t.Query("#{cursor_x}") << ", not "
                        << want;
    // Esc stays a key, and a key typed a moment after it is itself (within
    // the escape wait the two would be alt+q, as from any terminal).
    ASSERT_TRUE(t.SendKeys({"Escape"}));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(t.SendLiteral("q"));
    EXPECT_TRUE(WaitForInput(t, "abcdefghia👍🏽bq", 10s)) << c.mode << ": [" << InputRow(t) << "]";
    QuitCleanly(t);
  }
}

// An emoji sequence typed a code point at a time passes through a frame
// whose input ends with a joiner (U+200D). When that frame reaches tmux in
// one read with the next (a loaded machine, a link that sends in bursts),
// tmux joined what came after the joiner to the row's first cell: the "x"
// typed first vanished from the screen though the input held it.
TEST_F(InterfaceEndToEnd, AnEmojiTypedACodePointAtATimeKeepsTheCellsBeforeIt) {
  auto t = Launch({.env = {"GITLAB_TOKEN=glpat-test"}, .via = {NIMBO_SLOW_LINK, "batch", "300"}});
  for (auto until = std::chrono::steady_clock::now() + 10s;
       t.Capture().find("[INPUT]") == std::string::npos;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << t.Capture();
  }
  struct Case {
    std::vector<std::string> points;
    std::string shown;  // the input's row once all are typed
  };
  const std::string zwj = "\u200D";
  std::string typed;
  for (const Case& c : {Case{{"x", "👩", zwj, "💻"}, "x👩" + zwj + "💻"},
                        Case{{" 👨", zwj, "👩", zwj, "👧"}, " 👨" + zwj + "👩" + zwj + "👧"}}) {
    // The first code point drawn, then the rest a moment apart, so that
    // their frames come in one burst.
    ASSERT_TRUE(t.SendLiteral(c.points[0]));
    ASSERT_TRUE(WaitForInput(t, typed + c.points[0], 10s)) << "[" << InputRow(t) << "]";
    for (size_t i = 1; i < c.points.size(); ++i) {
      ASSERT_TRUE(t.SendLiteral(c.points[i]));
      std::this_thread::sleep_for(60ms);
    }
    typed += c.shown;
    EXPECT_TRUE(WaitForInput(t, typed, 10s)) << "[" << InputRow(t) << "] for [" << typed << "]\n"
                                             << t.Capture();
  }
  QuitCleanly(t);
}

// Without a key the chat screen says it once: one error line and one hint
// line, indented like the welcome, every word kept at 40 columns.
TEST_F(InterfaceEndToEnd, WithoutAKeyOneErrorLineAndOneHintLineAt40And120Columns) {
  for (int width : {40, 120}) {
    auto t = Start({}, width, 24);
    ASSERT_TRUE(t.WaitForText("authentication.", 10s)) << t.Capture();
    const std::string screen = t.Capture();
    const std::string flat = Flat(screen);
    EXPECT_THAT(flat, HasSubstr("no API key for gitlab: set GITLAB_TOKEN")) << screen;
    EXPECT_THAT(flat, HasSubstr("Run `nimbo auth login` to set up authentication.")) << screen;
    for (const char* once : {"GITLAB_TOKEN", "nimbo auth login", "no API key"}) {
      EXPECT_EQ(flat.find(once, flat.find(once) + 1), std::string::npos)
          << width << ": " << once << " said twice\n"
          << screen;
    }
    EXPECT_THAT(flat, Not(HasSubstr("export"))) << screen;
    bool inBlock = false;
    for (const std::string& r : Rows(screen)) {
      if (r.find("Welcome to Nimbo") != std::string::npos) inBlock = true;
      if (inBlock && r.find_first_not_of(' ') != std::string::npos) {
        EXPECT_EQ(r.find_first_not_of(' '), 2u) << width << ": [" << r << "]\n" << screen;
      }
      if (r.find("authentication.") != std::string::npos) inBlock = false;
    }
    QuitCleanly(t);
  }
}

// Esc during a tool call cancels it: the call reads as cancelled, not as a
// failed command, the header says "Cancelled" until the next turn starts.
TEST_F(InterfaceEndToEnd, EscDuringAToolReadsAsACancelUntilTheNextTurn) {
  srv_.Enqueue(Stream({ToolCallChunk("call_1", "bash", {{"command", "echo started; sleep 30"}}),
                       Finish("tool_calls")}));
  std::vector<std::string> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(TextChunk("next" + std::to_string(i) + " "));
  slow.push_back(Finish());
  srv_.Enqueue(Stream(slow, 300ms));
  auto t = StartWithKey();
  Prompt(t, "run it");
  ASSERT_TRUE(t.WaitForText("⚡ bash", 15s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"Escape"}));
  ASSERT_TRUE(t.WaitForText("⊘ cancelled", 15s)) << t.Capture();
  EXPECT_THAT(Rows(t.Capture())[0], HasSubstr("Cancelled"));
  EXPECT_THAT(t.Capture(), Not(HasSubstr("Command failed"))) << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr("$ bash echo started; sleep 30 ⊘ cancelled"));

  Prompt(t, "again");
  ASSERT_TRUE(t.WaitForText("next0", 15s)) << t.Capture();
  EXPECT_THAT(Rows(t.Capture())[0], Not(HasSubstr("Cancelled"))) << t.Capture();
  ASSERT_TRUE(t.WaitForText("▣ Coder", 15s)) << t.Capture();
  QuitCleanly(t);
}

// At 40 columns a status keeps its essential words: the refused paste its
// size and the limit, the refused key the variable to check.
TEST_F(InterfaceEndToEnd, ThePasteAnd401StatusesKeepTheirWordsAt40Columns) {
  srv_.EnqueueBody(R"({"error":{"message":"invalid token","type":"unauthorized"}})",
                   "application/json", 401);
  auto t = StartWithKey(40, 24);
  ASSERT_TRUE(t.WaitForText("Switched to gitlab", 10s)) << t.Capture();
  checked_ = true;
  ASSERT_TRUE(t.Paste(PastedLines(60000)));
  ASSERT_TRUE(t.WaitForText("Not pasted: 60000 chars, limit 50000", 15s)) << t.Capture();
  Prompt(t, "hello");
  ASSERT_TRUE(t.WaitForText("Key refused (401): check GITLAB_TOKEN", 15s)) << t.Capture();
  QuitCleanly(t);
}

}  // namespace
}  // namespace nimbo::cli
