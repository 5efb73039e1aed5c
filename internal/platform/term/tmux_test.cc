// The layer in a real terminal: the demo program under tmux.
#include <signal.h>

#include <gtest/gtest.h>

#include "internal/platform/testing/tmux.h"

namespace nimbo::term {
namespace {

using namespace std::chrono_literals;
using testing::TmuxSession;

class DemoInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    auto s = TmuxSession::Start(TmuxSession::WithStatusLine({NIMBO_TERM_DEMO_PATH}), 60, 12);
    ASSERT_TRUE(s) << s.error().What();
    tmux_.emplace(std::move(*s));
    ASSERT_TRUE(tmux_->WaitForText("size: 60x12", 5s)) << tmux_->Capture();
  }
  // The demo's own process id, from its first row.
  int DemoPid() const {
    std::string screen = tmux_->Capture();
    size_t at = screen.find("pid: ");
    return at == std::string::npos ? 0 : std::atoi(screen.c_str() + at + 5);
  }
  std::optional<TmuxSession> tmux_;
};

TEST_F(DemoInTmux, TypePasteResizeQuit) {
  auto& t = *tmux_;
  EXPECT_EQ(t.Query("#{alternate_on}"), "1");
  // The input has the focus: the terminal's own cursor stands in it.
  EXPECT_EQ(t.Query("#{cursor_flag}"), "1");
  EXPECT_EQ(t.Query("#{cursor_y},#{cursor_x}"), "5,0");
  EXPECT_EQ(t.Query("#{mouse_sgr_flag}"), "1");
  EXPECT_EQ(t.Query("#{mouse_button_flag}"), "1");

  ASSERT_TRUE(t.SendLiteral("héllo wörld"));
  ASSERT_TRUE(t.WaitForText("héllo wörld", 5s)) << t.Capture();
  EXPECT_EQ(t.Query("#{cursor_y},#{cursor_x}"), "5,11") << "after what was typed";

  // tmux sends ctrl+shift+p in the CSI-u form once the program asked for
  // extended keys; it must arrive as the one named key.
  ASSERT_TRUE(t.SendKeys({"C-S-p"}));
  ASSERT_TRUE(t.WaitForText("key: [ctrl+shift+p]", 5s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"M-Enter"}));
  ASSERT_TRUE(t.WaitForText("key: [alt+enter]", 5s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"Escape"}));
  ASSERT_TRUE(t.WaitForText("key: [esc]", 5s)) << t.Capture();

  ASSERT_TRUE(t.Paste("one\ntwo"));
  ASSERT_TRUE(t.WaitForText("paste: [one\\ntwo]", 5s)) << t.Capture();

  ASSERT_TRUE(t.Resize(50, 9));
  ASSERT_TRUE(t.WaitForText("size: 50x9", 5s)) << t.Capture();

  ASSERT_TRUE(t.SendKeys({"C-c"}));
  EXPECT_EQ(t.WaitStatusLine(5s), 0) << t.Capture();
  EXPECT_EQ(t.Query("#{alternate_on}"), "0");
  EXPECT_EQ(t.Query("#{cursor_flag}"), "1");
  EXPECT_EQ(t.Query("#{mouse_sgr_flag}"), "0");
  EXPECT_EQ(t.Query("#{mouse_any_flag}#{mouse_button_flag}"), "00");
  EXPECT_TRUE(t.WaitForText("bye", 2s)) << t.Capture();
}

// A paste start marker with no end marker (sent by hand here; a program
// that died mid-paste does the same) once held every later key: it ends
// when no byte has come for the paste gap, and keys work again.
TEST_F(DemoInTmux, PasteWithoutItsEndMarkerEndsAfterAGap) {
  auto& t = *tmux_;
  ASSERT_TRUE(t.SendKeys({"-H", "1b", "5b", "32", "30", "30", "7e", "61", "62", "63"}));
  ASSERT_TRUE(t.WaitForText("paste: [abc]", 15s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"Escape"}));
  ASSERT_TRUE(t.WaitForText("key: [esc]", 5s)) << t.Capture();
  ASSERT_TRUE(t.SendKeys({"C-c"}));
  EXPECT_EQ(t.WaitStatusLine(5s), 0) << t.Capture();
}

TEST_F(DemoInTmux, RestoresOnFailureAndOnSignals) {
  struct Case {
    const char* what;
    std::function<void(TmuxSession&)> end;
    int status;
    const char* shows;
  };
  const Case cases[] = {
      {"an exception from Update", [](TmuxSession& t) { (void)t.SendKeys({"C-x"}); }, 1,
       "TUI error: panic: boom"},
      {"SIGTERM reaches Update first", [this](TmuxSession&) { kill(DemoPid(), SIGTERM); }, 3,
       "bye"},
      {"SIGHUP", [this](TmuxSession&) { kill(DemoPid(), SIGHUP); }, 3, "bye"},
  };
  for (const auto& c : cases) {
    if (!tmux_) SetUp();
    auto& t = *tmux_;
    c.end(t);
    EXPECT_EQ(t.WaitStatusLine(5s), c.status) << c.what << "\n" << t.Capture();
    EXPECT_EQ(t.Query("#{alternate_on}"), "0") << c.what;
    EXPECT_EQ(t.Query("#{cursor_flag}"), "1") << c.what;
    EXPECT_TRUE(t.WaitForText(c.shows, 2s)) << c.what << "\n" << t.Capture();
    tmux_.reset();
  }
}

TEST_F(DemoInTmux, CrashSignalRestores) {
  auto& t = *tmux_;
  ASSERT_GT(DemoPid(), 0);
  kill(DemoPid(), SIGSEGV);
  EXPECT_EQ(t.WaitStatusLine(5s), 128 + SIGSEGV) << t.Capture();
  EXPECT_EQ(t.Query("#{alternate_on}"), "0");
  EXPECT_EQ(t.Query("#{cursor_flag}"), "1");
}

}  // namespace
}  // namespace nimbo::term
