// The interface driven without a terminal: messages in, frames out.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/engine/build.h"
#include "internal/platform/ansi.h"
#include "internal/platform/json.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"
#include "internal/platform/term/headless.h"
#include "internal/platform/testing/fake_clock.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/provider.h"
#include "internal/tool/tool.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = platform::Json;

std::vector<std::string> Lines(const std::string& s) { return platform::Split(s, "\n"); }

std::string Plain(const std::string& s) { return platform::StripAnsi(s); }

// The conversation's words with the frames and the wrapping taken out.
std::string Flat(const std::string& s) {
  std::string out;
  bool blank = false;
  for (const std::string& l : Lines(Plain(s))) {
    for (std::string_view w : platform::Fields(platform::ReplaceAll(l, "┃", " "))) {
      if (blank) out += ' ';
      out += w;
      blank = true;
    }
  }
  return out;
}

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
  return Data(
             {{"id", "c1"},
              {"choices",
               Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})},
              {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}) +
         "data: [DONE]\n\n";
}
nimbo::testing::ScriptedReply Stream(std::vector<std::string> chunks,
                                     std::chrono::milliseconds delay = 0ms) {
  return {.headers = {{"Content-Type", "text/event-stream"}},
          .body_chunks = std::move(chunks),
          .chunk_delay = delay,
          .content_length = false};
}

class UiTest : public ::testing::Test {
 protected:
  UiTest()
      : home_("HOME", dir_.path().c_str()),
        token_("GITLAB_TOKEN", nullptr),
        url_("GITLAB_API_URL", (srv_.URL() + "/api/v4/ai/v1").c_str()) {
    auto s = session::NewStore(dir_.Join("sessions"));
    EXPECT_TRUE(s.has_value());
    store_ = std::move(*s);
    config::Config cfg = config::EmptyConfig();
    cfg.streaming = true;
    settings_ = std::make_shared<engine::SharedConfig>(std::move(cfg));
  }

  // An engine on the scripted server, as the first prompt would build it.
  std::shared_ptr<EngineHandle> Engine(const std::string& agentName = "coder") {
    auto h = std::make_shared<EngineHandle>();
    h->store = store_;
    h->config = settings_;
    h->provider = "gitlab";
    h->agent = agentName;
    auto p = provider::CreateProvider("gitlab", "glpat-test");
    EXPECT_TRUE(p.has_value());
    h->engine =
        engine::BuildEngine(*store_, *settings_,
                            {.provider = "gitlab", .agent = agentName, .client = std::move(*p)})
            .value();
    return h;
  }

  // A model that runs no provider check (an engine is given).
  Model Make(std::shared_ptr<EngineHandle> engine = nullptr) {
    if (!engine) engine = Engine();
    return New(store_, std::move(engine), settings_, "coder", "duo-test", "gitlab");
  }

  static void Type(term::Headless& h, const std::string& text) {
    for (char c : text) h.Send(term::KeyMsg{.name = std::string(1, c), .text = true});
  }

  nimbo::testing::TempDir dir_;
  nimbo::testing::ScriptedServer srv_;
  nimbo::testing::ScopedEnv home_;
  nimbo::testing::ScopedEnv token_;
  nimbo::testing::ScopedEnv url_;
  std::shared_ptr<session::Store> store_;
  std::shared_ptr<engine::SharedConfig> settings_;
};

TEST_F(UiTest, ResizeGivesTheScreenItsSizes) {
  Model m = Make();
  term::Headless h(m, 100, 40);
  EXPECT_EQ(m.viewport.Width(), 100);
  EXPECT_EQ(m.viewport.Height(), 32);
  EXPECT_EQ(m.textarea.Width(), 96);
  EXPECT_EQ(Lines(m.View()).size(), 39u);
  const std::string rule = platform::Repeat("─", 100);
  const auto lines = Lines(Plain(m.View()));
  EXPECT_EQ(lines[1], rule);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), rule), 2);
  m.isStreaming = true;
  EXPECT_EQ(Lines(m.View()).size(), 40u);
  EXPECT_THAT(Plain(m.View()), HasSubstr("Generating..."));
  m.currentTool = "bash";
  EXPECT_THAT(Plain(m.View()), HasSubstr("⚡ bash"));
}

TEST_F(UiTest, TinyWindowsDrawACutDownScreen) {
  struct Case {
    int w, h;
  };
  for (const Case& c : std::vector<Case>{{20, 6}, {1, 1}, {200, 3}}) {
    Model m = Make();
    term::Headless h(m, c.w, c.h);
    EXPECT_GE(m.viewport.Height(), 1);
    EXPECT_GE(m.textarea.Width(), 1);
    m.conversation.Append(
        {.Role = session::Role::kAssistant, .Content = "# Title\n\n- a\n\n```go\nx := 1\n```"});
    m.updateViewport();
    EXPECT_FALSE(m.View().empty()) << c.w << "x" << c.h;
  }
}

// The terminal's cursor stands after what was typed, wherever the layout
// puts the input, and is hidden where no input has the focus.
TEST_F(UiTest, TheCursorStandsInTheInput) {
  struct Case {
    const char* what;
    int w, h;
    bool streaming;
    std::vector<std::string> keys;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"typed text", 100, 30, false, {}, true},
      {"during a turn", 100, 30, true, {}, true},
      {"a window that cuts the layout down", 40, 7, false, {}, true},
      {"scroll mode", 100, 30, false, {"tab"}, false},
      {"a dialog over the chat", 100, 30, false, {"ctrl+p"}, false},
  };
  for (const Case& c : cases) {
    Model m = Make();
    term::Headless h(m, c.w, c.h);
    Type(h, "hello");
    if (c.streaming) {
      m.isStreaming = true;
      h.Send(term::WindowSizeMsg{c.w, c.h});
    }
    for (const std::string& k : c.keys) h.Send(term::KeyMsg{.name = k});
    const std::optional<term::CursorPos> at = h.Cursor();
    ASSERT_EQ(at.has_value(), c.shown) << c.what;
    if (!at) continue;
    const std::vector<std::string> rows = platform::Split(h.PlainFrame(), "\n");
    ASSERT_LT(at->row, static_cast<int>(rows.size())) << c.what;
    EXPECT_TRUE(rows[static_cast<size_t>(at->row)].starts_with("hello")) << c.what << "\n"
                                                                         << h.PlainFrame();
    EXPECT_EQ(at->col, 5) << c.what;
  }
}

TEST_F(UiTest, CtrlCQuitsFromEveryView) {
  const std::pair<View, void (Model::*)()> views[] = {
      {View::kChat, nullptr},
      {View::kHelp, &Model::openHelp},
      {View::kSessions, &Model::openSessionList},
      {View::kProviders, &Model::openProviderDialog},
      {View::kModels, &Model::openModelDialog},
      {View::kAgents, &Model::openAgentDialog},
      {View::kSettings, &Model::openSettings},
      {View::kCommandPalette, &Model::openCommandPalette},
  };
  for (const auto& [view, open] : views) {
    SCOPED_TRACE(static_cast<int>(view));
    Model m = Make();
    term::Headless h(m, 80, 24);
    if (open != nullptr) (m.*open)();
    ASSERT_EQ(m.view(), view);
    h.Send(term::KeyMsg{.name = "ctrl+c"});
    EXPECT_TRUE(h.WaitFor([&] { return h.Quit(); }, 2s));
  }
  for (const char* line : {"/quit", "  /exit  "}) {
    Model m = Make();
    term::Headless h(m, 80, 24);
    Type(h, line);
    h.Send(term::KeyMsg{.name = "enter"});
    EXPECT_TRUE(h.WaitFor([&] { return h.Quit(); }, 2s)) << line;
  }
}

TEST_F(UiTest, MouseSwitchesModesByTheDrawnRowsAndTheWheelScrollsThreeLines) {
  using B = term::MouseMsg::Button;
  // Wherever the layout puts the input box (its first row shows the
  // placeholder), a click there is the input and a click just above it the
  // conversation.
  for (int rows : {24, 10, 6}) {
    for (bool streaming : {false, true}) {
      Model m = Make();
      term::Headless h(m, 80, rows);
      m.isStreaming = streaming;
      const auto lines = Lines(Plain(m.View()));
      ASSERT_LE(lines.size(), static_cast<size_t>(rows));
      const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Message Nimbo") != std::string::npos;
      });
      ASSERT_NE(at, lines.end()) << rows;
      const int input = static_cast<int>(at - lines.begin());
      h.Send(term::MouseMsg{.x = 3, .y = input - 1, .button = B::kLeft});
      EXPECT_FALSE(m.focusInput) << rows << (streaming ? " streaming" : "");
      h.Send(term::MouseMsg{.x = 3, .y = input, .button = B::kLeft});
      EXPECT_TRUE(m.focusInput) << rows << (streaming ? " streaming" : "");
    }
  }

  Model m = Make();
  term::Headless h(m, 80, 24);
  for (int i = 0; i < 60; ++i)
    m.conversation.Append({.Role = session::Role::kUser, .Content = "line"});
  m.updateViewport(true);
  m.viewport.GotoTop();
  h.Send(term::MouseMsg{.y = 2, .button = B::kWheelDown});
  EXPECT_EQ(m.viewport.YOffset(), 0);  // input mode: the wheel does nothing
  h.Send(term::MouseMsg{.x = 3, .y = 2, .button = B::kLeft});
  EXPECT_FALSE(m.focusInput);
  EXPECT_THAT(Plain(m.View()), HasSubstr("[SCROLL]"));
  h.Send(term::MouseMsg{.y = 2, .button = B::kWheelDown});
  h.Send(term::MouseMsg{.y = 2, .button = B::kWheelDown});
  EXPECT_EQ(m.viewport.YOffset(), 6);
  h.Send(term::MouseMsg{.y = 2, .button = B::kWheelUp});
  EXPECT_EQ(m.viewport.YOffset(), 3);
  h.Send(term::MouseMsg{.y = 2, .button = B::kWheelUp, .action = term::MouseMsg::Action::kRelease});
  EXPECT_EQ(m.viewport.YOffset(), 3);
}

TEST_F(UiTest, StatusLastsFiveSecondsOnOneLine) {
  nimbo::testing::FakeClock clock;  // outlives the model
  Model m = Make();
  term::Headless h(m, 40, 24);
  m.SetClock(clock);
  m.setStatus("Error: first line\nsecond\x1b]52;c;aGk=\x07 line");
  const std::string s = m.getStatus();
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  EXPECT_LE(platform::AnsiWidth(s), 40);
  EXPECT_THAT(s, ::testing::StartsWith("Error: first line second"));
  clock.Advance(4999ms);
  EXPECT_EQ(m.getStatus(), s);
  EXPECT_THAT(Plain(m.View()), HasSubstr("Error: first"));
  clock.Advance(1ms);
  EXPECT_EQ(m.getStatus(), "");
  EXPECT_THAT(Plain(m.View()), Not(HasSubstr("Error: first")));
}

// A status longer than the room after the badges takes the rule below the
// header whole; the refused paste names its limit at 80 columns.
TEST_F(UiTest, AStatusTooLongForTheHeaderTakesTheRuleBelowIt) {
  struct Case {
    int width;
    bool inHeader;
  } cases[] = {{200, true}, {80, false}, {60, false}};
  for (const Case& c : cases) {
    Model m = Make();
    term::Headless h(m, c.width, 24);
    m.textarea.SetCharLimit(50000);
    h.Send(term::PasteMsg{std::string(75690, 'x')});
    const std::vector<std::string> rows = Lines(Plain(h.Frame()));
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].find("Paste not inserted") != std::string::npos, c.inHeader) << c.width;
    const std::string& status = c.inHeader ? rows[0] : rows[1];
    EXPECT_THAT(status, HasSubstr("75690 characters, limit 50000")) << c.width;
    EXPECT_LE(platform::AnsiWidth(status), c.width);
    if (!c.inHeader) {
      EXPECT_THAT(status, ::testing::EndsWith("─")) << "the rest of the rule";
    }
  }
}

// A narrow window keeps what matters of a status: it leads with the
// numbers or the variable to check, in fewer words where the whole text
// does not fit, and only what follows them is cut.
TEST_F(UiTest, StatusesKeepTheirEssentialWordsInANarrowWindow) {
  nimbo::testing::ScopedEnv key("GITLAB_TOKEN", "glpat-wrong");
  const std::string refused =
      "LLM error: gitlab stream error: error, status code: 401, status: 401 Unauthorized, "
      "message: 401 Unauthorized";
  struct Case {
    const char* what;
    std::function<void(Model&, term::Headless&)> cause;
    std::string narrow, wide;  // the status row at 40 and at 160 columns
  };
  const Case cases[] = {
      {"a paste over the limit",
       [](Model&, term::Headless& h) { h.Send(term::PasteMsg{std::string(60000, 'x')}); },
       "Not pasted: 60000 chars, limit 50000", "Paste not inserted: 60000 characters, limit 50000"},
      {"a paste past the room left",
       [](Model& m, term::Headless& h) {
         m.textarea.SetValue("abc");
         h.Send(term::PasteMsg{std::string(49999, 'x')});
       },
       "Not pasted: 49999 > room 49997 of 50000",
       "Paste not inserted: 49999 characters, room for 49997 (limit 50000)"},
      {"a key at the limit",
       [](Model& m, term::Headless& h) {
         m.textarea.SetValue(std::string(50000, 'x'));
         Type(h, "y");
       },
       "Input full: 50000 characters at most",
       "The input is full: it holds 50000 characters at most"},
      {"the service refused the key",
       [&](Model&, term::Headless& h) { h.Send(ErrorMsg{.error = Error(refused)}); },
       "Key refused (401): check GITLAB_TOKEN; …",
       "Key refused (401): check GITLAB_TOKEN; " + refused},
  };
  for (const Case& c : cases) {
    for (int width : {40, 160}) {
      Model m = Make();
      term::Headless h(m, width, 24);
      c.cause(m, h);
      const std::vector<std::string> rows = Lines(Plain(h.Frame()));
      ASSERT_GE(rows.size(), 2u);
      const std::string& want = width == 40 ? c.narrow : c.wide;
      // In the header after the badges, or on the rule below it.
      const std::string& row = platform::Contains(rows[0], want) ? rows[0] : rows[1];
      EXPECT_THAT(row, HasSubstr(want)) << c.what << " at " << width << "\n" << h.PlainFrame();
      EXPECT_LE(platform::AnsiWidth(row), width) << c.what;
    }
  }
}

// A refused key names where to look: the variable that holds the key in
// use, else where `auth list` shows it, or the login that is Copilot's key.
TEST(ErrorStatus, ARefusedKeyNamesWhereToLook) {
  nimbo::testing::ScopedEnv gitlab("GITLAB_TOKEN", "glpat-wrong");
  nimbo::testing::ScopedEnv openai("OPENAI_API_KEY", nullptr);
  struct Case {
    std::string error, provider, want;
  };
  const Case cases[] = {
      {"status code: 401", "gitlab", "Key refused (401): check GITLAB_TOKEN; status code: 401"},
      {"HTTP 403 Forbidden", "openai",
       "Key refused (403): check the openai key (nimbo auth list); HTTP 403 Forbidden"},
      {"request failed (401)", "copilot",
       "Key refused (401): check the Copilot login (nimbo auth copilot); request failed (401)"},
      {"status code: 500", "gitlab", "Error: status code: 500"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorStatus(c.error, c.provider), c.want) << c.provider;
}

// A notice nobody asked for (the start-up check's "Switched to") waits
// until the status that answers the user has had its full time.
TEST_F(UiTest, ABackgroundNoticeWaitsForTheStatusShowing) {
  nimbo::testing::FakeClock clock;
  Model m = New(store_, nullptr, settings_, "coder", "duo-test", "gitlab");
  term::Headless h(m, 80, 24);
  m.SetClock(clock);
  h.Send(ProviderInitStartMsg{1});
  m.textarea.SetCharLimit(10);
  h.Send(term::PasteMsg{"far too long a paste"});
  const std::string refused = m.getStatus();
  ASSERT_THAT(refused, HasSubstr("Paste not inserted"));
  clock.Advance(2s);
  h.Send(ProviderChangedMsg{"gitlab", "duo-test", 1});
  EXPECT_EQ(m.getStatus(), refused);
  clock.Advance(2999ms);
  h.Send(StatusExpiredMsg{});
  EXPECT_EQ(m.getStatus(), refused) << "its full five seconds";
  clock.Advance(1ms);
  h.Send(StatusExpiredMsg{});
  EXPECT_EQ(m.getStatus(), "Switched to gitlab / duo-test");
}

TEST_F(UiTest, OverlayCentresTheBoxBelowTheChatHeader) {
  Model m = Make();
  term::Headless h(m, 80, 20);
  const std::vector<std::string> chat = Lines(m.renderChat());
  ASSERT_EQ(chat.size(), 19u);
  struct Case {
    int rows;
    int width;
    size_t first, drawn, offset;
    size_t lines;  // a box may reach the last row, below the chat screen
  };
  for (const Case& c : std::vector<Case>{{7, 10, 6, 7, 35, 19},
                                         {40, 10, 1, 19, 35, 20},
                                         {19, 10, 1, 19, 35, 20},
                                         {3, 120, 8, 3, 0, 19}}) {
    std::vector<std::string> box;
    for (int i = 0; i < c.rows; ++i)
      box.push_back(std::string(static_cast<size_t>(c.width), 'a' + i % 26));
    const std::vector<std::string> out = Lines(m.renderOverlay(platform::JoinStrings(box, "\n")));
    ASSERT_EQ(out.size(), c.lines) << c.rows;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i >= c.first && i < c.first + c.drawn) {
        EXPECT_EQ(out[i], std::string(c.offset, ' ') + box[i - c.first]) << c.rows << " row " << i;
      } else {
        EXPECT_EQ(out[i], chat[i]) << c.rows << " row " << i;
      }
    }
  }
}

TEST_F(UiTest, EnterSendsTrimmedTextAndKeepsInputDuringATurn) {
  Model m = Make();
  term::Headless h(m, 80, 24);
  Type(h, "   ");
  h.Send(term::KeyMsg{.name = "enter"});
  EXPECT_EQ(m.textarea.Value(), "   ");
  EXPECT_TRUE(m.conversation.empty());
  m.isStreaming = true;
  m.textarea.SetValue("later");
  h.Send(term::KeyMsg{.name = "enter"});
  EXPECT_EQ(m.textarea.Value(), "later");
  h.Send(term::KeyMsg{.name = "alt+enter"});
  EXPECT_EQ(m.textarea.Value(), "later\n");
}

TEST_F(UiTest, RefusedPromptKeepsItsTextAndSaysWhy) {
  Model m = New(store_, nullptr, settings_, "coder", "duo-test", "gitlab");
  term::Headless h(m, 80, 24);
  m.providerInitializing = true;
  Type(h, "hello");
  h.Send(term::KeyMsg{.name = "enter"});
  EXPECT_EQ(m.textarea.Value(), "hello");
  EXPECT_EQ(m.getStatus(), "Provider initializing, please wait...");
  m.providerInitializing = false;
  m.providerInitError = Error("no API key for gitlab: none");
  m.conversation.Append({.Role = session::Role::kUser, .Content = "earlier"});
  h.Send(term::KeyMsg{.name = "enter"});
  EXPECT_EQ(m.textarea.Value(), "hello");
  EXPECT_EQ(m.getStatus(), "no API key for gitlab: none");
  EXPECT_EQ(m.conversation.size(), 1u);
}

// Without a key the chat screen says it once, in its own words: one error
// line (what is missing, the variable to set) and one hint line (what to
// run), indented like the welcome, wrapped rather than cut when narrow.
TEST_F(UiTest, AMissingKeyIsOneErrorLineAndOneHintLine) {
  for (int width : {40, 120}) {
    Model m = New(store_, nullptr, settings_, "coder", "duo-test", "gitlab");
    term::Headless h(m, width, 30);
    ASSERT_TRUE(h.WaitFor([&] { return m.providerInitError.has_value(); }, 10s));
    h.Send(StatusExpiredMsg{});
    const std::string screen = h.PlainFrame();
    const std::string flat = Flat(screen);
    EXPECT_THAT(flat, HasSubstr("no API key for gitlab: set GITLAB_TOKEN")) << screen;
    EXPECT_THAT(flat, HasSubstr("Run `nimbo auth login` to set up authentication.")) << screen;
    for (const char* once : {"GITLAB_TOKEN", "nimbo auth login", "no API key"}) {
      const size_t at = flat.find(once);
      EXPECT_EQ(flat.find(once, at + 1), std::string::npos) << once << " said twice\n" << screen;
    }
    EXPECT_THAT(flat, Not(HasSubstr("export"))) << screen;
    // From the welcome to the hint every line stands two columns in.
    const std::vector<std::string> rows = Lines(screen);
    const auto from = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
      return platform::Contains(r, "Welcome to Nimbo");
    });
    const auto to = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
      return platform::Contains(r, "authentication.");
    });
    ASSERT_TRUE(from != rows.end() && to != rows.end()) << screen;
    for (auto r = from; r <= to; ++r) {
      if (platform::TrimSpace(*r).empty()) continue;
      EXPECT_TRUE(r->starts_with("  ") && (*r)[2] != ' ') << width << ": [" << *r << "]";
      EXPECT_LE(platform::AnsiWidth(*r), width);
    }
    // A prompt refused for it says the error line.
    Type(h, "hello");
    h.Send(term::KeyMsg{.name = "enter"});
    EXPECT_THAT(m.getStatus(), ::testing::StartsWith("no API key for gitlab"));
  }
}

TEST_F(UiTest, StartupCheckOvertakenByAChoiceIsDropped) {
  Model m = New(store_, nullptr, settings_, "coder", "duo-test", "gitlab");
  term::Headless h(m, 80, 24);
  (void)m.chooseProvider("anthropic", "claude-x");
  h.Send(ProviderInitStartMsg{1});
  h.Send(ProviderChangedMsg{"gitlab", "duo-test", 1});
  EXPECT_EQ(m.Provider, "anthropic");
  EXPECT_EQ(m.Model_, "claude-x");
  h.Send(ProviderFailedMsg{Error("old failure"), 1});
  EXPECT_FALSE(m.providerInitError.has_value());
  h.Send(ProviderChangedMsg{"anthropic", "claude-x", 2});
  EXPECT_EQ(m.getStatus(), "Switched to anthropic / claude-x");
}

// What loading the settings refused is in the status line from the start,
// and the first provider check's news does not push it out.
TEST_F(UiTest, SettingsWarningsShowInTheStatus) {
  Model m = New(store_, nullptr, settings_, "coder", "duo-test", "gitlab");
  m.settingsWarnings = {"/p/.nimbo/nimbo.json: session_dir was ignored"};
  term::Headless h(m, 200, 24);  // runs Init: the first check is number 1
  const std::string want = "Warning: /p/.nimbo/nimbo.json: session_dir was ignored";
  EXPECT_EQ(m.getStatus(), want);
  h.Send(ProviderChangedMsg{"gitlab", "duo-test", 1});
  EXPECT_EQ(m.getStatus(), want);
  h.Send(ProviderChangedMsg{"gitlab", "duo-test", 1});
  EXPECT_EQ(m.getStatus(), "Switched to gitlab / duo-test");
}

// Several warnings take the status line one after another, each for a
// status's time, so none is cut off behind another; the first provider
// check shows the one showing again, and the last leaves the line free.
TEST_F(UiTest, SeveralSettingsWarningsTakeTheStatusInTurn) {
  nimbo::testing::FakeClock clock;
  Model m = New(store_, nullptr, settings_, "coder", "duo-test", "gitlab");
  m.SetClock(clock);
  m.settingsWarnings = {"/p/AGENTS.md was not read: first", "/p/.nimbo was skipped: second"};
  term::Headless h(m, 200, 24);
  const std::string first = "Warning 1/2: /p/AGENTS.md was not read: first";
  const std::string second = "Warning 2/2: /p/.nimbo was skipped: second";
  EXPECT_EQ(m.getStatus(), first);
  h.Send(ProviderChangedMsg{"gitlab", "duo-test", 1});
  EXPECT_EQ(m.getStatus(), first);
  clock.Advance(5s);
  h.Send(StatusExpiredMsg{});
  EXPECT_EQ(m.getStatus(), second);
  clock.Advance(5s);
  h.Send(StatusExpiredMsg{});
  EXPECT_EQ(m.getStatus(), "");
  h.Send(ProviderChangedMsg{"gitlab", "duo-test", 1});
  EXPECT_EQ(m.getStatus(), "Switched to gitlab / duo-test");
}

// Feeds events of one queue to the model as the receive command would.
struct FakeTurn {
  explicit FakeTurn(Model& m) : q(std::make_shared<EventQueue>(256)) {
    m.streamCh = q;
    m.isStreaming = true;
    m.cancel = [] {};
  }
  StreamMsg Ev(std::string type, std::string content = "") const {
    return StreamMsg{{.Type = std::move(type), .Content = std::move(content)}, q->ID()};
  }
  std::shared_ptr<EventQueue> q;
};

TEST_F(UiTest, RetryDropsOnlyTheFailedAttemptsText) {
  Model m = Make();
  term::Headless h(m, 80, 24);
  FakeTurn t(m);
  h.Send(t.Ev("text", "step one. "));
  h.Send(t.Ev("tool_end"));
  h.Send(t.Ev("text", "half an answ"));
  h.Send(t.Ev("retry", "Rate Limited"));
  h.Send(t.Ev("text", "the answer"));
  EXPECT_EQ(m.streamingText, "step one. \nthe answer");  // each step on a line of its own
  h.Send(t.Ev("retry"));
  h.Send(t.Ev("retry"));
  EXPECT_EQ(m.streamingText, "step one. ");
  EXPECT_THAT(Plain(m.View()), HasSubstr("step one. ▊"));
}

TEST_F(UiTest, MessagesOfAnotherQueueAreDropped) {
  Model m = Make();
  term::Headless h(m, 80, 24);
  FakeTurn t(m);
  EventQueue stale(4);
  h.Send(StreamMsg{{.Type = "text", .Content = "old"}, stale.ID()});
  h.Send(ErrorMsg{Error("old turn failed"), stale.ID()});
  h.Send(DoneMsg{stale.ID()});
  EXPECT_TRUE(m.isStreaming);
  EXPECT_EQ(m.streamingText, "");
  h.Send(t.Ev("text", "new"));
  EXPECT_EQ(m.streamingText, "new");
  h.Send(ErrorMsg{Error("boom"), t.q->ID()});
  EXPECT_FALSE(m.isStreaming);
  EXPECT_EQ(m.getStatus(), "Error: boom");
}

TEST_F(UiTest, ScrolledUpReaderKeepsTheirPlaceWhileTextStreams) {
  Model m = Make();
  term::Headless h(m, 80, 24);
  for (int i = 0; i < 40; ++i)
    m.conversation.Append({.Role = session::Role::kUser, .Content = "q"});
  FakeTurn t(m);
  m.updateViewport(true);
  ASSERT_TRUE(m.viewport.AtBottom());
  h.Send(t.Ev("text", "one\n"));
  EXPECT_TRUE(m.viewport.AtBottom());  // following
  m.viewport.ScrollUp(10);
  const int kept = m.viewport.YOffset();
  for (int i = 0; i < 5; ++i) h.Send(t.Ev("text", "more\n"));
  EXPECT_EQ(m.viewport.YOffset(), kept);
  m.viewport.GotoBottom();
  h.Send(t.Ev("text", "end\n"));
  EXPECT_TRUE(m.viewport.AtBottom());
}

// When the turn ends below a reader who scrolled up, the rows they read
// stay as they are: found again in the stored conversation's rows (a
// plain answer as it streamed, one row lower now that the earlier answer's
// footer is back above it), or, where the answer is laid out otherwise now
// (streamed as text, stored and drawn as Markdown), shown as they stood
// until the reader is back at the bottom.
TEST_F(UiTest, TheEndOfATurnMovesNothingAReaderScrolledUpTo) {
  for (const bool markdown : {false, true}) {
    std::vector<std::string> chunks;
    for (int i = 0; i < 40; ++i) {
      chunks.push_back(TextChunk((markdown ? "- step " : "step ") + std::to_string(i) +
                                 (markdown ? ": a *fix*\n" : ": a fix\n")));
    }
    chunks.push_back(Finish());
    Model m = Make();
    term::Headless h(m, 80, 24);
    srv_.Enqueue(Stream({TextChunk("A first, short answer."), Finish()}));
    Type(h, "first");
    h.Send(term::KeyMsg{.name = "enter"});
    ASSERT_TRUE(h.WaitFor([&] { return !m.isStreaming; }, 10s)) << m.getStatus();
    srv_.Enqueue(Stream(chunks, 2ms));
    Type(h, "second");
    h.Send(term::KeyMsg{.name = "enter"});
    ASSERT_TRUE(
        h.WaitFor([&] { return m.streamingText.find("step 30") != std::string::npos; }, 10s));
    h.Send(term::KeyMsg{.name = "tab"});  // scroll mode
    for (int i = 0; i < 8; ++i) h.Send(term::KeyMsg{.name = "k"});
    auto conversation = [&] {
      const auto rows = Lines(Plain(h.Frame()));
      return std::vector<std::string>(rows.begin() + 2, rows.begin() + 2 + m.viewport.Height());
    };
    const auto before = conversation();
    const int offset = m.viewport.YOffset();
    ASSERT_TRUE(h.WaitFor([&] { return !m.isStreaming; }, 10s)) << m.getStatus();
    EXPECT_EQ(conversation(), before) << markdown;
    EXPECT_EQ(m.holdingView(), markdown);
    if (!markdown) {
      EXPECT_GT(m.viewport.YOffset(), offset) << "below the rows of the footer come back";
    }
    h.Send(term::KeyMsg{.name = "G"});
    EXPECT_FALSE(m.holdingView());
    EXPECT_TRUE(m.viewport.AtBottom());
    EXPECT_THAT(Plain(h.Frame()), HasSubstr(markdown ? "• step 39: a fix" : "step 39: a fix"));
    EXPECT_THAT(Plain(h.Frame()), HasSubstr("▣ Coder"));
  }
}

TEST_F(UiTest, AFailedTurnsErrorStaysInTheConversation) {
  nimbo::testing::FakeClock clock;  // outlives the model
  Model m = Make();
  term::Headless h(m, 80, 24);
  m.SetClock(clock);
  auto s = store_->Create("coder", "duo-test", "gitlab");
  ASSERT_TRUE(s.has_value());
  const std::string id = (*s)->ID;
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kUser, .Content = "first question"}));
  m.sessionID = id;
  m.conversation.Append({.Role = session::Role::kUser, .Content = "first question"});
  const std::string why =
      "LLM error: gitlab stream error: error, status code: 400, status: 400 Bad Request, "
      "message: Invalid request: messages too long";
  FakeTurn t(m);
  h.Send(t.Ev("text", "half an answ"));
  // A step the turn stored before it failed: shown only by the next reload.
  ASSERT_TRUE(
      store_->AddMessage(id, {.Role = session::Role::kAssistant, .Content = "stored step"}));
  h.Send(ErrorMsg{.error = Error(why), .queue = t.q->ID(), .turn = true});
  EXPECT_FALSE(m.isStreaming);
  EXPECT_THAT(Flat(m.View()), HasSubstr("Error: " + why));  // whole, wrapped in its block
  EXPECT_THAT(Flat(m.View()), Not(HasSubstr("half an answ")));  // no answer
  EXPECT_THAT(Flat(m.View()), Not(HasSubstr("stored step")));   // not reloaded
  clock.Advance(6s);
  EXPECT_EQ(m.getStatus(), "");
  EXPECT_THAT(Flat(m.View()), HasSubstr("Invalid request: messages too long"));

  // The next turn's reload keeps it after the prompt it answered.
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kUser, .Content = "second question"}));
  ASSERT_TRUE(store_->AddMessage(id, {.Role = session::Role::kAssistant, .Content = "the answer"}));
  FakeTurn next(m);
  h.Send(next.Ev("done"));
  const std::string shown = Flat(m.conversationText());
  const size_t first = shown.find("first question"), step = shown.find("stored step");
  const size_t error = shown.find("Invalid request");
  const size_t second = shown.find("second question"), answer = shown.find("the answer");
  ASSERT_NE(answer, std::string::npos) << shown;
  EXPECT_TRUE(first < step && step < error && error < second && second < answer) << shown;

  // A service's whole reply body in the text: bounded, its controls shown.
  FakeTurn huge(m);
  h.Send(ErrorMsg{.error = Error("LLM error: \x1b]52;c;aGk=\x07" + std::string(70000, 'x')),
                  .queue = huge.q->ID(),
                  .turn = true});
  const std::string text = m.conversationText();
  EXPECT_EQ(text.find("\x1b]52"), std::string::npos);
  EXPECT_LT(std::count(text.begin(), text.end(), 'x'), 2100);
  EXPECT_THAT(Flat(text), HasSubstr("xxxx…"));
}

TEST_F(UiTest, TheViewFollowsTheBottomThroughAHeightChange) {
  struct Case {
    int from, to;
  };
  for (const Case& c : std::vector<Case>{{40, 20}, {24, 10}, {20, 40}}) {
    Model m = Make();
    term::Headless h(m, 80, c.from);
    for (int i = 0; i < 40; ++i)
      m.conversation.Append({.Role = session::Role::kUser, .Content = "q"});
    FakeTurn t(m);
    h.Send(t.Ev("text", "start of the answer\n"));
    ASSERT_TRUE(m.viewport.AtBottom());
    h.Resize(80, c.to);  // a split pane, a smaller tab
    EXPECT_TRUE(m.viewport.AtBottom()) << c.from << "->" << c.to;
    h.Send(t.Ev("text", "the rest"));
    EXPECT_THAT(Plain(m.View()), HasSubstr("the rest▊")) << c.from << "->" << c.to;
    h.Send(t.Ev("done"));
    EXPECT_TRUE(m.viewport.AtBottom()) << c.from << "->" << c.to;
  }
  // A reader who scrolled up keeps their place through it.
  Model m = Make();
  term::Headless h(m, 80, 40);
  for (int i = 0; i < 80; ++i)
    m.conversation.Append({.Role = session::Role::kUser, .Content = "q"});
  m.updateViewport(true);
  m.viewport.ScrollUp(20);
  h.Resize(80, 20);
  EXPECT_FALSE(m.viewport.AtBottom());
}

// Text of exactly `n` characters in lines, as a pasted file would be.
std::string PastedLines(size_t n) {
  std::string s;
  for (int i = 1; s.size() < n; ++i) s += "line " + std::to_string(i) + ": pasted text\n";
  s.resize(n);
  s.back() = '.';
  return s;
}

// Nothing pasted is cut or lost: a paste over the input's limit is refused
// with its size and the limit, one that fits goes out whole, and one made
// in scroll mode lands in the input, which takes the focus.
TEST_F(UiTest, APasteIsTakenWholeOrRefusedWithAWord) {
  srv_.Enqueue(Stream({TextChunk("got it"), Finish()}));
  Model m = Make();
  term::Headless h(m, 100, 30);
  Type(h, "note: ");
  h.Send(term::PasteMsg{PastedLines(69000)});
  EXPECT_EQ(m.textarea.Value(), "note: ");
  EXPECT_THAT(m.getStatus(), HasSubstr("Paste not inserted: 69000 characters"));
  EXPECT_THAT(m.getStatus(), HasSubstr("50000"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("Paste not inserted"));
  h.Send(term::PasteMsg{"x", /*cut=*/true});
  EXPECT_EQ(m.textarea.Value(), "note: ");
  EXPECT_THAT(m.getStatus(), HasSubstr("too large"));

  m.textarea.Reset();
  h.Send(term::KeyMsg{.name = "tab"});
  ASSERT_FALSE(m.focusInput);
  const std::string text = PastedLines(49000);
  h.Send(term::PasteMsg{text});
  EXPECT_TRUE(m.focusInput) << "the paste gives the input the focus";
  EXPECT_TRUE(m.textarea.Focused());
  ASSERT_EQ(m.textarea.Value(), text);
  // Typing on at the limit is refused with a word too.
  h.Send(term::PasteMsg{PastedLines(1001)});
  EXPECT_THAT(m.getStatus(), HasSubstr("1001 characters, room for 1000 (limit 50000)"));
  h.Send(term::PasteMsg{PastedLines(1000)});
  EXPECT_EQ(m.textarea.Length(), 50000);
  Type(h, "z");
  EXPECT_EQ(m.getStatus(), "The input is full: it holds 50000 characters at most");
  for (int i = 0; i < 1000; ++i) h.Send(term::KeyMsg{.name = "backspace"});
  ASSERT_EQ(m.textarea.Value(), text);

  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(h.WaitFor([&] { return !m.isStreaming; }, 10s)) << m.getStatus();
  auto stored = store_->Get(m.sessionID);
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE((*stored)->Messages.empty());
  EXPECT_EQ((*stored)->Messages[0].Content, text) << "sent whole";

  // A dialog has no field for it: refused, with a word.
  h.Send(term::KeyMsg{.name = "ctrl+s"});
  h.Send(term::PasteMsg{"words"});
  EXPECT_THAT(m.getStatus(), HasSubstr("close the dialog"));
  EXPECT_EQ(m.textarea.Value(), "");
}

TEST_F(UiTest, TypingDuringATurnWaitsInTheInput) {
  Model m = Make();
  term::Headless h(m, 80, 24);
  FakeTurn t(m);
  Type(h, "next ");
  h.Send(term::PasteMsg{"pasted words"});
  EXPECT_EQ(m.textarea.Value(), "next pasted words");
  h.Send(term::KeyMsg{.name = "enter"});
  EXPECT_TRUE(m.isStreaming);
  EXPECT_TRUE(m.conversation.empty());  // nothing sent
  EXPECT_EQ(m.textarea.Value(), "next pasted words");
  EXPECT_THAT(m.getStatus(), HasSubstr("Enter sends once it ends"));

  // A new session now would take the answer into it, to vanish at its end.
  h.Send(term::KeyMsg{.name = "ctrl+n"});
  EXPECT_EQ(m.getStatus(), "Cannot start a new session while a turn is running");
  (void)m.handleSlashCommand("/new");
  h.Drain();
  EXPECT_TRUE(m.sessionID.empty());
  EXPECT_TRUE(store_->List().empty());

  // So would opening another session from the list.
  auto other = store_->Create("coder", "m", "p");
  ASSERT_TRUE(other.has_value());
  m.openSession((*other)->ID);
  EXPECT_EQ(m.getStatus(), "Cannot open another session while a turn is running");
  EXPECT_TRUE(m.sessionID.empty());
  h.Send(t.Ev("text", "still here"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("still here▊"));
}

TEST_F(UiTest, EachStepOfALiveTurnStartsItsOwnLineAndTheToolShows) {
  Model m = Make();
  term::Headless h(m, 80, 24);
  FakeTurn t(m);
  h.Send(t.Ev("text", "Let me check the file."));
  h.Send(StreamMsg{{.Type = "tool_start", .Content = "Running read...", .ToolName = "read"},
                   t.q->ID()});
  EXPECT_THAT(Plain(m.View()), HasSubstr("⚡ read"));
  h.Send(StreamMsg{{.Type = "tool_end", .ToolName = "read"}, t.q->ID()});
  EXPECT_THAT(Plain(m.View()), HasSubstr("Generating..."));
  h.Send(t.Ev("text", "The file says"));
  const auto rows = Lines(Plain(m.View()));
  const auto at = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
    return r.find("Let me check the file.") != std::string::npos;
  });
  ASSERT_NE(at, rows.end());
  ASSERT_NE(at + 1, rows.end());
  EXPECT_THAT(*at, Not(HasSubstr("The file")));
  EXPECT_THAT(*(at + 1), HasSubstr("The file says▊"));
}

TEST_F(UiTest, ShortWindowsKeepRowsOfConversation) {
  for (int rows = 6; rows <= 12; ++rows) {
    for (bool streaming : {false, true}) {
      Model m = Make();
      term::Headless h(m, 60, rows);
      m.conversation.Reload({{.Role = session::Role::kUser, .Content = "the question"},
                             {.Role = session::Role::kAssistant, .Content = "the last words"}});
      m.isStreaming = streaming;
      if (streaming) m.streamingText = "live words";
      m.updateViewport(true);
      const std::string frame = Plain(m.View());
      EXPECT_LE(Lines(frame).size(), static_cast<size_t>(rows)) << rows;
      EXPECT_THAT(frame, HasSubstr(streaming ? "live words▊" : "the last words")) << rows;
      EXPECT_THAT(frame, HasSubstr("Message Nimbo")) << rows;  // the input is still there
      EXPECT_THAT(frame, HasSubstr(" Nimbo ")) << rows;
    }
  }
}

TEST_F(UiTest, CompactionAndErrorEventsShowInTheStatus) {
  Model m = Make();
  term::Headless h(m, 120, 24);
  FakeTurn t(m);
  h.Send(t.Ev("compaction", "Context overflow detected, compacting..."));
  EXPECT_THAT(m.getStatus(), HasSubstr("Context overflow detected"));
  EXPECT_THAT(m.getStatus(), HasSubstr("/compact"));
  // Nothing compacts by itself: the status does not say it does.
  EXPECT_THAT(m.getStatus(), ::testing::Not(HasSubstr("compacting")));
  h.Send(t.Ev("error", "doom loop"));
  EXPECT_EQ(m.getStatus(), "Error: doom loop");
  EXPECT_TRUE(m.isStreaming);
}

TEST_F(UiTest, ResizeRewrapsTheConversation) {
  Model m = Make();
  term::Headless h(m, 120, 24);
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  m.conversation.Append({.Role = session::Role::kUser, .Content = words});
  m.updateViewport(true);
  const int wide = m.viewport.TotalLines();
  h.Resize(40, 24);
  EXPECT_GT(m.viewport.TotalLines(), wide);
  const auto lines = Lines(Plain(m.View()));
  for (size_t i = 1; i + 5 < lines.size(); ++i)
    EXPECT_LE(platform::AnsiWidth(lines[i]), 40) << lines[i];
}

TEST_F(UiTest, PromptStreamsInAndTheConversationReloads) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 300; ++i) chunks.push_back(TextChunk(std::to_string(i) + ","));
  chunks.push_back(Finish());
  srv_.Enqueue(Stream(chunks));
  Model m = Make();
  term::Headless h(m, 100, 30);
  Type(h, "count");
  h.Send(term::KeyMsg{.name = "enter"});
  EXPECT_EQ(m.textarea.Value(), "");
  ASSERT_TRUE(h.WaitFor([&] { return !m.isStreaming; }, 10s)) << m.getStatus();
  ASSERT_FALSE(m.sessionID.empty());
  ASSERT_EQ(m.conversation.size(), 2u);
  std::string want;
  for (int i = 0; i < 300; ++i) want += std::to_string(i) + ",";
  EXPECT_EQ(m.conversation.Messages()[1].Content, want);
  auto stored = store_->Get(m.sessionID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->Messages.size(), 2u);
  EXPECT_EQ((*stored)->Model, "duo-test");
}

// An answer whose Markdown holds character references of controls, in every
// place the renderer takes text from, is drawn with the controls visible:
// the conversation holds no escape but our SGR colours, as it streams in,
// after a resize and a theme switch, and when the stored session is opened
// again.
TEST_F(UiTest, ControlsInAnAnswerAreShownNeverSent) {
  style::SetProfile(style::Profile::kTrueColor);
  std::string answer = "# Note\n\nTrojan: if (admin\u202E } \u2066 {\n\n";
  for (std::string_view ref :
       {"&#27;", "&#x1b;", "&#X1B;", "&#155;", "&#x9b;", "&#13;", "&#8;", "&#7;", "&#127;"}) {
    const std::string p =
        platform::ReplaceAll("@]52;c;RU5U&#7;@]0;T&#7;@1;1H", "@", std::string(ref));
    answer += "## H " + p + "\n\nSee " + p + "\n\n- item " + p + "\n\n> quote " + p +
              "\n\n| a | b |\n|---|---|\n| " + p + " | y |\n\n[text " + p + "](https://x.test/" +
              p + ") ![i](" + p + ") `" + p + "` <b>" + p + "</b>\n\n";
  }
  srv_.Enqueue(Stream({TextChunk(answer.substr(0, answer.size() / 2)),
                       TextChunk(answer.substr(answer.size() / 2)), Finish()}));
  auto clean = [](Model& m, const std::string& when) {
    const std::string text = m.conversationText();
    EXPECT_TRUE(platform::IsSanitizedStyled(text)) << when;
    EXPECT_TRUE(platform::IsSanitizedStyled(m.View())) << when;
    EXPECT_THAT(text, HasSubstr("␛]52;c;RU5U␇")) << when;
    EXPECT_THAT(text, HasSubstr("␛[1;1H")) << when;
    EXPECT_THAT(text, HasSubstr("⟨RLO⟩")) << when;
  };
  {
    Model m = Make();
    term::Headless h(m, 120, 40);
    Type(h, "go");
    h.Send(term::KeyMsg{.name = "enter"});
    ASSERT_TRUE(h.WaitFor([&] { return !m.isStreaming; }, 10s)) << m.getStatus();
    ASSERT_EQ(m.conversation.size(), 2u);
    EXPECT_EQ(m.conversation.Messages()[1].Content, answer);  // stored as it came
    clean(m, "answered");
    h.Resize(61, 30);
    clean(m, "resized");
    m.switchTheme("dracula");
    m.updateViewport(true);
    clean(m, "theme");
  }
  Model again = Make();
  term::Headless h(again, 100, 30);
  again.openSessionList();
  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_EQ(again.conversation.size(), 2u);
  clean(again, "reopened");
  style::SetProfile(style::Profile::kNone);
}

TEST_F(UiTest, EscThenANewPromptNeverMixesTurns) {
  std::vector<std::string> slow;
  for (int i = 0; i < 200; ++i) slow.push_back(TextChunk("old "));
  slow.push_back(Finish());
  srv_.Enqueue(Stream(slow, 20ms));
  srv_.Enqueue(Stream({TextChunk("fresh answer"), Finish()}));
  Model m = Make();
  term::Headless h(m, 100, 30);
  Type(h, "first");
  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(h.WaitFor([&] { return m.streamingText.size() > 8; }, 10s));
  h.Send(term::KeyMsg{.name = "esc"});
  EXPECT_FALSE(m.isStreaming);
  EXPECT_EQ(m.getStatus(), "Cancelled");
  Type(h, "second");
  h.Send(term::KeyMsg{.name = "enter"});
  EXPECT_TRUE(m.isStreaming);
  EXPECT_EQ(m.getStatus(), "") << "the last turn's cancel is no news about this one";
  ASSERT_TRUE(h.WaitFor([&] { return !m.isStreaming; }, 20s)) << m.getStatus();
  EXPECT_THAT(m.streamingText, Not(HasSubstr("old")));
  auto s = store_->Get(m.sessionID);
  ASSERT_TRUE(s.has_value());
  const auto& msgs = (*s)->Messages;
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs.back().Content, "fresh answer");
  EXPECT_EQ(msgs[msgs.size() - 2].Content, "second");
  EXPECT_EQ(m.conversation.back().Content, "fresh answer");
}

// Esc keeps what the turn had shown: once the cancelled turn has wound
// down the conversation holds that text, stored as the step's reply marked
// as cut short, and the session is idle.
TEST_F(UiTest, EscKeepsTheTextShownSoFar) {
  std::vector<std::string> slow;
  for (int i = 0; i < 200; ++i) slow.push_back(TextChunk("w" + std::to_string(i) + " "));
  slow.push_back(Finish());
  srv_.Enqueue(Stream(slow, 20ms));
  Model m = Make();
  term::Headless h(m, 100, 30);
  Type(h, "first");
  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(h.WaitFor([&] { return m.streamingText.size() > 12; }, 10s));
  const std::string shown = m.streamingText;
  h.Send(term::KeyMsg{.name = "esc"});
  // Esc's own reload may already find the stored text while the turn still
  // winds down; the session is idle only once it has.
  ASSERT_TRUE(h.WaitFor(
      [&] {
        return m.conversation.size() == 2 &&
               (*store_->Get(m.sessionID))->Status == session::StatusType::kIdle;
      },
      10s))
      << (*store_->Get(m.sessionID))->Status.Text();
  EXPECT_THAT(m.conversation.Messages()[1].Content, ::testing::StartsWith(shown));
  EXPECT_EQ(m.conversation.Messages()[1].FinishReason, session::StopReason::kInterrupted);
  EXPECT_THAT(Flat(Plain(m.conversationText())),
              HasSubstr(std::string(platform::TrimSpace(shown)) + " ⊘ Cancelled"))
      << "the answer reads as cut short";
}

// A cancel reads as one wherever the turn stood: a tool call it cut short
// is cancelled, not a failed command; a prompt it left unanswered gets the
// mark too, which stays after it when the conversation is reloaded.
TEST_F(UiTest, ACancelReadsAsACancel) {
  srv_.Enqueue(Stream({ToolCallChunk("call_1", "bash", {{"command", "echo started; sleep 30"}}),
                       Finish("tool_calls")}));
  srv_.Enqueue({.hang = true});
  srv_.Enqueue(Stream({TextChunk("a third answer"), Finish()}));
  Model m = Make();
  term::Headless h(m, 100, 40);
  Type(h, "run it");
  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(h.WaitFor([&] { return m.currentTool == "bash"; }, 10s));
  h.Send(term::KeyMsg{.name = "esc"});
  auto idle = [&] {
    return h.WaitFor(
               [&] { return (*store_->Get(m.sessionID))->Status == session::StatusType::kIdle; },
               10s) &&
           (h.Drain(), true);
  };
  ASSERT_TRUE(idle());
  std::string shown = Flat(Plain(m.conversationText()));
  EXPECT_THAT(shown, HasSubstr("$ bash echo started; sleep 30 ⊘ cancelled")) << shown;
  EXPECT_THAT(shown, HasSubstr("⊘ cancelled Command cancelled:")) << shown;
  EXPECT_THAT(shown, Not(HasSubstr("Command failed"))) << shown;

  Type(h, "wait for me");
  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(srv_.WaitForRequests(2, 10s));
  h.Send(term::KeyMsg{.name = "esc"});
  ASSERT_TRUE(idle());
  shown = Flat(Plain(m.conversationText()));
  EXPECT_THAT(shown, HasSubstr("wait for me ⊘ Cancelled")) << shown;

  Type(h, "third");
  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(h.WaitFor([&] { return !m.isStreaming; }, 10s)) << m.getStatus();
  shown = Flat(Plain(m.conversationText()));
  EXPECT_THAT(shown, HasSubstr("wait for me ⊘ Cancelled third a third answer")) << shown;
}

TEST_F(UiTest, AChangedAgentOrModelReachesTheNextTurn) {
  srv_.Enqueue(Stream({TextChunk("one"), Finish()}));
  const std::string target = dir_.Join("planned.txt");
  srv_.Enqueue(
      Stream({ToolCallChunk("call_w", "write", {{"path", target}, {"content", "x"}}), Finish()}));
  // The key of the rebuilt engine comes from a copy of the settings.
  settings_->Update(
      [](config::Config& c) { c.provider_config["gitlab"].api_key = "glpat-settings"; });
  Model m = Make();
  term::Headless h(m, 100, 30);
  Type(h, "hi");
  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(h.WaitFor([&] { return !m.isStreaming; }, 10s)) << m.getStatus();
  const auto first = m.Engine;
  m.Agent = "planner";
  m.Model_ = "duo-other";
  Type(h, "again");
  h.Send(term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(h.WaitFor([&] { return m.Engine != first && !m.isStreaming; }, 10s)) << m.getStatus();
  EXPECT_EQ(m.Engine->agent, "planner");
  ASSERT_EQ(srv_.RequestCount(), 2u);
  auto body = platform::ParseJSON(srv_.Requests()[1].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["model"], "duo-other");
  EXPECT_EQ((*store_->Get(m.sessionID))->Model, "duo-other");
  // The planner's rules refuse the edit: the engine runs as the new agent.
  EXPECT_FALSE(std::filesystem::exists(target));
  const auto& msgs = (*store_->Get(m.sessionID))->Messages;
  bool refused = false;
  for (const auto& msg : msgs) {
    for (const auto& p : msg.Parts)
      refused |= p.Type == session::PartType::kToolResult && p.IsError;
  }
  EXPECT_TRUE(refused);
}

TEST_F(UiTest, QueuePutGivesUpOnceTheTurnIsCancelled) {
  EventQueue q(2);
  auto [token, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(q.Put(DoneMsg{}, token));
  ASSERT_TRUE(q.Put(DoneMsg{}, token));
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.Put(DoneMsg{}, token));  // was waiting for room
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  later.join();
  EXPECT_FALSE(q.Put(DoneMsg{}, token));  // already cancelled: at once
  EXPECT_EQ(q.Size(), 2u);
  q.Close();
  EXPECT_TRUE(q.Take().has_value());
  EXPECT_TRUE(q.Take().has_value());
  EXPECT_FALSE(q.Take().has_value());
}

// A receive that holds no thread gets the messages in order: at once when
// one waits, else from the put (on the putting thread) or the close.
TEST_F(UiTest, QueueHandsMessagesToAWaitingReceiveInOrder) {
  EventQueue q(256);
  const Context token = Context::Background();
  std::vector<std::string> got;
  std::thread::id on;
  auto take = [&] {
    q.TakeAsync([&](std::optional<term::Msg> m) {
      on = std::this_thread::get_id();
      got.push_back(!m ? "closed" : m->As<StreamMsg>()->Event.Content);
    });
  };
  auto event = [](std::string text) {
    return StreamMsg{{.Type = "text", .Content = std::move(text)}};
  };
  ASSERT_TRUE(q.Put(event("a"), token));
  ASSERT_TRUE(q.Put(event("b"), token));
  take();
  EXPECT_EQ(got, (std::vector<std::string>{"a"})) << "one that waits comes at once";
  EXPECT_EQ(on, std::this_thread::get_id());
  take();
  take();  // the queue is empty: the receive waits
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  std::thread putter([&] {
    ASSERT_TRUE(q.Put(event("c"), token));
    ASSERT_TRUE(q.Put(event("d"), token));
    EXPECT_EQ(on, std::this_thread::get_id()) << "handed over on the putting thread";
  });
  putter.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.Size(), 1u) << "a message with no receive waiting is kept";
  take();
  take();
  q.Close();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "closed"}));
}

}  // namespace
}  // namespace nimbo::tui
