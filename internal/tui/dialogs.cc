// The dialogs' state and keys: the provider, model, agent and settings
// dialogs, the command palette and the session list. Drawing them is in
// dialogs_view.cc and sessions_view.cc; what the palette's rows do is in
// commands.cc.
#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "internal/config/auth.h"
#include "internal/platform/strings.h"
#include "internal/provider/provider.h"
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
  return {
      {"anthropic", "Anthropic", "Claude Opus 4.6, Sonnet 4.5, Opus 4.5, Haiku 4.5"},
      {"openai", "OpenAI", "GPT-5.2, GPT-5.1, o3, o4-mini"},
      {"copilot", "GitHub Copilot", "Claude, GPT-5, Gemini via GitHub"},
      {"google", "Google Gemini", "Gemini 3 Flash/Pro, 2.5 Pro/Flash"},
      {"xai", "xAI", "Grok 4, Grok 3, Grok Code"},
      {"groq", "Groq", "Llama, Qwen, Kimi (ultra-fast)"},
      {"openrouter", "OpenRouter", "Multi-provider gateway"},
      {"deepseek", "DeepSeek", "DeepSeek Chat, Reasoner"},
      {"mistral", "Mistral", "Devstral, Magistral, Codestral"},
      {"bedrock", "Amazon Bedrock", "Claude, Llama via AWS"},
      {"deepinfra", "DeepInfra", "GLM, Kimi, DeepSeek, GPT-OSS"},
      {"cerebras", "Cerebras", "Qwen, GPT-OSS, GLM (fast)"},
      {"google-vertex", "Google Vertex AI", "Gemini models via GCP"},
      {"gitlab", "GitLab Duo", "Claude, GPT via GitLab"},
      {"cloudflare-workers-ai", "Cloudflare Workers AI", "GPT-OSS, Llama, Qwen on Edge"},
      {"together", "Together AI", "Open models (fast inference)"},
      {"azure", "Azure OpenAI", "OpenAI models via Azure"},
      {"sambanova", "SambaNova", "Llama, DeepSeek (fast)"},
      {"fireworks", "Fireworks AI", "Llama, Qwen, Mixtral"},
      {"huggingface", "Hugging Face", "Open models via Inference API"},
  };
}

const std::vector<std::string>& agentNames() {
  static const std::vector<std::string> names = {"coder", "planner", "explorer", "researcher"};
  return names;
}

int clampWidth(int64_t width, int maxWidth) {
  if (width > maxWidth + 10) return maxWidth;
  if (width > 30) return static_cast<int>(width - 10);
  return 20;
}

namespace {

// A typed filter character: the key names of one byte are the printable
// ASCII characters (space included); longer names are keys like "left".
bool filterKey(const std::string& key) { return key.size() == 1; }

bool contains(const std::string& haystack, const std::string& lowerNeedle) {
  return platform::ToLower(haystack).find(lowerNeedle) != std::string::npos;
}

int64_t agentIndex(const std::string& agent) {
  const auto& names = agentNames();
  auto it = std::find(names.begin(), names.end(), agent);
  return it == names.end() ? 0 : it - names.begin();
}

// Moves `sel` one row within [0, n) for the movement keys; false for any
// other key.
bool moveKey(const std::string& key, int64_t n, int64_t& sel) {
  if (key == "j" || key == "down") {
    if (sel < n - 1) ++sel;
    return true;
  }
  if (key == "k" || key == "up") {
    if (sel > 0) --sel;
    return true;
  }
  return false;
}

// The settings as a copy: provider and key lookups may run the GitHub
// client for seconds and must hold no lock meanwhile.
config::Config settingsCopy(const std::shared_ptr<session::SharedConfig>& cfg) {
  return cfg ? cfg->Copy() : config::Config();
}

// The provider built from its key as the start-up check and the engine
// build would; a lookup failure passes an empty key on.
bool buildable(const std::string& name, const config::Config& cfg,
               std::unique_ptr<provider::Provider>* out = nullptr) {
  Result<std::string> key = config::GetAPIKeyWithFallback(name, cfg);
  auto p = provider::CreateProvider(name, key ? *key : std::string());
  if (!p) return false;
  if (out) *out = std::move(*p);
  return true;
}

}  // namespace

// ---- openers ----

void Model::openProviderDialog() {
  previousView = view;
  view = std::string(kViewProviders);
  dialogSelected = 0;
  providerList = buildProviderList();
}

void Model::openModelDialog() {
  previousView = view;
  view = std::string(kViewModels);
  dialogSelected = 0;
  dialogFilter.clear();
  modelList = buildModelList();
}

void Model::openAgentDialog() {
  previousView = view;
  view = std::string(kViewAgents);
  dialogSelected = agentIndex(Agent);
}

void Model::openSettings() {
  previousView = view;
  view = std::string(kViewSettings);
  dialogSelected = 0;
}

void Model::openCommandPalette() {
  previousView = view;
  view = std::string(kViewCommandPalette);
  dialogSelected = 0;
  dialogFilter.clear();
  commandList = allCommands();
  filteredCmds = commandList;
}

void Model::openSessionList() {
  previousView = view;
  view = std::string(kViewSessions);
  sessionList = Store ? Store->List() : std::vector<session::SessionPtr>{};
  selectedSession = 0;
}

// ---- list builders ----

std::vector<ProviderInfo> Model::buildProviderList() const {
  const config::Config cfg = settingsCopy(Config);
  std::set<std::string> connected;
  // A key alone does not make a provider usable (Copilot also needs its
  // device login): a row is connected when the provider can be built.
  for (const std::string& name : config::ListAvailableProviders(cfg)) {
    if (buildable(name, cfg)) connected.insert(name);
  }
  std::vector<ProviderInfo> rows = providerTable();
  for (ProviderInfo& row : rows) row.Connected = connected.contains(row.Name);
  return rows;
}

std::vector<ModelItem> Model::buildModelList() const {
  const config::Config cfg = settingsCopy(Config);
  std::vector<ModelItem> rows;
  for (const std::string& name : config::ListAvailableProviders(cfg)) {
    std::unique_ptr<provider::Provider> p;
    if (!buildable(name, cfg, &p)) continue;
    const config::ModelInfo info = cfg.GetModelInfo(name);
    for (const std::string& id : p->Models()) {
      ModelItem item;
      item.ID = id;
      item.Name = (id == info.id && !info.name.empty()) ? info.name : id;
      item.Provider = name;
      item.Context = info.context_window;
      item.Selected = id == Model_ && name == Provider;
      rows.push_back(std::move(item));
    }
  }
  std::sort(rows.begin(), rows.end(), [&](const ModelItem& a, const ModelItem& b) {
    return std::make_tuple(a.Provider != Provider, std::cref(a.Provider), std::cref(a.ID)) <
           std::make_tuple(b.Provider != Provider, std::cref(b.Provider), std::cref(b.ID));
  });
  return rows;
}

std::vector<settingItem> Model::settingsItems() const {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const config::Config cfg = settingsCopy(Config);
  return {
      {"Provider", Provider, "provider"},
      {"Model", Model_, "model"},
      {"Agent", Agent, "agent"},
      {"Theme", cfg.theme, "theme"},
      {"Streaming", flag(cfg.streaming), "streaming"},
      {"Max Tokens", std::to_string(cfg.max_tokens), ""},
      {"Auto Title", flag(cfg.auto_title), ""},
      {"Snapshot", flag(cfg.snapshot), ""},
  };
}

std::vector<ModelItem> Model::filteredModels() const {
  if (dialogFilter.empty()) return modelList;
  const std::string f = platform::ToLower(dialogFilter);
  std::vector<ModelItem> out;
  for (const ModelItem& m : modelList) {
    if (contains(m.ID, f) || contains(m.Name, f) || contains(m.Provider, f)) out.push_back(m);
  }
  return out;
}

void Model::filterCommands() {
  if (dialogFilter.empty()) {
    filteredCmds = commandList;
    return;
  }
  const std::string f = platform::ToLower(dialogFilter);
  filteredCmds.clear();
  for (const Command& c : commandList) {
    if (contains(c.Title, f) || contains(c.Category, f) || contains(c.Slash, f)) {
      filteredCmds.push_back(c);
    }
  }
}

// ---- keys ----

Cmd Model::updateDialog(const std::string& key, int64_t n, SelectHandler onSelect) {
  if (moveKey(key, n, dialogSelected)) return nullptr;
  if (key == "esc") {
    // The settings dialog is opened from the chat screen only; its
    // sub-dialogs return to it, so its own way back is always the chat.
    view = view == kViewSettings ? std::string(kViewChat) : previousView;
    if (view.empty()) view = std::string(kViewChat);
    focusTextarea();
    return nullptr;
  }
  if (key == "enter") return (this->*onSelect)();
  return nullptr;
}

Cmd Model::updateModelDialog(const std::string& key) {
  const std::vector<ModelItem> rows = filteredModels();
  const int64_t n = static_cast<int64_t>(rows.size());
  if (moveKey(key, n, dialogSelected)) return nullptr;
  if (key == "esc") {
    view = previousView.empty() ? std::string(kViewChat) : previousView;
    dialogFilter.clear();
    focusTextarea();
    return nullptr;
  }
  if (key == "enter") {
    if (dialogSelected < 0 || dialogSelected >= n) return nullptr;
    const ModelItem chosen = rows[static_cast<size_t>(dialogSelected)];
    view = previousView.empty() ? std::string(kViewChat) : previousView;
    dialogFilter.clear();
    focusTextarea();
    Cmd cmd;
    if (chosen.Provider != Provider) {
      // Another provider: it is checked again like any provider choice.
      cmd = chooseProvider(chosen.Provider, chosen.ID);
    } else {
      Model_ = chosen.ID;
    }
    setStatus(fmt::format("Model: {} ({})", chosen.Name, chosen.Provider));
    return cmd;
  }
  if (key == "backspace") {
    if (!dialogFilter.empty()) {
      dialogFilter.pop_back();
      dialogSelected = 0;
    }
    return nullptr;
  }
  if (filterKey(key)) {
    dialogFilter += key;
    dialogSelected = 0;
  }
  return nullptr;
}

Cmd Model::updateCommandPalette(const std::string& key) {
  const int64_t n = static_cast<int64_t>(filteredCmds.size());
  if (moveKey(key, n, dialogSelected)) return nullptr;
  if (key == "esc") {
    view = previousView.empty() ? std::string(kViewChat) : previousView;
    dialogFilter.clear();
    focusTextarea();
    return nullptr;
  }
  if (key == "enter") {
    if (dialogSelected < 0 || dialogSelected >= n) return nullptr;
    const Command chosen = filteredCmds[static_cast<size_t>(dialogSelected)];
    return executeCommand(chosen);
  }
  if (key == "backspace") {
    if (!dialogFilter.empty()) {
      dialogFilter.pop_back();
      filterCommands();
      dialogSelected = 0;
    }
    return nullptr;
  }
  if (filterKey(key)) {
    dialogFilter += key;
    filterCommands();
    dialogSelected = 0;
  }
  return nullptr;
}

Cmd Model::updateSessionList(const std::string& key) {
  const int64_t n = static_cast<int64_t>(sessionList.size());
  if (moveKey(key, n, selectedSession)) return nullptr;
  if (key == "d") {
    if (selectedSession < 0 || selectedSession >= n || !Store) return nullptr;
    const std::string id = sessionList[static_cast<size_t>(selectedSession)]->ID;
    if (isStreaming && id == sessionID) {
      // The worker is still writing into it; deleting it now would leave
      // the turn's store calls failing and the file half gone.
      setStatus("Cannot delete a session while its turn is running");
      return nullptr;
    }
    (void)Store->Delete(id);  // the list is fetched again either way
    if (id == sessionID) {
      // The chat must not keep sending into a session that is gone: the
      // next prompt starts a new one.
      sessionID.clear();
      messages.clear();
      prefixStale_ = true;
      updateViewport(true);
    }
    sessionList = Store->List();
    const int64_t m = static_cast<int64_t>(sessionList.size());
    if (selectedSession >= m) selectedSession = m - 1;
    if (selectedSession < 0) selectedSession = 0;
    return nullptr;
  }
  if (key == "enter") {
    if (selectedSession < 0 || selectedSession >= n) return nullptr;
    sessionID = sessionList[static_cast<size_t>(selectedSession)]->ID;
    if (Store) {
      if (auto s = Store->Get(sessionID)) messages = (*s)->Messages;
    }
    prefixStale_ = true;
    view = std::string(kViewChat);
    focusTextarea();
    updateViewport(true);
    return nullptr;
  }
  if (key == "esc") {
    view = std::string(kViewChat);
    focusTextarea();
  }
  return nullptr;
}

// ---- selections ----

Cmd Model::onProviderSelect() {
  if (dialogSelected < 0 || dialogSelected >= static_cast<int64_t>(providerList.size())) {
    return nullptr;
  }
  const ProviderInfo row = providerList[static_cast<size_t>(dialogSelected)];
  const std::string model =
      Config ? Config->Read([&](const config::Config& c) { return c.GetDefaultModel(row.Name); })
             : config::Config().GetDefaultModel(row.Name);
  view = previousView.empty() ? std::string(kViewChat) : previousView;
  focusTextarea();
  Cmd cmd = chooseProvider(row.Name, model);
  setStatus("Provider: " + row.DisplayName + (row.Connected ? " (connected)" : " (not connected)"));
  return cmd;
}

Cmd Model::onAgentSelect() {
  const auto& names = agentNames();
  if (dialogSelected < 0 || dialogSelected >= static_cast<int64_t>(names.size())) return nullptr;
  Agent = names[static_cast<size_t>(dialogSelected)];
  view = previousView.empty() ? std::string(kViewChat) : previousView;
  focusTextarea();
  setStatus("Agent: " + Agent);
  return nullptr;
}

Cmd Model::onSettingsSelect() {
  const std::vector<settingItem> items = settingsItems();
  if (dialogSelected < 0 || dialogSelected >= static_cast<int64_t>(items.size())) return nullptr;
  const std::string& action = items[static_cast<size_t>(dialogSelected)].action;
  if (action == "provider") {
    openProviderDialog();
  } else if (action == "model") {
    openModelDialog();
  } else if (action == "agent") {
    openAgentDialog();
  } else if (action == "theme") {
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
  } else if (action == "streaming") {
    bool on = false;
    if (Config) {
      on = Config->Update([](config::Config& c) {
        c.streaming = !c.streaming;
        return c.streaming;
      });
    }
    setStatus(fmt::format("Streaming: {}", on));
  }
  return nullptr;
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
