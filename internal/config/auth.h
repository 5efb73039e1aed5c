// The per-user credentials file and the lookup of a provider's key.
//
//   Result<std::string> key = config::GetAPIKeyWithFallback(cfg.provider, cfg);
//   if (!key) return key.error();   // "no API key found for provider 'groq'"
//
// A key is the first non-empty value of: the provider's environment
// variables (in table order), its field of ~/.config/nimbo/credentials.json
// and the settings (Config::GetAPIKey). Copilot's is the token of its
// device-code login alone (CopilotLoginToken, `nimbo auth copilot`): its
// client sends nothing else, so neither a GitHub token nor the GitHub
// client's login stands in for it.
// Nothing is cached: every call reads the environment and the files anew.
//
// Thread safety: no shared state; any thread may call these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace nimbo::config {

struct OAuthToken {
  std::string access_token{};  // always written
  std::string refresh_token{};
  int64_t expires_at = 0;  // Unix seconds; 0 never expires
  std::string account_id{};
  std::string token_type{};

  bool IsExpired() const;

  bool operator==(const OAuthToken&) const = default;
};

// The content of the credentials file; every field is left out when empty.
// bedrock and google-vertex have no field: their variables only show that
// the service is set up.
struct Credentials {
  std::string anthropic_api_key{};
  std::string openai_api_key{};
  std::string github_token{};  // copilot
  std::string google_api_key{};
  std::string groq_api_key{};
  std::string openrouter_api_key{};
  std::string xai_api_key{};
  std::string deepinfra_api_key{};
  std::string cerebras_api_key{};
  std::string deepseek_api_key{};
  std::string mistral_api_key{};
  std::string cohere_api_key{};
  std::string together_api_key{};
  std::string perplexity_api_key{};
  std::string replicate_api_token{};
  std::string azure_api_key{};
  std::string gitlab_token{};
  std::string cloudflare_api_token{};  // cloudflare-workers-ai
  // Kept through reading and writing; the lookup consults neither.
  std::map<std::string, std::string> custom_providers{};
  std::map<std::string, OAuthToken> oauth_tokens{};

  bool operator==(const Credentials&) const = default;
};

// One row of the provider key table.
struct ProviderKeySource {
  std::string provider{};
  std::vector<std::string> env_vars{};  // tried in this order
  // Must be set too for the environment to give the key (bedrock's secret).
  std::vector<std::string> needed_vars{};
  std::string Credentials::*credentials_field = nullptr;  // null: none
  std::string Config::*config_field = nullptr;            // null: none
};

// The twenty keyed providers in their fixed order, read from the provider
// table (providers.h).
const std::vector<ProviderKeySource>& ProviderEnvVars();

// The key a row's variables give: the first key variable set, when every
// variable the row also needs is set; else empty.
std::string KeyFromEnvironment(const ProviderKeySource& row);

// Whether the provider's key is the Copilot device login's token and
// nothing else (its client sends only that).
bool KeyIsCopilotLogin(std::string_view provider);

// `gh auth token`'s trimmed output, the one way Nimbo asks the GitHub
// client (the login menu offers it): empty when gh is missing, fails,
// prints nothing or takes longer than 2 seconds. Its stderr is dropped.
std::string GhAuthToken();

// The token of the Copilot device-code login (~/.config/nimbo/
// copilot_oauth.json, "access_token"); empty when there is none. It is the
// key lookup's one key for "copilot".
std::string CopilotLoginToken();

// ~/.config/nimbo/credentials.json; fails when HOME is unset or empty.
Result<std::string> GetCredentialsPath();

// A missing file or an unknown home gives an empty record; another read
// failure or text that does not decode as the record is an error.
Result<Credentials> LoadCredentials();

// Writes the file whole (temporary file + rename) with mode 0600, so a file
// that had looser bits ends up 0600 too; a missing directory is created 0700.
Status SaveCredentials(const Credentials& creds);

// The provider's key, never empty on success; otherwise the error
// "no API key found for provider '<name>'".
Result<std::string> GetAPIKeyWithFallback(const std::string& provider, const Config& cfg);

// The known providers, in table order, for which a key is found (variables,
// the credentials file read once, the settings; for copilot its device
// login). disabled_providers/enabled_providers are not applied.
std::vector<std::string> ListAvailableProviders(const Config& cfg);

// The JSON form: keys in declared order, empty fields left out.
platform::OrderedJson ToJSON(const Credentials& c);
platform::OrderedJson ToJSON(const OAuthToken& t);
Result<Credentials> DecodeCredentials(const platform::Json& obj);

}  // namespace nimbo::config
