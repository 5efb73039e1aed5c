// The dialogs' tables, and how the model opens and closes the dialogs and
// hands keys to the one that is open. Each dialog's own state, keys and
// drawing are in its file (provider_dialog.cc ... help_screen.cc); what the
// palette's rows do is in commands.cc.
#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "internal/config/providers.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

// ---- tables ----

std::vector<Command> allCommands() {
  return {
      {"model.choose", "Select Model", "Model", "Ctrl+K", "/model"},
      {"provider.connect", "Connect Provider", "Provider", "Ctrl+P", "/provider"},
      {"agent.cycle", "Cycle Agent (Tab/Shift+Tab)", "Agent", "Tab", "/agent"},
      {"session.new", "New Session", "Session", "Ctrl+N", "/new"},
      {"session.list", "List Sessions", "Session", "Ctrl+L", ""},
      {"theme.change", "Change Theme", "General", "", "/theme"},
      {"settings.open", "Settings", "General", "Ctrl+S", ""},
      {"help", "Help", "General", "", "/help"},
      {"compact", "Compact Session", "Session", "", "/compact"},
      {"export", "Export Session", "Session", "", "/export"},
      {"todo", "Show Todos", "General", "", "/todo"},
      {"clear", "Clear Screen", "General", "", "/clear"},
      {"quit", "Quit", "General", "Ctrl+C", "/quit"},
  };
}

std::vector<ProviderInfo> providerTable() {
  // The provider table's order; rows without a client of their own are not
  // offered, since they work only with an address from the settings.
  std::vector<ProviderInfo> out;
  for (const config::ProviderRow& r : config::Providers()) {
    if (r.blurb.empty()) continue;
    out.push_back({std::string(r.name), std::string(r.display_name), std::string(r.blurb)});
  }
  return out;
}

const std::vector<std::string>& agentNames() {
  static const std::vector<std::string> names = {"coder", "planner", "explorer", "researcher"};
  return names;
}

int clampWidth(int64_t width, int maxWidth) {
  int w = 20;
  if (width > maxWidth + 10) {
    w = maxWidth;
  } else if (width > 30) {
    w = static_cast<int>(width - 10);
  }
  // Below 22 columns a box of 20 would leave the screen: it takes the
  // screen's width, down to its border alone (the box fits how little text
  // that leaves; see dialog_box.h).
  if (width > 0 && w + 2 > width) w = static_cast<int>(std::max<int64_t>(width - 2, 0));
  return w;
}

namespace {

int64_t agentIndex(const std::string& agent) {
  const auto& names = agentNames();
  auto it = std::find(names.begin(), names.end(), agent);
  return it == names.end() ? 0 : it - names.begin();
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the style check's) does not deduce an aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

View viewName(const Dialog& dialog) {
  return std::visit(Overloaded{[](std::monostate) { return View::kChat; },
                               [](const ProviderDialog&) { return View::kProviders; },
                               [](const ModelDialog&) { return View::kModels; },
                               [](const AgentDialog&) { return View::kAgents; },
                               [](const SettingsDialog&) { return View::kSettings; },
                               [](const CommandPalette&) { return View::kCommandPalette; },
                               [](const SessionList&) { return View::kSessions; },
                               [](const HelpScreen&) { return View::kHelp; }},
                    dialog);
}

// ---- openers ----

void Model::openProviderDialog() {
  previousView = view();
  dialog = ProviderDialog(buildProviderList(*this));
  followDialog();
}

void Model::openModelDialog() {
  previousView = view();
  dialog = ModelDialog(buildModelList(*this));
  followDialog();
}

void Model::openAgentDialog() {
  previousView = view();
  dialog = AgentDialog(agentIndex(Agent));
  followDialog();
}

void Model::openSettings() {
  previousView = view();
  dialog = SettingsDialog();
  followDialog();
}

void Model::openCommandPalette() {
  previousView = view();
  dialog = CommandPalette(allCommands());
  followDialog();
}

void Model::openSessionList() {
  previousView = view();
  dialog = SessionList(Store ? Store->List() : std::vector<session::SessionPtr>{});
  followDialog();
}

void Model::openHelp() {
  dialog = HelpScreen();
  followDialog();
}

void Model::closeDialog(int64_t selected) {
  // The settings dialog is the only one another dialog returns to; it opens
  // on the position the closing one had, as the two once shared one index.
  if (previousView == View::kSettings) {
    dialog = SettingsDialog(selected);
    followDialog();
  } else {
    dialog = Dialog();
  }
  focusTextarea();
}

void Model::returnToChat() {
  dialog = Dialog();
  focusTextarea();
}

void Model::followDialog() {
  std::visit(Overloaded{[](std::monostate) {}, [&](auto& d) { d.Follow(*this); }}, dialog);
}

Cmd Model::updateDialog(const term::KeyMsg& key) {
  // The dialog only reads the model; what it asks for is applied after it
  // has returned, so closing it or opening another never destroys the one
  // whose code is running.
  Outcome o = std::visit(Overloaded{[](std::monostate) -> Outcome { return outcome::Stay{}; },
                                    [&](auto& d) -> Outcome { return d.Update(*this, key); }},
                         dialog);
  Cmd cmd = apply(std::move(o));
  followDialog();
  return cmd;
}

Cmd Model::apply(Outcome o) {
  return std::visit(Overloaded{
                        [](outcome::Stay& s) -> Cmd { return std::move(s.cmd); },
                        [&](outcome::Close& c) -> Cmd {
                          closeDialog(c.selected);
                          return nullptr;
                        },
                        [&](outcome::BackToChat&) -> Cmd {
                          returnToChat();
                          return nullptr;
                        },
                        [&](outcome::Open& d) -> Cmd {
                          if (d.view == View::kProviders) openProviderDialog();
                          if (d.view == View::kModels) openModelDialog();
                          if (d.view == View::kAgents) openAgentDialog();
                          return nullptr;
                        },
                        [&](outcome::Provider& p) -> Cmd {
                          const std::string model = defaultModel(p.row.Name);
                          closeDialog(p.selected);
                          Cmd cmd = chooseProvider(p.row.Name, model);
                          setStatus("Provider: " + p.row.DisplayName +
                                    (p.row.Connected ? " (connected)" : " (not connected)"));
                          return cmd;
                        },
                        [&](outcome::Model& c) -> Cmd {
                          closeDialog(c.selected);
                          Cmd cmd;
                          if (c.item.Provider != Provider) {
                            // Another provider: it is checked again like any provider choice.
                            cmd = chooseProvider(c.item.Provider, c.item.ID);
                          } else {
                            Model_ = c.item.ID;
                          }
                          setStatus(fmt::format("Model: {} ({})", c.item.Name, c.item.Provider));
                          return cmd;
                        },
                        [&](outcome::Agent& a) -> Cmd {
                          Agent = a.name;
                          closeDialog(a.selected);
                          setStatus("Agent: " + Agent);
                          return nullptr;
                        },
                        [&](outcome::Run& r) -> Cmd { return executeCommand(r.command); },
                        [&](outcome::OpenSession& s) -> Cmd {
                          openSession(s.id);
                          return nullptr;
                        },
                        [&](outcome::DeleteSession& d) -> Cmd {
                          if (!Store) return nullptr;
                          if (isStreaming && d.id == sessionID) {
                            // The worker is still writing into it; deleting it now would
                            // leave the turn's store calls failing and the file half gone.
                            setStatus("Cannot delete a session while its turn is running");
                            return nullptr;
                          }
                          (void)Store->Delete(d.id);  // the list is fetched again either way
                          // The chat must not keep sending into a session that is gone:
                          // the next prompt starts a new one.
                          if (d.id == sessionID) forgetSession();
                          if (auto* list = std::get_if<SessionList>(&dialog))
                            list->SetSessions(Store->List());
                          return nullptr;
                        },
                        [&](outcome::Toggle& t) -> Cmd {
                          toggleSetting(t.setting);
                          return nullptr;
                        },
                    },
                    o);
}

void Model::toggleSetting(const std::string& setting) {
  if (setting == "theme") {
    // Only the settings record in memory: "dark" and "light" name no
    // registered theme, so the themes in use stay as they are.
    std::string now;
    if (Config) {
      now = Config->Update([](config::Config& c) {
        c.theme = c.theme == "dark" ? "light" : "dark";
        return c.theme;
      });
    }
    setStatus("Theme: " + now);
  } else if (setting == "streaming") {
    bool on = false;
    if (Config) {
      on = Config->Update([](config::Config& c) {
        c.streaming = !c.streaming;
        return c.streaming;
      });
    }
    setStatus(fmt::format("Streaming: {}", on));
  }
}

// ---- sessions ----

void Model::openSession(const std::string& id) {
  if (isStreaming && id != sessionID) {
    // The running turn would go on streaming into the chat of another
    // session, and its end would reload that one: the answer would vanish.
    setStatus("Cannot open another session while a turn is running");
    return;
  }
  sessionID = id;
  reload();  // a failed lookup keeps the conversation shown
  returnToChat();
  updateViewport(true);
}

void Model::forgetSession() {
  sessionID.clear();
  conversation.Clear();
  updateViewport(true);
}

// ---- settings and agents ----

std::vector<SettingItem> Model::settingsItems() const {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const config::Config cfg = Config ? Config->Copy() : config::Config();
  // The theme in use: the settings' "theme" names it only at start-up, and
  // "/theme" switches it without changing the settings.
  const std::string theme = currentTheme ? currentTheme->Name : cfg.theme;
  return {
      {"Provider", Provider, "provider"},
      {"Model", Model_, "model"},
      {"Agent", Agent, "agent"},
      {"Theme", theme, "theme"},
      {"Streaming", flag(cfg.streaming), "streaming"},
      {"Max Tokens", std::to_string(cfg.max_tokens), ""},
      {"Auto Title", flag(cfg.auto_title), ""},
      {"Snapshot", flag(cfg.snapshot), ""},
  };
}

std::string Model::defaultModel(const std::string& provider) const {
  return Config ? Config->Read([&](const config::Config& c) { return c.GetDefaultModel(provider); })
                : config::Config().GetDefaultModel(provider);
}

Cmd Model::cycleAgent(int step) {
  const auto& names = agentNames();
  const int64_t count = static_cast<int64_t>(names.size());
  const int64_t pos = ((step + agentIndex(Agent) + count) % count + count) % count;
  Agent = names[static_cast<size_t>(pos)];
  setStatus("Agent: " + Agent);
  return nullptr;
}

}  // namespace nimbo::tui
