#include "internal/config/overrides.h"

#include <string_view>

#include "internal/config/auth.h"

namespace nimbo::config {

namespace {

bool KnownProvider(std::string_view name) {
  for (const ProviderKeySource& row : ProviderEnvVars()) {
    if (row.provider == name) return true;
  }
  return false;
}

}  // namespace

void ApplyOverrides(const Overrides& o, Config& cfg) {
  if (!o.provider.empty()) cfg.provider = o.provider;
  if (!o.model.empty()) {
    // Model names hold "/" themselves ("anthropic/claude-sonnet-4.5" on
    // OpenRouter, "Qwen/Qwen3-..." on DeepInfra), so only a known provider
    // name before the first "/" is a provider, and only while --provider
    // does not name one.
    const size_t slash = o.model.find('/');
    if (slash != std::string::npos && o.provider.empty() &&
        KnownProvider(std::string_view(o.model).substr(0, slash))) {
      cfg.provider = o.model.substr(0, slash);
      cfg.model = o.model.substr(slash + 1);
    } else {
      cfg.model = o.model;
    }
  }
  if (!o.agent.empty()) {
    // The user's own choice now, whatever a project's settings chose.
    cfg.default_agent = o.agent;
    cfg.origins["default_agent"] = {.kind = LayerKind::kUser, .source = "--agent"};
    if (cfg.layered) cfg.layered->project_default_agent.clear();
  }
  if (o.verbose) cfg.verbose = true;
}

}  // namespace nimbo::config
