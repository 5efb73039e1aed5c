#include "cmd/nimbo/auth_cmd.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "cmd/nimbo/commands.h"
#include "internal/config/config.h"
#include "internal/platform/context.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::cli {

namespace {

using config::Credentials;

// `gh auth token` answers at once when it works; a hung client must not
// hold the listing up for longer than this.
constexpr std::chrono::milliseconds kGhTimeout{2000};

std::string EnvValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

bool GhHasToken() {
  platform::Command cmd{.argv = {"gh", "auth", "token"}, .timeout = kGhTimeout};
  auto r = platform::RunProcess(Context::Background(), cmd);
  if (!r || r->exit_error || r->timed_out) return false;
  return !platform::TrimSpace(r->out).empty();
}

}  // namespace

const std::vector<CredentialSource>& credentialSources() {
  static const std::vector<CredentialSource> rows = {
      {"anthropic", "ANTHROPIC_API_KEY", &Credentials::anthropic_api_key},
      {"openai", "OPENAI_API_KEY", &Credentials::openai_api_key},
      {"copilot", "GITHUB_TOKEN", &Credentials::github_token},
      {"google", "GOOGLE_API_KEY", &Credentials::google_api_key},
      {"groq", "GROQ_API_KEY", &Credentials::groq_api_key},
      {"openrouter", "OPENROUTER_API_KEY", &Credentials::openrouter_api_key},
      {"xai", "XAI_API_KEY", &Credentials::xai_api_key},
      {"deepseek", "DEEPSEEK_API_KEY", &Credentials::deepseek_api_key},
      {"mistral", "MISTRAL_API_KEY", &Credentials::mistral_api_key},
      {"deepinfra", "DEEPINFRA_API_KEY", &Credentials::deepinfra_api_key},
      {"cerebras", "CEREBRAS_API_KEY", &Credentials::cerebras_api_key},
      {"together", "TOGETHER_API_KEY", &Credentials::together_api_key},
      {"cohere", "COHERE_API_KEY", &Credentials::cohere_api_key},
      {"perplexity", "PERPLEXITY_API_KEY", &Credentials::perplexity_api_key},
      {"azure", "AZURE_OPENAI_API_KEY", &Credentials::azure_api_key},
      {"bedrock", "AWS_ACCESS_KEY_ID", nullptr},
      {"gitlab", "GITLAB_TOKEN", &Credentials::gitlab_token},
      {"cloudflare", "CLOUDFLARE_API_TOKEN", &Credentials::cloudflare_api_token},
      {"replicate", "REPLICATE_API_TOKEN", &Credentials::replicate_api_token},
  };
  return rows;
}

Status AuthList(std::ostream& out, std::ostream& err) {
  auto creds = config::LoadCredentials();
  if (!creds) return FailWrap("failed to load credentials", creds.error());
  std::optional<config::Config> cfg;
  if (auto loaded = loadSettings(err, config::BrokenUserLayer::kWarn)) cfg = std::move(*loaded);

  out << fmt::format("{:<22} {:<12} {:<10}\n", "Provider", "Source", "Status");
  out << std::string(50, '-') << '\n';
  for (const CredentialSource& row : credentialSources()) {
    std::string_view source;
    if (!EnvValue(row.env_var).empty()) {
      source = "env";
    } else if (row.stored != nullptr && !((*creds).*row.stored).empty()) {
      source = "credentials";
    } else if (cfg && !cfg->GetAPIKey(std::string(row.provider)).empty()) {
      source = "config";
    } else if (row.provider == "copilot" && GhHasToken()) {
      source = "gh-cli";
    } else {
      continue;
    }
    out << fmt::format("{:<22} {:<12} {:<10}\n", row.provider, source, "active");
  }
  return {};
}

}  // namespace nimbo::cli
