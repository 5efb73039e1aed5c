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
  if (!o.agent.empty()) cfg.default_agent = o.agent;
  if (o.verbose) cfg.verbose = true;
}

}  // namespace nimbo::config
