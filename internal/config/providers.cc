/*
 * Answers questions about the constant kProviderRows table: which row has a given name, which
 * environment variables the rows read, and what to tell the user when a key is missing.
 * MissingKeyFor decides, row by row, what can hold a key. MissingKeyMessage then chooses one of
 * three message shapes from the fields that MissingKeyFor filled in.
 */
#include "internal/config/providers.h"

#include <vector>

#include <fmt/format.h>

namespace nimbo::config {

std::span<const ProviderRow> Providers() { return kProviderRows; }

// A linear scan with exact comparison, so "OpenAI" finds no row and yields nullptr.
const ProviderRow* FindProvider(std::string_view name) {
  for (const ProviderRow& r : kProviderRows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::span<const std::string_view> ProviderVariables() {
  // Built once, on the first call, as a function-local static; the returned span points into this
  // vector for the rest of the program.
  static const std::vector<std::string_view> vars = [] {
    std::vector<std::string_view> out;
    // Null entries fill the unused slots of the fixed-size arrays and are skipped. A name already
    // collected is not added again, so a variable that two rows share appears once, at its first
    // place.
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

MissingKey MissingKeyFor(std::string_view provider) {
  MissingKey m{.provider = std::string(provider), .settingsKey = ProviderConfigKeyPath(provider)};
  const ProviderRow* row = FindProvider(provider);
  if (row != nullptr && row->client == ClientKind::kCopilot) {
    // Its client sends the token of its own device login: no variable
    // stands in for that.
    m.what = "Copilot login";
    // Cleared so that no front end suggests a settings key for the Copilot login.
    m.settingsKey.clear();
    m.login = "nimbo auth copilot";
    m.loginDoes = "sign in to GitHub Copilot";
    return m;
  }
  // No variable is read for this name: only the settings can hold its key.
  if (row == nullptr || row->key_vars[0] == nullptr) return m;
  for (const char* v : row->key_vars) {
    if (v != nullptr) m.variables.emplace_back(v);
  }
  for (const char* v : row->needed_vars) {
    if (v != nullptr) m.alsoNeeded.emplace_back(v);
  }
  m.login = "nimbo auth login";
  m.loginDoes = "set up authentication";
  return m;
}

std::string MissingKeyMessage(std::string_view provider) {
  const MissingKey m = MissingKeyFor(provider);
  if (m.variables.empty() && !m.login.empty()) {
    return fmt::format("no {} for {}. Run '{}' to {}.", m.what, m.provider, m.login, m.loginDoes);
  }
  if (m.variables.empty()) {
    return fmt::format("no {} for {}. Set it in your settings:\n  {} = your-api-key", m.what,
                       m.provider, m.settingsKey);
  }
  // Only the first key variable is suggested, for example GOOGLE_API_KEY for google. For bedrock,
  // an "export AWS_SECRET_ACCESS_KEY=..." line follows it.
  std::string out = fmt::format(
      "no {} for {}. Run '{}' to {}.\n\n"
      "Or set environment variable:\n  export {}=your-api-key",
      m.what, m.provider, m.login, m.loginDoes, m.variables[0]);
  for (const std::string& v : m.alsoNeeded) out += fmt::format("\n  export {}=...", v);
  return out;
}

}  // namespace nimbo::config
