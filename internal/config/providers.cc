#include "internal/config/providers.h"

#include <vector>

#include <fmt/format.h>

namespace nimbo::config {

std::span<const ProviderRow> Providers() { return kProviderRows; }

const ProviderRow* FindProvider(std::string_view name) {
  for (const ProviderRow& r : kProviderRows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::span<const std::string_view> ProviderVariables() {
  static const std::vector<std::string_view> vars = [] {
    std::vector<std::string_view> out;
    auto add = [&](const char* v) {
      if (v == nullptr) return;
      for (std::string_view seen : out) {
        if (seen == v) return;
      }
      out.push_back(v);
    };
    for (const ProviderRow& r : kProviderRows) {
      for (const char* v : r.key_vars) add(v);
      for (const char* v : r.needed_vars) add(v);
      for (const char* v : r.other_vars) add(v);
    }
    return out;
  }();
  return vars;
}

std::string ProviderConfigKeyPath(std::string_view name) {
  return fmt::format("provider_config.{}.api_key", name);
}

std::string MissingKeyMessage(std::string_view provider) {
  const ProviderRow* row = FindProvider(provider);
  if (row != nullptr && row->client == ClientKind::kCopilot) {
    // Its client sends the token of its own device login: no variable
    // stands in for that.
    return fmt::format(
        "no Copilot login for {}. Run 'nimbo auth copilot' to sign in to GitHub Copilot.",
        provider);
  }
  if (row == nullptr || row->key_vars[0] == nullptr) {
    // No variable is read for this name: only the settings can hold its key.
    return fmt::format("no API key for {}. Set it in your settings:\n  {} = your-api-key", provider,
                       ProviderConfigKeyPath(provider));
  }
  std::string out = fmt::format(
      "no API key for {}. Run 'nimbo auth login' to set up authentication.\n\n"
      "Or set environment variable:\n  export {}=your-api-key",
      provider, row->key_vars[0]);
  for (const char* v : row->needed_vars) {
    if (v != nullptr) out += fmt::format("\n  export {}=...", v);
  }
  return out;
}

}  // namespace nimbo::config
