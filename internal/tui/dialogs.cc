// The dialogs' tables, and how the model opens and closes the dialogs and
// hands keys to the one that is open. Each dialog's own state, keys and
// drawing are in its file (provider_dialog.cc ... help_screen.cc); what the
// palette's rows do is in commands.cc.
#include <algorithm>
#include <utility>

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

}  // namespace

// ---- openers ----

void Model::openProviderDialog() {
  previousView = view;
  view = std::string(kViewProviders);
  dialog = ProviderDialog(buildProviderList(*this));
  followDialog();
}

void Model::openModelDialog() {
  previousView = view;
  view = std::string(kViewModels);
  dialog = ModelDialog(buildModelList(*this));
  followDialog();
}

void Model::openAgentDialog() {
  previousView = view;
  view = std::string(kViewAgents);
  dialog = AgentDialog(agentIndex(Agent));
  followDialog();
}

void Model::openSettings() {
  previousView = view;
  view = std::string(kViewSettings);
  dialog = SettingsDialog();
  followDialog();
}

void Model::openCommandPalette() {
  previousView = view;
  view = std::string(kViewCommandPalette);
  dialog = CommandPalette(allCommands());
  followDialog();
}

void Model::openSessionList() {
  previousView = view;
  view = std::string(kViewSessions);
  dialog = SessionList(Store ? Store->List() : std::vector<session::SessionPtr>{});
  followDialog();
}

void Model::openHelp() {
  view = std::string(kViewHelp);
  dialog = HelpScreen();
  followDialog();
}

void Model::closeDialog(int64_t selected) {
  view = previousView.empty() ? std::string(kViewChat) : previousView;
  // The settings dialog is the only one another dialog returns to; it opens
  // on the position the closing one had, as the two once shared one index.
  if (view == kViewSettings) {
    dialog = SettingsDialog(selected);
    followDialog();
  } else {
    dialog = Dialog();
  }
  focusTextarea();
}

void Model::returnToChat() {
  view = std::string(kViewChat);
  dialog = Dialog();
  focusTextarea();
}

void Model::followDialog() {
  std::visit(Overloaded{[](std::monostate) {}, [&](auto& d) { d.Follow(*this); }}, dialog);
}

Cmd Model::updateDialog(const term::KeyMsg& key) {
  // The dialog is taken out while it handles the key: opening another one
  // or closing replaces the model's dialog, and must not destroy the one
  // whose code is running.
  Dialog open = std::exchange(dialog, Dialog());
  const std::string shown = view;
  Cmd cmd = std::visit(Overloaded{[](std::monostate) -> Cmd { return nullptr; },
                                  [&](auto& d) -> Cmd { return d.Update(*this, key); }},
                       open);
  // Still open: it keeps its new state.
  if (std::holds_alternative<std::monostate>(dialog) && view == shown) dialog = std::move(open);
  followDialog();
  return cmd;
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

std::vector<settingItem> Model::settingsItems() const {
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
