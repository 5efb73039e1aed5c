#include "cmd/nimbo/debug_cmd.h"

#include <cstdlib>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cmd/nimbo/commands.h"
#include "cmd/nimbo/mask.h"
#include "internal/config/config.h"
#include "internal/config/providers.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/path.h"

namespace nimbo::cli {

namespace path = platform::path;

const std::vector<std::string_view>& debugEnvVars() {
  static const std::vector<std::string_view> names = [] {
    // Every variable the provider table reads, then Nimbo's own.
    std::vector<std::string_view> out(config::ProviderVariables().begin(),
                                      config::ProviderVariables().end());
    for (std::string_view v :
         {"NIMBO_CONFIG", "NIMBO_CONFIG_DIR", "NIMBO_CONFIG_CONTENT", "NIMBO_PERMISSION",
          "NIMBO_DISABLE_AUTOCOMPACT", "NIMBO_DISABLE_PRUNE", "NIMBO_DISABLE_PROJECT_CONFIG"}) {
      out.push_back(v);
    }
    return out;
  }();
  return names;
}

Status DebugConfig(std::ostream& out, std::ostream& err) {
  auto cfg = loadSettings(err, config::BrokenUserLayer::kWarn);
  if (!cfg) return Fail(cfg.error());
  platform::OrderedJson json = config::ToJSON(*cfg);
  MaskSecrets(json);
  out << platform::MarshalIndent(json) << '\n';
  return {};
}

void DebugPaths(std::ostream& out) {
  const std::string config_dir = config::GetConfigDir();
  const std::string home = config::EnvHome();
  const std::string project = config::GetProjectDir();
  out << "Paths:\n";
  out << "  Config:     " << config_dir << '\n';
  out << "  Data:       " << path::Join({home, ".local", "share", "nimbo"}) << '\n';
  out << "  Cache:      " << path::Join({home, ".cache", "nimbo"}) << '\n';
  out << "  Sessions:   " << path::Join({config_dir, "sessions"}) << '\n';
  out << "  Credentials:" << path::Join({config_dir, "credentials.json"}) << '\n';
  out << "  Project:    " << project << '\n';
  out << '\n';
  const std::string project_nimbo = path::Join({project, ".nimbo"});
  if (platform::Exists(project_nimbo)) {
    out << "Project config directories:\n";
    out << "  " << project_nimbo << '\n';
  }
}

void DebugEnv(std::ostream& out) {
  out << "Environment variables:\n";
  for (std::string_view name : debugEnvVars()) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr || *raw == '\0') continue;
    const std::string_view value = raw;
    std::string shown;
    if (name == "NIMBO_CONFIG_CONTENT") {
      // A whole settings document, keys and all; its size is what helps.
      shown = fmt::format("(set, {} bytes)", value.size());
    } else if (IsMaskedName(name)) {
      shown = MaskSecret(value);
    } else {
      shown = MaskURLs(value);
    }
    out << fmt::format("  {:<30} {}\n", name, shown);
  }
}

}  // namespace nimbo::cli
