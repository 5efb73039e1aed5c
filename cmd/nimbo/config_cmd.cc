#include "cmd/nimbo/config_cmd.h"

#include <array>

#include <nlohmann/json.hpp>

#include "cmd/nimbo/commands.h"
#include "internal/config/auth.h"
#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/platform/path.h"

namespace nimbo::cli {

namespace {

struct SettableKey {
  std::string_view key;
  std::string_view settings_key;  // the key written to the file
  std::string config::Config::*field;
};

constexpr std::array<SettableKey, 7> kSettableKeys = {{
    {"provider", "provider", &config::Config::provider},
    {"model", "model", &config::Config::model},
    {"agent", "default_agent", &config::Config::default_agent},
    {"default_agent", "default_agent", &config::Config::default_agent},
    {"theme", "theme", &config::Config::theme},
    {"username", "username", &config::Config::username},
    {"small_model", "small_model", &config::Config::small_model},
}};

}  // namespace

std::string UserSettingsPath() {
  return platform::path::Join({config::GetConfigDir(), "nimbo.json"});
}

Status ConfigShow(std::ostream& out, std::ostream& err) {
  auto cfg = loadSettings(err, config::BrokenUserLayer::kWarn);
  if (!cfg) return Fail(cfg.error());

  platform::Json dirs = nullptr;
  if (!cfg->Directories().empty()) dirs = cfg->Directories();
  const platform::Json shown = {
      {"provider", cfg->provider},
      {"model", cfg->GetDefaultModel(cfg->provider)},
      {"default_agent", cfg->default_agent},
      {"streaming", cfg->streaming},
      {"max_tokens", cfg->max_tokens},
      {"theme", cfg->theme},
      {"session_dir", cfg->session_dir},
      {"snapshot", cfg->snapshot},
      {"compaction", cfg->compaction},
      {"username", cfg->username},
      {"available_providers", config::ListAvailableProviders(*cfg)},
      {"config_directories", dirs},
  };
  out << platform::MarshalIndent(shown) << '\n';
  return {};
}

Status ConfigSet(const std::string& key, const std::string& value) {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());

  const SettableKey* found = nullptr;
  for (const SettableKey& k : kSettableKeys) {
    if (k.key == key) found = &k;
  }
  if (found == nullptr) {
    return Failf(
        "unknown config key: {}\nSupported keys: provider, model, agent, theme, username, "
        "small_model",
        key);
  }
  (*cfg).*(found->field) = value;
  return cfg->SaveConfig(UserSettingsPath(), {std::string(found->settings_key)});
}

}  // namespace nimbo::cli
