// The dialogs, the palette, the session list and the slash commands, driven
// through Update with key messages as the terminal layer names them.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/ansi.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"
#include "internal/platform/term/headless.h"
#include "internal/platform/testing/test_server.h"
#include "internal/session/live.h"
#include "internal/tool/state.h"
#include "internal/tool/tool.h"
#include "internal/tui/components/markdown.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = platform::Json;

// Tests drive a Model through its Update with key messages and slash commands, then inspect the
// dialog variant it holds, the dialog list's highlight and filter, the box the dialog draws, and
// the store behind it. The fixture gives each test a temporary home directory, a session store
// under it and shared settings with a fixed theme. It also unsets every key variable, so a
// provider counts as connected only through SetKey. Make returns a Model that has already received
// an 80×30 window size, so its dialogs have a screen to fit. Keys, Type and the headless terminal
// then feed keys one at a time, and every assertion reads the model's public fields or the store
// after those keys have been applied.
std::string Plain(const std::string& s) { return platform::StripAnsi(s); }

// The call operators of all the given lambdas are visible in one type, so std::visit picks the
// std::monostate lambda for "no dialog" and the generic lambda for every dialog type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The open dialog's highlight and filter, and its drawing alone.
int64_t Selected(const Model& m) {
  // Returns -1 when no dialog is open, so a closed dialog can't be mistaken for a highlight on the
  // first row; every dialog type exposes list() for the generic lambda.
  return std::visit(Overloaded{[](std::monostate) -> int64_t { return -1; },
                               [](const auto& d) { return d.list().Selected(); }},
                    m.dialog);
}
// Returns an empty string when no dialog is open, the same as an open dialog with nothing typed.
std::string Filter(const Model& m) {
  return std::visit(Overloaded{[](std::monostate) { return std::string(); },
                               [](const auto& d) { return d.list().Filter(); }},
                    m.dialog);
}
// Draws only the dialog's own View, without the chat screen under it, so searches for "▸" or a
// row's text can't hit chat text; the model is passed because a dialog's View reads it.
std::string Box(const Model& m) {
  return std::visit(Overloaded{[](std::monostate) { return std::string(); },
                               [&](const auto& d) { return d.View(m); }},
                    m.dialog);
}

// Every variable a key lookup reads, unset, so only what a test sets counts.
constexpr const char* kKeyVars[] = {
    "ANTHROPIC_API_KEY",    "OPENAI_API_KEY",       "GITHUB_TOKEN",       "GOOGLE_API_KEY",
    "GEMINI_API_KEY",       "GROQ_API_KEY",         "OPENROUTER_API_KEY", "XAI_API_KEY",
    "DEEPSEEK_API_KEY",     "MISTRAL_API_KEY",      "DEEPINFRA_API_KEY",  "CEREBRAS_API_KEY",
    "TOGETHER_API_KEY",     "TOGETHERAI_API_KEY",   "COHERE_API_KEY",     "CO_API_KEY",
    "PERPLEXITY_API_KEY",   "AZURE_OPENAI_API_KEY", "AZURE_API_KEY",      "AWS_ACCESS_KEY_ID",
    "GOOGLE_CLOUD_PROJECT", "GITLAB_TOKEN",         "GITLAB_API_TOKEN",   "CLOUDFLARE_API_TOKEN",
    "REPLICATE_API_TOKEN",
};

// Members are built in declaration order: dir_ exists before home_ takes its path, and is
// destroyed after every ScopedEnv has restored its variable.
class DialogTest : public ::testing::Test {
 protected:
  // HOME points at the temporary directory, so anything looked up under the home directory sees
  // only this test's files; PATH is reduced to the system directories.
  DialogTest() : home_("HOME", dir_.path().c_str()), path_("PATH", "/usr/bin:/bin") {
    // A ScopedEnv given nullptr unsets the variable for the test's lifetime; env_ keeps each one
    // alive until the fixture is destroyed.
    for (const char* v : kKeyVars) env_.push_back(std::make_unique<testing::ScopedEnv>(v, nullptr));
    auto s = session::NewStore(dir_.Join("sessions"));
    EXPECT_TRUE(s.has_value());
    store_ = std::move(*s);
    config::Config cfg = config::EmptyConfig();
    // A registered theme name, so the model starts on it; the theme tests later check that the
    // settings still hold this value after "/theme".
    cfg.theme = "catppuccin-mocha";
    // Shared with every Model the test makes, so a test can change settings before Make and read
    // back what a dialog changed.
    settings_ = std::make_shared<engine::SharedConfig>(std::move(cfg));
  }

  // Each call builds a fresh Model over the same store and settings, so a test that loops over
  // cases starts every case from the same state.
  Model Make(std::string agent = "coder", std::string model = "deepseek-chat",
             std::string provider = "deepseek") {
    Model m =
        New(store_, nullptr, settings_, std::move(agent), std::move(model), std::move(provider));
    // Exports land in the temporary directory, where the export test looks for its files.
    m.SetExportDir(dir_.path());
    (void)m.Update(term::WindowSizeMsg{80, 30});
    return m;
  }
  // Sets one key variable for the rest of the test, on top of the unset done in the constructor;
  // the value is "k" unless given.
  void SetKey(const char* var, const char* value = "k") {
    env_.push_back(std::make_unique<testing::ScopedEnv>(var, value));
  }
  // Single-character names are sent as typed text, so "j", "q" and "d" arrive as characters, while
  // "enter", "down" and "esc" arrive as named keys.
  static void Keys(Model& m, std::initializer_list<std::string> keys) {
    for (const std::string& k : keys)
      (void)m.Update(term::KeyMsg{.name = k, .text = k.size() == 1});
  }
  // Each character is sent as typed text, capitals and spaces included, one Update per character.
  static void Type(Model& m, std::string_view text) {
    for (char c : text) (void)m.Update(term::KeyMsg{.name = std::string(1, c), .text = true});
  }
  // Matching returns the filtered rows; std::get throws std::bad_variant_access when the palette
  // isn't the open dialog.
  static std::vector<std::string> Titles(const Model& m) {
    std::vector<std::string> out;
    for (const Command& c : std::get<CommandPalette>(m.dialog).Matching()) out.push_back(c.Title);
    return out;
  }
  // Sessions take the title via UpdateTitle after Create; creation order matters because the
  // session list shows the most recently updated session first.
  session::SessionPtr NewSession(const std::string& title = "New Session") {
    auto s = store_->Create("coder", "m", "deepseek");
    EXPECT_TRUE(s.has_value());
    if (title != "New Session") {
      EXPECT_TRUE(store_->UpdateTitle((*s)->ID, title));
    }
    return *s;
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_;
  testing::ScopedEnv path_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::shared_ptr<session::Store> store_;
  std::shared_ptr<engine::SharedConfig> settings_;
};

// Checks that the palette filter matches titles, categories and slash text, and that the highlight
// stays inside the rows that match.
TEST_F(DialogTest, PaletteFiltersByTitleCategoryAndSlash) {
  Model m = Make();
  Keys(m, {"ctrl+shift+p"});
  ASSERT_EQ(m.view(), View::kCommandPalette);
  EXPECT_FALSE(m.focusInput);
  // All thirteen rows of allCommands are shown while nothing is typed.
  EXPECT_EQ(Titles(m).size(), 13u);

  // "ses" matches the four rows in the Session category, listed in table order rather than by how
  // well they match.
  Type(m, "ses");
  EXPECT_THAT(Titles(m),
              ElementsAre("New Session", "List Sessions", "Compact Session", "Export Session"));
  EXPECT_EQ(Selected(m), 0);
  // Four rows and five downs: the highlight stops at index 3 rather than wrapping.
  Keys(m, {"down", "down", "down", "down", "down"});  // stops at the last row
  EXPECT_EQ(Selected(m), 3);
  EXPECT_EQ(Filter(m), "ses");
  Keys(m, {"up", "up"});
  // Two ups from index 3 leave the highlight on index 1.
  EXPECT_EQ(Selected(m), 1);
  Keys(m, {"backspace", "backspace", "backspace"});
  EXPECT_EQ(Titles(m).size(), 13u);
  // After the filter changed, four downs land on index 4, not 1 + 4: the highlight restarted at 0
  // when the filter changed.
  Keys(m, {"down", "down", "down", "down"});
  // Backspace on an empty filter changes nothing, so the highlight doesn't restart.
  Keys(m, {"backspace"});  // nothing to remove: the highlight stays too
  EXPECT_EQ(Selected(m), 4);

  // "/th" matches only through the slash text "/theme".
  Type(m, "/th");
  EXPECT_THAT(Titles(m), ElementsAre("Change Theme"));
  EXPECT_EQ(Selected(m), 0);
  Keys(m, {"backspace", "backspace", "backspace"});
  // Letters are typed, j and k too; capitals as well (and match no row).
  Type(m, "jk");
  EXPECT_EQ(Filter(m), "jk");
  Keys(m, {"backspace", "backspace"});
  Type(m, "J");
  EXPECT_EQ(Filter(m), "J");
  EXPECT_TRUE(Titles(m).empty());
  // Enter with no matching row returns no outcome that closes the palette.
  Keys(m, {"enter"});  // nothing to run: the palette stays
  EXPECT_EQ(m.view(), View::kCommandPalette);
  Keys(m, {"esc"});
  EXPECT_EQ(m.view(), View::kChat);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.dialog));
  EXPECT_TRUE(m.focusInput);
  // Reopening builds a new palette from the table, so the old filter and highlight are gone.
  Keys(m, {"ctrl+shift+p"});  // opens afresh
  EXPECT_EQ(Filter(m), "");
  EXPECT_EQ(Titles(m).size(), 13u);
}

TEST_F(DialogTest, PaletteRowsRunTheirCommands) {
  Model m = Make("planner");
  // Opens the palette, narrows it to one row with the filter and runs that row; returns the
  // command Update gives back.
  auto run = [&](const std::string& filter) {
    Keys(m, {"ctrl+shift+p"});
    Type(m, filter);
    return m.Update(term::KeyMsg{.name = "enter"});
  };
  // Cycling moves one step forward through agentNames, so the next agent after "planner" is
  // "explorer".
  run("cycle");
  EXPECT_EQ(m.Agent, "explorer");
  EXPECT_EQ(m.getStatus(), "Agent: explorer");
  EXPECT_EQ(m.view(), View::kChat);
  EXPECT_TRUE(m.focusInput);

  run("help");
  EXPECT_EQ(m.view(), View::kHelp);
  Keys(m, {"q"});
  EXPECT_EQ(m.view(), View::kChat);

  // Without an open session these change only the view and the focus.
  for (const char* filter : {"compact", "export"}) {
    m.setStatus("before");
    run(filter);
    EXPECT_EQ(m.view(), View::kChat) << filter;
    EXPECT_EQ(m.getStatus(), "before") << filter;
  }
  run("todo");
  EXPECT_EQ(m.getStatus(), "No todos");

  run("select model");
  EXPECT_EQ(m.view(), View::kModels);
  EXPECT_EQ(m.previousView, View::kChat);
  Keys(m, {"esc"});
  run("settings");
  EXPECT_EQ(m.view(), View::kSettings);
  Keys(m, {"esc"});

  m.conversation.Append({.Role = session::Role::kUser, .Content = "hello"});
  run("clear");
  EXPECT_TRUE(m.conversation.empty());

  // A non-null command is returned for work done outside Update; the same is checked for quit on
  // the next line.
  EXPECT_TRUE(run("new session"));  // the session-creation command
  EXPECT_TRUE(run("quit"));
}

// Which view is open is the dialog the model holds, nothing else: every
// dialog opens into the one variant and its way out empties it (or puts
// back the settings it came from).
TEST_F(DialogTest, EveryDialogOpensAndClosesThroughTheOneVariant) {
  // A case lists the keys that open a view, the key that closes it and the view expected after
  // closing.
  struct Case {
    std::vector<std::string> open;  // keys; a "/..." entry is a slash command
    View view;
    std::string close;
    View after;
  };
  // The settings rows run Provider, Model, Agent, so zero, one and two downs pick the sub-dialog;
  // enter in the agent dialog chooses an agent, which also returns to the settings.
  const std::vector<Case> cases = {
      {{"ctrl+p"}, View::kProviders, "esc", View::kChat},
      {{"ctrl+k"}, View::kModels, "esc", View::kChat},
      {{"/agent"}, View::kAgents, "esc", View::kChat},
      {{"ctrl+s"}, View::kSettings, "esc", View::kChat},
      {{"ctrl+shift+p"}, View::kCommandPalette, "esc", View::kChat},
      {{"ctrl+l"}, View::kSessions, "esc", View::kChat},
      {{"/help"}, View::kHelp, "q", View::kChat},
      {{"ctrl+s", "enter"}, View::kProviders, "esc", View::kSettings},
      {{"ctrl+s", "down", "enter"}, View::kModels, "esc", View::kSettings},
      {{"ctrl+s", "down", "down", "enter"}, View::kAgents, "enter", View::kSettings},
      {{"ctrl+shift+p", "h", "e", "l", "p", "enter"}, View::kHelp, "esc", View::kChat},
  };
  // A fresh model for each case, so no dialog or previousView carries over from the case before.
  for (const Case& c : cases) {
    Model m = Make();
    std::string path;
    for (const std::string& k : c.open) {
      path += k + " ";
      // Slash commands go straight to handleSlashCommand instead of being typed into the input.
      if (k.starts_with("/")) {
        (void)m.handleSlashCommand(k);
      } else {
        Keys(m, {k});
      }
    }
    EXPECT_EQ(m.view(), c.view) << path;
    // viewName must name the same view that the model reports, since the view is derived from the
    // variant.
    EXPECT_EQ(viewName(m.dialog), c.view) << path;
    EXPECT_FALSE(std::holds_alternative<std::monostate>(m.dialog)) << path;
    // The chat screen's "[INPUT]" text must be missing while any dialog or full screen is drawn.
    EXPECT_THAT(Plain(m.View()), Not(HasSubstr("[INPUT]")))
        << path;  // drawn over or instead of the chat
    Keys(m, {c.close});
    EXPECT_EQ(m.view(), c.after) << path << c.close;
    // Going back to the settings puts a new SettingsDialog in the variant; only a return to the
    // chat empties it.
    EXPECT_EQ(std::holds_alternative<std::monostate>(m.dialog), c.after == View::kChat) << path;
    if (c.after == View::kChat) {
      EXPECT_TRUE(m.focusInput) << path;
      EXPECT_THAT(Plain(m.View()), HasSubstr("[INPUT]")) << path;
    }
  }
}

// A dialog's key says what should happen; the model is left as it was
// until it applies the outcome.
TEST_F(DialogTest, ADialogsKeyReturnsWhatShouldHappen) {
  // Checks that a dialog's Update only reports what it wants and leaves the model unchanged until
  // apply runs.
  Model m = Make();
  // A dialog made outside the model: its Update reads m, but m.dialog stays empty.
  ProviderDialog providers(providerTable());
  // Follow builds the dialog's lines and sizes its window, so it has to run before the first key.
  providers.Follow(m);
  (void)providers.Update(m, term::KeyMsg{.name = "down"});
  // One down then enter chooses the second provider row in table order.
  const Outcome chosen = providers.Update(m, term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(std::holds_alternative<outcome::Provider>(chosen));
  EXPECT_EQ(std::get<outcome::Provider>(chosen).row.Name, "openai");
  // The model's provider is unchanged, because choosing only produced an outcome.
  EXPECT_EQ(m.Provider, "deepseek");
  EXPECT_TRUE(
      std::holds_alternative<outcome::Close>(providers.Update(m, term::KeyMsg{.name = "esc"})));
  EXPECT_TRUE(
      std::holds_alternative<outcome::Stay>(providers.Update(m, term::KeyMsg{.name = "up"})));

  // A default-constructed settings dialog highlights its first row, Provider, so enter asks to
  // open the provider dialog.
  SettingsDialog settings;
  settings.Follow(m);
  const Outcome open = settings.Update(m, term::KeyMsg{.name = "enter"});
  ASSERT_TRUE(std::holds_alternative<outcome::Open>(open));
  EXPECT_EQ(std::get<outcome::Open>(open).view, View::kProviders);
  // Esc in the settings goes back to the chat rather than closing to a previous view.
  EXPECT_TRUE(
      std::holds_alternative<outcome::BackToChat>(settings.Update(m, term::KeyMsg{.name = "esc"})));

  (void)m.apply(chosen);
  EXPECT_EQ(m.Provider, "openai");
  // No key is set for the chosen provider, so it is reported as not connected.
  EXPECT_EQ(m.getStatus(), "Provider: OpenAI (not connected)");
}

TEST_F(DialogTest, TodoStatusListsItemsInOrder) {
  Model m = Make();
  m.sessionID = (*store_->Create("coder", "m", "deepseek"))->ID;
  // The list lives with the session in the store, as a turn's call keeps it.
  std::shared_ptr<session::LiveState> live = store_->Live(m.sessionID);
  ASSERT_TRUE(live);
  tool::ToolContext ctx{.SessionID = m.sessionID, .State = live->tools.Get()};
  Json items = Json::array({{{"id", "1"}, {"title", "Plan"}, {"status", "completed"}},
                            {{"id", "2"}, {"title", "Build"}, {"status", "in-progress"}}});
  auto r =
      tool::GetRegistry().Execute(Context::Background(), ctx, "todo_write", Json{{"todos", items}});
  ASSERT_TRUE(r.has_value());
  (void)m.handleSlashCommand("/todo");
  EXPECT_EQ(m.getStatus(), "[completed] Plan | [in-progress] Build");
}

// Checks that up on the first row and down past the last row leave the highlight where it is, in
// every dialog with a list.
TEST_F(DialogTest, HighlightStopsAtBothEnds) {
  // Two sessions give the session list two rows for the check at the end.
  NewSession();
  NewSession();
  struct Case {
    const char* open;
    int64_t rows;
  };
  // Row counts: twenty providers, eight settings rows and thirteen palette commands.
  for (const Case& c : std::vector<Case>{{"ctrl+p", 20}, {"ctrl+s", 8}, {"ctrl+shift+p", 13}}) {
    Model m = Make();
    Keys(m, {c.open});
    Keys(m, {"up"});
    EXPECT_EQ(Selected(m), 0) << c.open;
    // Three downs more than there are rows, to show the highlight stops at the last row.
    for (int i = 0; i < c.rows + 3; ++i) Keys(m, {"down"});
    EXPECT_EQ(Selected(m), c.rows - 1) << c.open;
  }
  Model m = Make("explorer");
  (void)m.handleSlashCommand("/agent");
  // The agent dialog opens on the current agent, and "explorer" is at index 2 of agentNames.
  EXPECT_EQ(Selected(m), 2);  // the current agent
  // From index 2 the first j reaches the last agent, index 3, and the other two change nothing.
  Keys(m, {"j", "j", "j"});     // no filter here: j and k move
  EXPECT_EQ(Selected(m), 3);
  Keys(m, {"esc", "ctrl+l"});
  ASSERT_EQ(m.view(), View::kSessions);
  // k on the first row stays; three j's stop on the second and last session.
  Keys(m, {"k", "j", "j", "j"});
  EXPECT_EQ(Selected(m), 1);
}

// Checks that a sub-dialog opened from the settings comes back to the settings, on the position
// the sub-dialog had.
TEST_F(DialogTest, SettingsSubDialogsReturnToTheSettings) {
  Model m = Make();
  Keys(m, {"ctrl+s", "down", "down", "enter"});  // the Agent row
  ASSERT_EQ(m.view(), View::kAgents);
  // The agent dialog opens on "coder", the agent Make sets by default.
  EXPECT_EQ(Selected(m), 0);  // "coder"
  Keys(m, {"down", "down", "enter"});
  EXPECT_EQ(m.view(), View::kSettings);
  EXPECT_EQ(m.Agent, "explorer");
  // closeDialog reopens the settings on the agent dialog's position, index 2, which is also where
  // the Agent row is.
  EXPECT_EQ(Selected(m), 2);
  const std::vector<std::string> lines = platform::Split(Plain(Box(m)), "\n");
  auto agentRow = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return platform::Contains(l, "Agent"); });
  ASSERT_NE(agentRow, lines.end());
  EXPECT_THAT(*agentRow, HasSubstr("▸"));
  EXPECT_THAT(*agentRow, HasSubstr("explorer"));
  Keys(m, {"esc"});
  EXPECT_EQ(m.view(), View::kChat);

  // Index 15 of the provider list means no settings row at all.
  Keys(m, {"ctrl+s", "enter"});
  ASSERT_EQ(m.view(), View::kProviders);
  for (int i = 0; i < 15; ++i) Keys(m, {"down"});
  Keys(m, {"enter"});
  EXPECT_EQ(m.view(), View::kSettings);
  // Index 15 of the provider table after fifteen downs.
  EXPECT_EQ(m.Provider, "bedrock");
  EXPECT_THAT(Plain(Box(m)), Not(HasSubstr("▸")));
  // Enter with no highlighted row gives no sub-dialog; the settings stay open.
  Keys(m, {"enter"});
  EXPECT_EQ(m.view(), View::kSettings);
  // Each up lowers the position by one: 15 − 8 = 7, the last settings row.
  for (int i = 0; i < 8; ++i) Keys(m, {"up"});
  EXPECT_EQ(Selected(m), 7);
}

// Checks that the Theme and Streaming rows change only the settings record, and that a row with no
// action does nothing.
TEST_F(DialogTest, SettingsTogglesChangeOnlyTheRecordInMemory) {
  Model m = Make();
  // The registered theme in use, which the toggles must leave as it is.
  const std::string before = m.themeRegistry->CurrentName();
  // Three downs reach the Theme row at index 3.
  Keys(m, {"ctrl+s", "down", "down", "down"});  // Theme
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    Keys(m, {"enter"});
    seen.push_back(settings_->Read([](const config::Config& c) { return c.theme; }));
  }
  // The settings start on a theme that isn't "dark", so the first toggle sets "dark" and later
  // toggles alternate.
  EXPECT_THAT(seen, ElementsAre("dark", "light", "dark"));
  EXPECT_EQ(m.getStatus(), "Theme: dark");
  EXPECT_EQ(m.themeRegistry->CurrentName(), before);
  Keys(m, {"down", "enter"});  // Streaming
  // The toggle flips the streaming flag from its value in the empty config.
  EXPECT_TRUE(settings_->Read([](const config::Config& c) { return c.streaming; }));
  EXPECT_EQ(m.getStatus(), "Streaming: true");
  // Max Tokens has an empty action, so enter keeps the dialog open and leaves the last status.
  Keys(m, {"down", "enter"});  // Max Tokens: no action
  EXPECT_EQ(m.view(), View::kSettings);
  EXPECT_EQ(m.getStatus(), "Streaming: true");
}

// Checks that a provider row counts as connected only when its provider can be built from the
// test's keys.
TEST_F(DialogTest, ProviderRowsAreConnectedOnlyWhenTheProviderCanBeBuilt) {
  SetKey("DEEPSEEK_API_KEY");
  // This key is set, but its provider also needs a device login that the test never creates, so
  // its row stays unconnected.
  SetKey("GITHUB_TOKEN");  // a key, but no Copilot device login
  Model m = Make();
  Keys(m, {"ctrl+p"});
  const std::vector<ProviderInfo>& rows = std::get<ProviderDialog>(m.dialog).Rows();
  ASSERT_EQ(rows.size(), 20u);
  std::vector<std::string> connected;
  for (const ProviderInfo& p : rows) {
    if (p.Connected) connected.push_back(p.Name);
  }
  EXPECT_THAT(connected, ElementsAre("deepseek"));
  const std::string box = Plain(Box(m));
  // The "Connected" heading, then the connected row, then the heading of the rows still available,
  // in that order down the box.
  EXPECT_LT(box.find("Connected"), box.find("DeepSeek"));
  EXPECT_LT(box.find("DeepSeek"), box.find("Available (run `nimbo login`)"));

  // j moves the highlight here because the provider dialog has no filter; seventeen steps from
  // index 0 reach index 17 in table order.
  for (int i = 0; i < 17; ++i) Keys(m, {"j"});  // "gitlab", in table order
  Keys(m, {"enter"});
  EXPECT_EQ(m.Provider, "gitlab");
  // Choosing a provider without a model setting gives it that provider's default model.
  EXPECT_EQ(m.Model_, config::Config().GetDefaultModel("gitlab"));
  EXPECT_EQ(m.getStatus(), "Provider: GitLab Duo (not connected)");
  EXPECT_EQ(m.view(), View::kChat);
  EXPECT_TRUE(m.focusInput);
}

// Checks that a provider chosen with a model in the settings takes that model, even for a provider
// name the table doesn't know.
TEST_F(DialogTest, ChoosingAProviderTakesTheModelSetting) {
  struct Case {
    std::string setting, provider, model;
  };
  for (const Case& c : std::vector<Case>{{"", "openai", config::Config().GetDefaultModel("openai")},
                                         {"my-model", "openai", "my-model"},
                                         {"my-model", "mystery", "my-model"}}) {
    // The model setting is changed before Make, so each model starts from it.
    settings_->Update([&](config::Config& cfg) { cfg.model = c.setting; });
    Model m = Make();
    (void)m.handleSlashCommand("/provider " + c.provider + " ignored");
    EXPECT_EQ(m.Provider, c.provider);
    EXPECT_EQ(m.Model_, c.model) << c.setting;
    EXPECT_EQ(m.getStatus(), "Provider: " + c.provider);
  }
  ASSERT_NE(config::Config().GetDefaultModel("openai"), "claude-sonnet-4-20250514");
}

// Checks how the model dialog sorts and filters its rows, and which provider and model a chosen
// row sets.
TEST_F(DialogTest, ModelListIsBuiltSortedAndFiltered) {
  SetKey("DEEPSEEK_API_KEY");
  SetKey("CEREBRAS_API_KEY");
  Model m = Make("coder", "deepseek-chat", "deepseek");
  Keys(m, {"ctrl+k"});
  ASSERT_EQ(m.view(), View::kModels);
  const std::vector<ModelItem> list = std::get<ModelDialog>(m.dialog).Rows();
  ASSERT_GE(list.size(), 3u);
  // The provider in use first, then by provider name and identifier.
  EXPECT_EQ(list[0].ID, "deepseek-chat");
  EXPECT_TRUE(list[0].Selected);
  EXPECT_EQ(list[1].ID, "deepseek-reasoner");
  EXPECT_FALSE(list[1].Selected);
  // The other provider's rows follow, in strictly increasing identifier order.
  for (size_t i = 2; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Provider, "cerebras");
    if (i > 2) {
      EXPECT_LT(list[i - 1].ID, list[i].ID);
    }
  }

  // The uppercase filter still matches exactly one row, the one the asserts after it choose.
  Type(m, "REASON");
  EXPECT_EQ(Filter(m), "REASON");
  ASSERT_EQ(std::get<ModelDialog>(m.dialog).Matching().size(), 1u);
  // With a single matching row, down leaves the highlight on it.
  Keys(m, {"down"});  // one row: the highlight stays
  Keys(m, {"enter"});
  EXPECT_EQ(m.Model_, "deepseek-reasoner");
  EXPECT_EQ(m.Provider, "deepseek");
  EXPECT_THAT(m.getStatus(), ::testing::StartsWith("Model: "));
  EXPECT_THAT(m.getStatus(), HasSubstr("(deepseek)"));

  Keys(m, {"ctrl+k"});
  EXPECT_EQ(Filter(m), "");  // opens afresh
  // Typing the other provider's name matches its rows; enter takes the first one and switches the
  // provider as well.
  Type(m, "cerebras");
  const auto rows = std::get<ModelDialog>(m.dialog).Matching();
  ASSERT_FALSE(rows.empty());
  Keys(m, {"enter"});
  EXPECT_EQ(m.Provider, "cerebras");
  EXPECT_EQ(m.Model_, rows[0].ID);

  Keys(m, {"ctrl+k"});
  // No row matches, so enter leaves the model dialog open.
  Type(m, "no such model");
  Keys(m, {"enter"});
  EXPECT_EQ(m.view(), View::kModels);
}

// Checks that each model row shows its own context window, or the provider's default model's
// window when it has none of its own.
TEST_F(DialogTest, ModelRowsShowEachModelsOwnContext) {
  SetKey("GEMINI_API_KEY");
  Model m = Make("coder", "gemini-2.5-flash", "google");
  Keys(m, {"ctrl+k"});
  std::map<std::string, int> context;
  for (const ModelItem& r : std::get<ModelDialog>(m.dialog).Rows()) {
    if (r.Provider == "google") context[r.ID] = r.Context;
  }
  EXPECT_EQ(context["gemini-2.5-flash"], 1048576);
  EXPECT_EQ(context["gemini-1.5-pro"], 2097152);
  // No window of its own in the table: the default model's.
  EXPECT_EQ(context["gemini-2.5-flash-image"], 1048576);
}

// Checks that Ctrl+J cycles forward, wraps from the last name to the first, and starts from the
// first for names it doesn't know.
TEST_F(DialogTest, AgentCyclingWrapsAndStartsFromTheFirstForUnknownNames) {
  struct Case {
    std::string from, to;
  };
  // cycleAgent computes ((step + index + count) % count + count) % count; for the last agent that
  // is (1 + 3 + 4) % 4 = 0, the first. An unknown name, including one with a different capital or
  // an empty one, has index 0, so it moves to index 1.
  for (const Case& c : std::vector<Case>{{"coder", "planner"},
                                         {"researcher", "coder"},
                                         {"Planner", "planner"},
                                         {"", "planner"}}) {
    Model m = Make(c.from);
    Keys(m, {"ctrl+j"});
    EXPECT_EQ(m.Agent, c.to) << c.from;
    EXPECT_EQ(m.getStatus(), "Agent: " + c.to);
  }
}

// Checks that the session list opens sessions, deletes them (except one whose turn is running),
// and handles a list left empty.
TEST_F(DialogTest, SessionListOpensAndDeletes) {
  // Created in order, so the last one is the most recently updated and shows first.
  auto a = NewSession("alpha"), b = NewSession("beta"), c = NewSession("gamma");
  Model m = Make();
  Keys(m, {"ctrl+l"});
  auto sessions = [&] { return std::get<SessionList>(m.dialog).Sessions(); };
  ASSERT_EQ(sessions().size(), 3u);
  EXPECT_EQ(sessions()[0]->Title, "gamma");  // most recently updated first
  EXPECT_TRUE(m.focusInput);

  // Two j's reach the oldest session; after deleting it the highlight is clamped to the new last
  // row, 1.
  Keys(m, {"j", "j", "d"});  // the last row
  ASSERT_EQ(sessions().size(), 2u);
  EXPECT_EQ(Selected(m), 1);
  EXPECT_FALSE(store_->Get(a->ID).has_value());

  // The open session: deleted, and the chat no longer points at it.
  ASSERT_TRUE(store_->AddMessage(b->ID, {.Role = session::Role::kUser, .Content = "hi"}));
  Keys(m, {"enter"});
  EXPECT_EQ(m.view(), View::kChat);
  EXPECT_EQ(m.sessionID, b->ID);
  ASSERT_EQ(m.conversation.size(), 1u);

  Keys(m, {"ctrl+l"});
  // Adding the message made this session the most recently updated, so it is now first and
  // highlighted.
  ASSERT_EQ(sessions()[0]->ID, b->ID);
  // Deleting the session whose turn is still running is refused; the list and status show that.
  m.isStreaming = true;  // its turn is running: refused
  Keys(m, {"d"});
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_THAT(m.getStatus(), HasSubstr("turn is running"));
  m.isStreaming = false;
  Keys(m, {"d"});
  // Deleting the open session calls forgetSession, which clears the id and the conversation so the
  // next prompt starts a new session.
  EXPECT_EQ(m.sessionID, "");
  EXPECT_TRUE(m.conversation.empty());
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(Selected(m), 0);

  // The last session goes; the empty list keeps its highlight at 0.
  Keys(m, {"d"});  // the only one
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(Selected(m), 0);
  // With no rows, d and enter have nothing to act on, so the list stays open with its empty-list
  // text and footer.
  Keys(m, {"d", "enter"});  // nothing to delete or open
  EXPECT_EQ(m.view(), View::kSessions);
  EXPECT_THAT(Plain(Box(m)), HasSubstr("No sessions yet. Press Ctrl+N to create one.\n\n"
                                       "Enter: select | D: delete | Esc: back"));
  Keys(m, {"esc"});
  EXPECT_EQ(m.view(), View::kChat);
  (void)c;
}

// Checks how slash commands split into words: the command name, which of its words are used, and
// which lines are unknown.
TEST_F(DialogTest, SlashCommandsParseTheirWords) {
  struct Case {
    std::string line;
    // An empty status means the command wrote none, since each case clears the status first.
    std::string status;  // "" : unchanged
    std::string model = "deepseek-chat", agent = "coder";
    View view = View::kChat;
  };
  // "/model" joins its words with single spaces, and a Unicode space splits words too; "/agent"
  // uses only its first word and keeps its case. Command names are matched exactly, so "/Help" and
  // "/" alone are unknown; "/theme dark" fails because no registered theme has that name.
  const std::vector<Case> cases = {
      {"/model a \t  b", "Model: a b", "a b"},
      {"/model\u3000x", "Model: x", "x"},  // a Unicode space separates too
      {"/agent planner extra", "Agent: planner", "deepseek-chat", "planner"},
      {"/agent Planner", "Agent: Planner", "deepseek-chat", "Planner"},
      {"/Help", "Unknown command: /Help"},
      {"/ help", "Unknown command: /"},
      {"/nope x", "Unknown command: /nope"},
      {"/session", ""},
      {"/session other", ""},
      {"/help now", "", "deepseek-chat", "coder", View::kHelp},
      {"/model", "", "deepseek-chat", "coder", View::kModels},
      {"/provider", "", "deepseek-chat", "coder", View::kProviders},
      {"/agent", "", "deepseek-chat", "coder", View::kAgents},
      {"/session list", "", "deepseek-chat", "coder", View::kSessions},
      {"/compact", ""},
      {"/export", ""},
      {"/todo", "No todos"},
      {"/theme nord", "Theme changed to: nord"},
      {"/theme dark", "Theme not found: dark"},
  };
  for (const Case& c : cases) {
    Model m = Make();
    m.setStatus("");
    (void)m.handleSlashCommand(c.line);
    EXPECT_EQ(m.getStatus(), c.status) << c.line;
    EXPECT_EQ(m.Model_, c.model) << c.line;
    EXPECT_EQ(m.Agent, c.agent) << c.line;
    EXPECT_EQ(m.view(), c.view) << c.line;
  }
  // These lines return a command for the work done outside Update, such as a new session or
  // quitting.
  for (const char* line : {"/new", "/session new", "/quit", "/exit"}) {
    Model m = Make();
    EXPECT_TRUE(m.handleSlashCommand(line)) << line;
  }
}

// Checks that a theme switch replaces the renderer and highlighter at the current width, keeps the
// settings' theme, and is what the settings dialog shows.
TEST_F(DialogTest, ThemeSwitchRebuildsTheRenderingParts) {
  Model m = Make();
  (void)m.Update(term::WindowSizeMsg{90, 30});
  const auto oldRenderer = m.markdownRenderer;
  const auto oldHighlighter = m.syntaxHighlighter;
  (void)m.handleSlashCommand("/theme nord");
  EXPECT_EQ(m.currentTheme->Name, "nord");
  EXPECT_EQ(m.themeRegistry->CurrentName(), "nord");
  // New objects rather than changed ones, found by comparing pointers.
  EXPECT_NE(m.markdownRenderer, oldRenderer);
  EXPECT_NE(m.syntaxHighlighter, oldHighlighter);
  EXPECT_EQ(m.markdownRenderer->Width(), markdownWidth(90));  // what a block gives its text
  // /theme changes only the theme in use; the settings record keeps its start-up value.
  EXPECT_EQ(settings_->Read([](const config::Config& c) { return c.theme; }), "catppuccin-mocha");

  const auto kept = m.markdownRenderer;
  (void)m.handleSlashCommand("/theme dark");
  EXPECT_EQ(m.currentTheme->Name, "nord");
  EXPECT_EQ(m.markdownRenderer, kept);

  // The settings show the theme in use, which the settings' own "theme"
  // does not name.
  Keys(m, {"ctrl+s"});
  const std::vector<std::string> rows = platform::Split(Plain(Box(m)), "\n");
  auto theme = std::find_if(rows.begin(), rows.end(),
                            [](const std::string& l) { return platform::Contains(l, " Theme "); });
  ASSERT_NE(theme, rows.end());
  // The Theme row shows the theme in use, followed by the arrow that opens its choices.
  EXPECT_THAT(*theme, HasSubstr(" nord →"));
  Keys(m, {"esc"});

  // The status line is cut at the width; the conversation lists them all.
  (void)m.Update(term::WindowSizeMsg{120, 30});
  (void)m.handleSlashCommand("/theme");
  EXPECT_THAT(m.getStatus(), ::testing::StartsWith("Available themes: "));
  EXPECT_THAT(m.getStatus(), HasSubstr("catppuccin-mocha, "));
  const std::string shown = Plain(m.conversationText());
  for (const std::string& name : m.themeRegistry->List()) EXPECT_THAT(shown, HasSubstr(name));
  // The theme list is shown in the conversation only; with no open session the store has nothing
  // under that id.
  EXPECT_FALSE(store_->Get(m.sessionID).has_value());  // nothing stored
}

// Checks that after a resize the conversation's Markdown is still drawn with the theme's colours,
// whether the theme came from the settings or from /theme.
TEST_F(DialogTest, TheThemesMarkdownColoursSurviveAResize) {
  const style::Profile profile = style::CurrentProfile();
  // True colour, so the renderer writes colour escapes; the old profile is put back at the end.
  style::SetProfile(style::Profile::kTrueColor);
  const std::string text = "# Heading\n\nSome text.";
  // The heading's colour in the theme's Markdown style: the last escape
  // sequence before the heading's text.
  const std::string want = components::NewMarkdownRenderer(96, "dracula")->Render(text).text;
  const size_t at = want.find("Heading");
  ASSERT_NE(at, std::string::npos);
  // The colour is the last CSI sequence ("\x1b[" ... "m") before the heading's text.
  const size_t esc = want.rfind("\x1b[", at);
  ASSERT_NE(esc, std::string::npos);
  const std::string colour = want.substr(esc, want.find('m', esc) + 1 - esc);
  // "38;" opens an ANSI foreground colour, so the sequence found is a colour and not, for
  // instance, bold.
  ASSERT_THAT(colour, HasSubstr("38;"));
  for (const char* how : {"settings", "/theme"}) {
    settings_->Update(
        [&](config::Config& c) { c.theme = how == std::string("settings") ? "dracula" : ""; });
    Model m = Make();
    if (how == std::string("/theme")) (void)m.handleSlashCommand("/theme dracula");
    m.conversation.Append({.Role = session::Role::kAssistant, .Content = text});
    (void)m.Update(term::WindowSizeMsg{100, 30});
    EXPECT_EQ(m.markdownRenderer->Style(), "dracula") << how;
    EXPECT_THAT(m.conversationText(), HasSubstr(colour)) << how;
  }
  style::SetProfile(profile);
}

// Checks that letters typed into the model dialog filter its rows, with the order and choice of
// matching rows.
TEST_F(DialogTest, TypedLettersFindModelsWhoseNamesHoldJOrK) {
  SetKey("ANTHROPIC_API_KEY");
  SetKey("XAI_API_KEY");
  Model m = Make("coder", "claude-sonnet-4-5", "anthropic");
  Keys(m, {"ctrl+k"});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const ModelItem& r : std::get<ModelDialog>(m.dialog).Matching()) out.push_back(r.ID);
    return out;
  };
  Type(m, "haiku");
  EXPECT_EQ(Filter(m), "haiku");
  // Matching rows are listed in identifier order within the current provider.
  EXPECT_THAT(ids(), ElementsAre("claude-3-5-haiku-20241022", "claude-3-5-haiku-latest",
                                 "claude-3-haiku-20240307", "claude-haiku-4-5",
                                 "claude-haiku-4-5-20251001"));
  EXPECT_THAT(Plain(Box(m)), HasSubstr("🔍 haiku"));
  // Two downs from the first match choose the third.
  Keys(m, {"down", "down", "enter"});
  EXPECT_EQ(m.Model_, "claude-3-haiku-20240307");

  Keys(m, {"ctrl+k"});
  // "k" is typed into the filter here rather than moving the highlight.
  Type(m, "grok-4-1");
  EXPECT_THAT(ids(), ElementsAre("grok-4-1-fast", "grok-4-1-fast-non-reasoning"));
}

// Each dialog and full screen at the usual size, two small ones and tiny
// ones: the highlight reaches every row it may rest on and is drawn
// whenever a row fits inside the frame; the title, filter line and footer
// are in view as far as the screen allows, the footer given up first and
// the title last; no box is wider than the screen or taller than the rows
// below the chat header, and a box keeps its bottom border.
TEST_F(DialogTest, EveryRowIsReachableWithItsHighlightDrawnAtEverySize) {
  // Two keys give the model dialog rows from two providers; fourteen sessions make the session
  // list taller than most of the sizes below.
  SetKey("ANTHROPIC_API_KEY");
  SetKey("DEEPSEEK_API_KEY");
  for (int i = 0; i < 14; ++i) NewSession("session " + std::to_string(i));
  // A screen is opened by a key or slash command, names the texts that must stay in view, and
  // lists its rows in highlight order.
  struct Screen {
    std::string open;                   // key, or slash command
    std::vector<std::string> always;    // title, filter line, footer: on screen
                                      // whatever is highlighted, room allowing
    std::function<std::vector<std::string>(const Model&)> rows;  // names, in highlight order
  };
  const std::vector<Screen> screens = {
      {"ctrl+shift+p",
       {"Command", "> Type", "Enter:"},
       [](const Model& m) {
         std::vector<std::string> out;
         for (const Command& c : std::get<CommandPalette>(m.dialog).Matching())
           out.push_back(c.Title);
         return out;
       }},
      {"ctrl+p",
       {"Select", "Enter:"},
       [](const Model& m) {
         std::vector<std::string> out;
         for (const ProviderInfo& p : std::get<ProviderDialog>(m.dialog).Rows())
           out.push_back(p.DisplayName);
         return out;
       }},
      {"ctrl+k",
       {"Select", "Type", "Enter:"},
       [](const Model& m) {
         std::vector<std::string> out;
         for (const ModelItem& r : std::get<ModelDialog>(m.dialog).Matching()) out.push_back(r.ID);
         // The model dialog draws at most kShown rows, so only those can be reached.
         out.resize(std::min<size_t>(out.size(), ModelDialog::kShown));  // the drawn ones
         return out;
       }},
      {"/agent", {"Select", "Enter:"}, [](const Model&) { return agentNames(); }},
      {"ctrl+s",
       {"Settings", "Enter:"},
       [](const Model& m) {
         std::vector<std::string> out;
         for (const SettingItem& s : m.settingsItems()) out.push_back(s.label);
         return out;
       }},
      {"ctrl+l",
       {"Sessions", "Enter: select"},
       [](const Model& m) {
         std::vector<std::string> out;
         for (const auto& s : std::get<SessionList>(m.dialog).Sessions()) out.push_back(s->Title);
         return out;
       }},
  };
  // The largest number of `always` texts any screen has.
  constexpr size_t kAll = 3;
  struct Size {
    int w, h;
    // How many of the `always` texts must show at this size: all three while there is room, fewer
    // as rows run out, since the footer goes first and the title last.
    size_t kept;  // how many of the `always` texts are in view
  };
  const std::vector<Size> sizes = {
      {80, 24, kAll}, {40, 12, kAll}, {20, 10, kAll}, {80, 9, kAll}, {80, 7, kAll}, {80, 6, 2},
      {80, 5, 1},     {80, 4, 0},     {80, 3, 0},     {80, 2, 0},    {80, 1, 0},    {12, 7, 0},
      {6, 6, 0},      {5, 9, 0},      {3, 5, 0},      {2, 6, 0},     {1, 6, 0},     {1, 1, 0},
  };
  for (const Size& size : sizes) {
    for (const Screen& sc : screens) {
      Model m = Make();
      // The headless terminal drives the model at this size and keeps the frame it last drew.
      term::Headless h(m, size.w, size.h);
      // A slash command is typed into the input one character at a time and sent with enter, as a
      // user would.
      if (sc.open.starts_with("/")) {
        for (char c : sc.open) h.Send(term::KeyMsg{.name = std::string(1, c), .text = true});
        h.Send(term::KeyMsg{.name = "enter"});
      } else {
        h.Send(term::KeyMsg{.name = sc.open});
      }
      const std::vector<std::string> rows = sc.rows(m);
      // More than three rows, so every size narrower than the list makes it scroll.
      ASSERT_GT(rows.size(), 3u) << sc.open;
      const std::string where =
          sc.open + " at " + std::to_string(size.w) + "x" + std::to_string(size.h);
      // Of the screens here only the session list is a full screen; the rest are boxes drawn over
      // the chat.
      const bool screen = m.view() == View::kSessions;
      // A box lies below the chat header; a full screen has every row.
      const int boxRows = screen ? size.h : size.h - 1;
      // The border takes two rows and two columns.
      const bool rowFits = screen || (boxRows >= 3 && size.w >= 3);
      auto check = [&](size_t want) {
        ASSERT_EQ(Selected(m), static_cast<int64_t>(want)) << where;
        const std::vector<std::string> box = platform::Split(Box(m), "\n");
        // At a height of 1 boxRows is 0, yet the box may still take that single row.
        ASSERT_LE(box.size(), static_cast<size_t>(std::max(boxRows, 1))) << where << "\n" << Box(m);
        // The full screens' lines are cut by the screen; a box fits.
        for (const std::string& line : box) {
          if (screen) break;
          // A box may not be wider than the screen; full screens are cut by the screen itself, so
          // their lines aren't checked.
          ASSERT_LE(platform::AnsiWidth(line), size.w) << where << ": " << Plain(line);
        }
        const std::vector<std::string> frame = platform::Split(h.PlainFrame(), "\n");
        ASSERT_LE(frame.size(), static_cast<size_t>(size.h)) << where;
        // With at least two rows the box ends with its bottom border, and that border is in the
        // frame.
        if (!screen && boxRows >= 2) {
          EXPECT_THAT(Plain(box.back()), ::testing::StartsWith("╰")) << where << "\n"
                                                                     << h.PlainFrame();
          EXPECT_THAT(h.PlainFrame(), HasSubstr("╰")) << where << "\n" << h.PlainFrame();
        }
        std::vector<std::string> marked;
        for (const std::string& l : frame) {
          if (platform::Contains(l, "▸")) marked.push_back(l);
        }
        // Exactly one highlighted row when a row fits inside the frame, and none otherwise.
        ASSERT_EQ(marked.size(), rowFits ? 1u : 0u) << where << " row " << want << "\n"
                                                    << h.PlainFrame();
        // Below 20 columns the row's name may be cut, so only wider screens compare its first six
        // characters.
        if (rowFits && size.w >= 20) {
          EXPECT_THAT(marked[0], HasSubstr(rows[want].substr(0, 6))) << where << "\n"
                                                                     << h.PlainFrame();
        }
        // min() keeps the index in range for screens with fewer than three `always` texts.
        for (size_t i = 0; i < std::min(size.kept, sc.always.size()); ++i) {
          EXPECT_THAT(h.PlainFrame(), HasSubstr(sc.always[i])) << where << " row " << want << "\n"
                                                               << h.PlainFrame();
        }
      };
      // The agent dialog opens on the current agent, the first row.
      for (size_t i = 0; i < rows.size(); ++i) {
        check(i);
        h.Send(term::KeyMsg{.name = "down"});
      }
      // The last down of the loop above went past the last row, so the highlight must still be on
      // it.
      check(rows.size() - 1);  // the last row holds
      // Counts i down from size − 1 to 0 with an unsigned index, the condition checked before each
      // step.
      for (size_t i = rows.size(); i-- > 0;) {
        check(i);
        h.Send(term::KeyMsg{.name = "up"});
      }
    }
  }
}

// Checks that the help screen scrolls to its last line at three sizes, keeps its footer in every
// frame and fits the screen's height.
TEST_F(DialogTest, HelpScrollsToItsLastLineWithTheFooterInView) {
  for (auto [w, hgt] : {std::pair{80, 24}, {40, 12}, {20, 10}}) {
    Model m = Make();
    term::Headless h(m, w, hgt);
    for (char c : std::string("/help"))
      h.Send(term::KeyMsg{.name = std::string(1, c), .text = true});
    h.Send(term::KeyMsg{.name = "enter"});
    EXPECT_THAT(h.PlainFrame(), HasSubstr("Keyboard Shortcuts"));
    bool sawAgents = false;
    // Sixty j's are more than any of the sizes needs to reach the end, so the last frame shows the
    // last line.
    for (int i = 0; i < 60; ++i) {
      const std::string frame = h.PlainFrame();
      ASSERT_LE(platform::Split(frame, "\n").size(), static_cast<size_t>(hgt));
      EXPECT_THAT(frame, HasSubstr("Press Esc")) << w << "x" << hgt;
      // The "Agents" heading has to appear in some frame along the way, whichever window shows it.
      sawAgents |= platform::Contains(frame, "  Agents");
      h.Send(term::KeyMsg{.name = "j"});
    }
    EXPECT_TRUE(sawAgents) << w << "x" << hgt;
    EXPECT_THAT(h.PlainFrame(), HasSubstr("explorer"));  // the last line
    h.Send(term::KeyMsg{.name = "q"});
    EXPECT_EQ(m.view(), View::kChat);
  }
}

// Checks that export never overwrites a file, reports its size and file name, and that compact and
// export report errors for a deleted session or a missing directory.
TEST_F(DialogTest, ExportWritesANewFileAndCompactReportsFailures) {
  auto s = NewSession("to export");
  Model m = Make();
  m.sessionID = s->ID;
  const std::string first = dir_.Join("nimbo-session-" + s->ID + ".json");
  // The first file name is already taken, so export has to write to the "-2" name.
  ASSERT_TRUE(platform::WriteFileAtomic(first, "mine"));  // taken: never overwritten

  (void)m.handleSlashCommand("/export");
  const std::string second = dir_.Join("nimbo-session-" + s->ID + "-2.json");
  auto written = platform::ReadFile(second);
  ASSERT_TRUE(written.has_value()) << m.getStatus();
  // The written file holds exactly the store's export of the session.
  EXPECT_EQ(*written, *store_->Export(s->ID));
  EXPECT_EQ(*platform::ReadFile(first), "mine");
  EXPECT_EQ(m.getStatus(), "Exported " + std::to_string(written->size()) + " bytes to " +
                               "nimbo-session-" + s->ID + "-2.json");

  // A short session has no old outputs: nothing is said to compact.
  (void)m.handleSlashCommand("/compact");
  EXPECT_EQ(m.getStatus(), "Nothing to compact");

  ASSERT_TRUE(store_->Delete(s->ID));
  // With the session deleted, both commands report the store's error.
  for (const char* line : {"/compact", "/export"}) {
    (void)m.handleSlashCommand(line);
    EXPECT_THAT(m.getStatus(), ::testing::StartsWith("Error: ")) << line;
    EXPECT_THAT(m.getStatus(), HasSubstr("session not found")) << line;
  }
  // A directory that doesn't exist, so writing the export fails even for a session that does
  // exist.
  m.SetExportDir(dir_.Join("missing"));
  auto t = NewSession();
  m.sessionID = t->ID;
  (void)m.handleSlashCommand("/export");
  EXPECT_THAT(m.getStatus(), ::testing::StartsWith("Error: "));
}

}  // namespace
}  // namespace nimbo::tui
