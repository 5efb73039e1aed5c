// The interface's dialogs, palette, session list, help and slash commands in
// a real terminal (tmux). Nothing here talks to a model service: the
// provider check needs only a key.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/platform/testing/test_server.h"
#include "internal/platform/testing/tmux.h"
#include "internal/session/session.h"

namespace nimbo::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class DialogsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
  }

  testing::TmuxSession Start(int width = 100, int height = 40, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"env",
                                     "-C",
                                     project_.path(),
                                     "HOME=" + home_.path(),
                                     "NIMBO_TEST_MANAGED_CONFIG_DIR=" + home_.Join("managed"),
                                     "GITLAB_TOKEN=glpat-test",
                                     "GITLAB_API_URL=http://127.0.0.1:9/api/v4/ai/v1",
                                     "COLORTERM=truecolor"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const char* a : {NIMBO_BINARY, "--provider", "gitlab", "--model", "duo-test"}) {
      argv.emplace_back(a);
    }
    // Under a shell that reports the exit status: tmux itself sometimes
    // loses the status of a pane's process that ends.
    auto t = testing::TmuxSession::Start(testing::TmuxSession::WithStatusLine(argv), width, height);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().What());
    return std::move(*t);
  }
  std::string SessionDir() const { return home_.Join(".config/nimbo/sessions"); }

  static void Ready(testing::TmuxSession& t) {
    ASSERT_TRUE(t.WaitForText("[INPUT]", 10s)) << t.Capture();
    // The model's badge replaces "Connecting to gitlab..." once the
    // provider check is done, so its result cannot undo a later choice.
    ASSERT_TRUE(t.WaitForText("duo-test", 10s)) << t.Capture();
  }
  // Sends the keys and waits for `text` on the screen.
  static void Step(testing::TmuxSession& t, const std::vector<std::string>& keys,
                   const std::string& text) {
    ASSERT_TRUE(t.SendKeys(keys));
    ASSERT_TRUE(t.WaitForText(text, 10s)) << "waiting for " << text << "\n" << t.Capture();
  }
  // Keys that close a screen: waits until `gone` has left it ("[INPUT]" is
  // on the chat screen behind every dialog, so it cannot tell).
  static void Back(testing::TmuxSession& t, const std::vector<std::string>& keys,
                   const std::string& gone) {
    ASSERT_TRUE(t.SendKeys(keys));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (t.Capture().find(gone) != std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still shown: " << gone << "\n"
                                                            << t.Capture();
      std::this_thread::sleep_for(20ms);
    }
  }
  static void Slash(testing::TmuxSession& t, const std::string& line, const std::string& text) {
    ASSERT_TRUE(t.WaitForText("[INPUT]", 10s)) << t.Capture();
    ASSERT_TRUE(t.SendLiteral(line));
    Step(t, {"Enter"}, text);
  }
  static void ExitsCleanly(testing::TmuxSession& t) {
    EXPECT_EQ(t.WaitStatusLine(10s), 0) << t.Capture();
    EXPECT_EQ(t.Query("#{alternate_on}"), "0");  // the terminal is restored
  }

  testing::TempDir home_;
  testing::TempDir project_;
};

TEST_F(DialogsEndToEnd, CtrlShiftPOpensThePalette) {
  auto t = Start();
  Ready(t);
  Step(t, {"C-S-p"}, "Command Palette");
  EXPECT_THAT(t.Capture(), HasSubstr("Select Model"));
  Back(t, {"Escape"}, "Command Palette");
  ASSERT_TRUE(t.SendKeys({"C-c"}));
  ExitsCleanly(t);
}

TEST_F(DialogsEndToEnd, TheSessionListOpensAStoredSession) {
  {
    auto store = session::NewStore(SessionDir());
    ASSERT_TRUE(store.has_value());
    auto s = (*store)->Create("coder", "duo-test", "gitlab");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*store)->UpdateTitle((*s)->ID, "Earlier work"));
    ASSERT_TRUE((*store)->AddMessage(
        (*s)->ID, {.Role = session::Role::kUser, .Content = "remember the llama"}));
  }
  auto t = Start();
  Ready(t);
  Step(t, {"C-l"}, "Earlier work");
  EXPECT_THAT(t.Capture(), HasSubstr("1 msgs"));
  Step(t, {"Enter"}, "remember the llama");
  EXPECT_THAT(t.Capture(), HasSubstr("[INPUT]"));
  Slash(t, "/quit", "");
  ExitsCleanly(t);
}

// A stored session whose turn another process holds (here the test itself,
// through a store on the same directory and lock directory): a prompt for
// it is refused at once, and the status names the holding process.
TEST_F(DialogsEndToEnd, APromptForASessionHeldElsewhereIsRefusedNamingTheHolder) {
  testing::ScopedEnv home("HOME", home_.path().c_str());
  auto store = session::NewStore(SessionDir());
  ASSERT_TRUE(store.has_value());
  auto s = (*store)->Create("coder", "duo-test", "gitlab");
  ASSERT_TRUE(s.has_value());
  const std::string id = (*s)->ID;
  ASSERT_TRUE((*store)->UpdateTitle(id, "Held elsewhere"));
  Result<session::Turn> held = (*store)->Turns().Begin(Context::Background(), id);
  ASSERT_TRUE(held.has_value()) << held.error().What();

  auto t = Start();
  Ready(t);
  Step(t, {"C-l"}, "Held elsewhere");
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ASSERT_TRUE(t.WaitForText("[INPUT]", 10s)) << t.Capture();
  ASSERT_TRUE(t.SendLiteral("hello"));
  Step(t, {"Enter"}, "is busy");
  const std::string screen = t.Capture();
  EXPECT_THAT(screen, HasSubstr("session " + id + " is busy"));
  EXPECT_THAT(screen, HasSubstr(std::to_string(::getpid())));
  EXPECT_EQ((*(*store)->Get(id))->Messages.size(), 0u);  // nothing stored
  Slash(t, "/quit", "");
  ExitsCleanly(t);
}

TEST_F(DialogsEndToEnd, SlashQuitExitsWithStatusZero) {
  auto t = Start();
  Ready(t);
  ASSERT_TRUE(t.SendLiteral("/quit"));
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ExitsCleanly(t);
}

TEST_F(DialogsEndToEnd, AJourneyThroughEveryView) {
  auto t = Start();
  Ready(t);
  // Palette, filtered to the settings, and the settings' sub-dialogs.
  Step(t, {"C-S-p"}, "Command Palette");
  ASSERT_TRUE(t.SendLiteral("sett"));
  ASSERT_TRUE(t.WaitForText("> sett", 10s)) << t.Capture();
  Step(t, {"Enter"}, "Enter: change  Esc: back");
  Step(t, {"Enter"}, "Select Provider");
  EXPECT_THAT(t.Capture(), HasSubstr("GitLab Duo"));
  Step(t, {"Escape"}, "Enter: change  Esc: back");
  Step(t, {"Down", "Enter"}, "Select Model");
  EXPECT_THAT(t.Capture(), HasSubstr("GITLAB"));
  Step(t, {"Escape"}, "Enter: change  Esc: back");
  Step(t, {"Down", "Down", "Enter"}, "Select Agent");
  Step(t, {"Down", "Enter"}, "Enter: change  Esc: back");
  EXPECT_THAT(t.Capture(), HasSubstr("planner"));
  Back(t, {"Escape"}, "Enter: change");
  EXPECT_THAT(t.Capture(), HasSubstr("planner"));  // the header's agent badge

  // The model dialog from its key, the agent dialog from its command.
  Step(t, {"C-k"}, "Select Model");
  Back(t, {"Escape"}, "Select Model");
  Slash(t, "/agent", "Select Agent");
  Step(t, {"Up", "Enter"}, "Agent: coder");

  // The provider dialog from its key.
  Step(t, {"C-p"}, "Select Provider");
  Back(t, {"Escape"}, "Select Provider");

  // Help, left with q; the session list, left with Esc.
  Slash(t, "/help", "Keyboard Shortcuts");
  EXPECT_THAT(t.Capture(), HasSubstr("Press Esc or Q to go back"));
  Back(t, {"q"}, "Keyboard Shortcuts");
  Step(t, {"C-n"}, "Session created");
  Step(t, {"C-l"}, "Enter: select | D: delete | Esc: back");
  EXPECT_THAT(t.Capture(), HasSubstr("New Session"));
  Back(t, {"Escape"}, "D: delete");

  // Slash commands that answer in the status line.
  Slash(t, "/todo", "No todos");
  Slash(t, "/theme nord", "Theme changed to: nord");
  Slash(t, "/model other-model", "Model: other-model");
  Slash(t, "/Nope", "Unknown command: /Nope");
  Step(t, {"C-j"}, "Agent: planner");  // cycling from "coder"
  ASSERT_TRUE(t.SendKeys({"C-c"}));
  ExitsCleanly(t);
}

// The most common terminal size: every dialog shows each of its rows as the
// highlight reaches it, with its title, filter line and footer in view.
TEST_F(DialogsEndToEnd, EveryDialogAt80x24ScrollsToItsLastRow) {
  {
    auto store = session::NewStore(SessionDir());
    ASSERT_TRUE(store.has_value());
    for (int i = 0; i < 20; ++i) {
      auto s = (*store)->Create("coder", "duo-test", "gitlab");
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE((*store)->UpdateTitle((*s)->ID, "Work item " + std::to_string(i)));
      std::this_thread::sleep_for(2ms);  // newest first, in a settled order
    }
  }
  // A key that builds the Anthropic client gives the model dialog more
  // than the 20 rows it draws; no request is ever sent.
  auto t = Start(80, 24, {"ANTHROPIC_API_KEY=sk-ant-test"});
  Ready(t);
  auto down = [&](int n) { return std::vector<std::string>(static_cast<size_t>(n), "Down"); };
  auto shows = [&](const std::vector<std::string>& texts) {
    for (const std::string& text : texts) EXPECT_THAT(t.Capture(), HasSubstr(text));
  };

  Step(t, {"C-S-p"}, "Command Palette");
  Step(t, down(12), "▸  Quit  [Ctrl+C] /quit");
  shows({"> Type a command...", "↑ more", "Enter: run  Type: filter  Esc: cancel"});
  Back(t, {"Escape"}, "Command Palette");

  Step(t, {"C-p"}, "Select Provider");
  Step(t, down(19), "▸  Replicate");
  shows({"↑ more", "Enter: select  Esc: cancel"});
  Back(t, {"Escape"}, "Select Provider");

  // Letters go to the filter, "k" included; the arrows move.
  Step(t, {"C-k"}, "Select Model");
  Step(t, down(25), "... and ");
  shows({"Type to search...", "Enter: select  Type: filter  Esc: cancel"});
  EXPECT_THAT(t.Capture(), HasSubstr("▸"));
  ASSERT_TRUE(t.SendLiteral("haiku"));
  ASSERT_TRUE(t.WaitForText("🔍 haiku", 10s)) << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr("claude-haiku-4-5"));
  Back(t, {"Down", "Down", "Enter"}, "Select Model");  // past GitLab's duo-chat-haiku-4-5
  EXPECT_THAT(t.Capture(), HasSubstr("claude-3-5-haiku-latest"));  // the header's model badge

  Slash(t, "/agent", "Select Agent");
  Step(t, down(3), "▸  researcher");
  Back(t, {"Enter"}, "Select Agent");
  EXPECT_THAT(t.Capture(), HasSubstr("researcher"));

  Step(t, {"C-s"}, "Enter: change  Esc: back");
  Step(t, down(7), "▸  Snapshot");
  shows({"Settings", "Theme"});
  Back(t, {"Escape"}, "Enter: change");

  Slash(t, "/help", "Keyboard Shortcuts");
  Step(t, down(40), "explorer");
  shows({"  Agents", "Press Esc or Q to go back"});
  Back(t, {"q"}, "Press Esc or Q");

  Step(t, {"C-l"}, "Enter: select | D: delete | Esc: back");
  Step(t, down(19), "▸ Work item 0 ");
  shows({"Sessions", "↑ more", "Enter: select | D: delete | Esc: back"});
  Back(t, {"Escape"}, "D: delete");

  ASSERT_TRUE(t.SendKeys({"C-c"}));
  ExitsCleanly(t);
}

// A terminal of a few rows or columns: the box keeps its border, and the
// highlighted row, inside the screen.
TEST_F(DialogsEndToEnd, ATinyTerminalKeepsTheWholeBoxInView) {
  auto t = Start(80, 24);
  Ready(t);
  ASSERT_TRUE(t.Resize(80, 7));
  Step(t, {"C-S-p"}, "Command Palette");
  Step(t, std::vector<std::string>(12, "Down"), "▸  Quit  [Ctrl+C] /quit");
  EXPECT_THAT(t.Capture(), HasSubstr("Enter: run  Type: filter  Esc: cancel"));
  EXPECT_THAT(t.Capture(), HasSubstr("╰"));
  Back(t, {"Escape"}, "Command Palette");

  ASSERT_TRUE(t.Resize(6, 6));
  Step(t, {"C-s"}, "╰────╯");
  EXPECT_THAT(t.Capture(), HasSubstr("╭────╮"));
  EXPECT_THAT(t.Capture(), HasSubstr("▸"));
  Back(t, {"Escape"}, "╰────╯");

  ASSERT_TRUE(t.Resize(80, 24));
  ASSERT_TRUE(t.WaitForText("[INPUT]", 10s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"C-c"}));
  ExitsCleanly(t);
}

}  // namespace
}  // namespace nimbo::cli
