#include "cmd/nimbo/auth_cmd.h"

#include <optional>

#include <fmt/core.h>

#include "cmd/nimbo/commands.h"
#include "internal/config/auth.h"
#include "internal/config/config.h"
#include "internal/config/login.h"

namespace nimbo::cli {

Status AuthList(std::ostream& out, std::ostream& err) {
  auto creds = config::LoadCredentials();
  if (!creds) return FailWrap("failed to load credentials", creds.error());
  std::optional<config::Config> cfg;
  if (auto loaded = loadSettings(err, config::BrokenUserLayer::kWarn)) cfg = std::move(*loaded);

  out << fmt::format("{:<22} {:<12} {:<10}\n", "Provider", "Source", "Status");
  out << std::string(50, '-') << '\n';
  // The key lookup's own rows and sources, in its order, so that the list
  // shows exactly the providers that have a key.
  for (const config::ProviderKeySource& row : config::ProviderEnvVars()) {
    std::string_view source;
    if (config::KeyIsCopilotLogin(row.provider)) {
      // Its one key, as the lookup has it.
      if (config::CopilotLoginToken().empty()) continue;
      source = "copilot-login";
    } else if (!config::KeyFromEnvironment(row).empty()) {
      source = "env";
    } else if (row.credentials_field != nullptr && !((*creds).*row.credentials_field).empty()) {
      source = "credentials";
    } else if (cfg && !cfg->GetAPIKey(row.provider).empty()) {
      source = "config";
    } else {
      continue;
    }
    out << fmt::format("{:<22} {:<12} {:<10}\n", row.provider, source, "active");
  }
  return {};
}

}  // namespace nimbo::cli
