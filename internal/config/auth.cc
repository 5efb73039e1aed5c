/*
 * Builds the provider key table from the provider list and finds each provider's key in the
 * environment, the credentials file or the settings. It also reads and writes that file's JSON and
 * reads the Copilot login token. kCredentialsFields ties each JSON key to its Credentials member.
 * One table drives encoding, decoding and the link from a provider row to its field.
 * ProviderEnvVars is built once and shared. GetAPIKeyWithFallback and ListAvailableProviders both
 * read the table and reload the files on every call.
 */
#include "internal/config/auth.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "internal/config/fields.h"
#include "internal/config/providers.h"
#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::config {

namespace {

namespace path = platform::path;
using platform::Json;
using platform::OrderedJson;

// `gh auth token` normally answers at once; past this it is stopped so a
// provider listing never hangs on a broken GitHub client.
constexpr std::chrono::milliseconds kGhTimeout{2000};

// Pairs a JSON key with a pointer to a Credentials member, so one loop can read or write any field
// by name.
struct CredentialsField {
  const char* key;
  std::string Credentials::*field;
};

// Declared order of the record, which is also the order in the file.
constexpr CredentialsField kCredentialsFields[] = {
    {"anthropic_api_key", &Credentials::anthropic_api_key},
    {"openai_api_key", &Credentials::openai_api_key},
    {"github_token", &Credentials::github_token},
    {"google_api_key", &Credentials::google_api_key},
    {"groq_api_key", &Credentials::groq_api_key},
    {"openrouter_api_key", &Credentials::openrouter_api_key},
    {"xai_api_key", &Credentials::xai_api_key},
    {"deepinfra_api_key", &Credentials::deepinfra_api_key},
    {"cerebras_api_key", &Credentials::cerebras_api_key},
    {"deepseek_api_key", &Credentials::deepseek_api_key},
    {"mistral_api_key", &Credentials::mistral_api_key},
    {"cohere_api_key", &Credentials::cohere_api_key},
    {"together_api_key", &Credentials::together_api_key},
    {"perplexity_api_key", &Credentials::perplexity_api_key},
    {"replicate_api_token", &Credentials::replicate_api_token},
    {"azure_api_key", &Credentials::azure_api_key},
    {"gitlab_token", &Credentials::gitlab_token},
    {"cloudflare_api_token", &Credentials::cloudflare_api_token},
};

// An unset variable and one set to the empty string both give an empty result, and callers treat
// the two alike.
std::string EnvValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The first key variable that is set, provided every variable the service
// also needs is set: an access key without its secret would pass the check
// only to fail at the first request with another message.
std::string FromEnvironment(const ProviderKeySource& row) {
  // Needed variables are checked before any key variable: with a key variable set but a needed one
  // empty, the row gives nothing.
  for (const std::string& var : row.needed_vars) {
    if (EnvValue(var).empty()) return "";
  }
  for (const std::string& var : row.env_vars) {
    if (std::string v = EnvValue(var); !v.empty()) return v;
  }
  return "";
}

// Gives empty when the file was not loaded (nullopt) or the provider has no field in the record.
std::string FromCredentials(const ProviderKeySource& row, const std::optional<Credentials>& creds) {
  if (!creds || row.credentials_field == nullptr) return "";
  return (*creds).*row.credentials_field;
}

}  // namespace

namespace {

// Linear search of the key table; a provider not in the table, or not keyed, gives null.
const ProviderKeySource* FindRow(std::string_view provider) {
  for (const ProviderKeySource& row : ProviderEnvVars()) {
    if (row.provider == provider) return &row;
  }
  return nullptr;
}

// All five fields go through the reader, and the reader's status afterwards decides the result.
Status DecodeOAuthToken(const Json& v, OAuthToken& out) {
  platform::JsonReader r(v, "OAuthToken");
  r.Str("access_token", out.access_token);
  r.Str("refresh_token", out.refresh_token);
  r.Int("expires_at", out.expires_at);
  r.Str("account_id", out.account_id);
  r.Str("token_type", out.token_type);
  return r.Status();
}

}  // namespace

// A stored time of 0 means no expiry. Otherwise the token is expired only once the current Unix
// second is past expires_at: with expires_at 1000 it is not expired at 1000 and is expired at
// 1001.
bool OAuthToken::IsExpired() const {
  if (expires_at == 0) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return expires_at < now;
}

// Built on the first call as a function-local static and returned by reference after that.
// Providers that are not keyed are skipped, and null entries in the variable lists are dropped.
// When no kCredentialsFields entry matches, credentials_field stays null.
const std::vector<ProviderKeySource>& ProviderEnvVars() {
  static const std::vector<ProviderKeySource> rows = [] {
    std::vector<ProviderKeySource> out;
    for (const ProviderRow& p : Providers()) {
      if (!p.keyed) continue;
      ProviderKeySource row{.provider = std::string(p.name)};
      for (const char* v : p.key_vars) {
        if (v != nullptr) row.env_vars.emplace_back(v);
      }
      for (const char* v : p.needed_vars) {
        if (v != nullptr) row.needed_vars.emplace_back(v);
      }
      for (const CredentialsField& f : kCredentialsFields) {
        if (f.key == p.credentials_key) row.credentials_field = f.field;
      }
      row.config_field = ConfigKeyField(p.config_key);
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

// Unknown providers give false.
bool KeyIsCopilotLogin(std::string_view provider) {
  const ProviderRow* row = FindProvider(provider);
  return row != nullptr && row->client == ClientKind::kCopilot;
}

// A process that cannot start, exits non-zero or times out gives empty. Otherwise stdout is
// returned with surrounding whitespace trimmed.
std::string GhAuthToken() {
  platform::Command cmd;
  cmd.argv = {"gh", "auth", "token"};
  cmd.timeout = kGhTimeout;
  auto r = platform::RunProcess(Context::Background(), cmd);
  if (!r || r->exit_error || r->timed_out) return "";
  return std::string(platform::TrimSpace(r->out));
}

std::string KeyFromEnvironment(const ProviderKeySource& row) { return FromEnvironment(row); }

// access_token is written even when empty; every other field is left out when empty or zero.
// OrderedJson keeps insertion order, so the file shows the fields in this order.
OrderedJson ToJSON(const OAuthToken& t) {
  OrderedJson j = OrderedJson::object();
  j["access_token"] = t.access_token;
  if (!t.refresh_token.empty()) j["refresh_token"] = t.refresh_token;
  if (t.expires_at != 0) j["expires_at"] = t.expires_at;
  if (!t.account_id.empty()) j["account_id"] = t.account_id;
  if (!t.token_type.empty()) j["token_type"] = t.token_type;
  return j;
}

// Both nested objects are left out when empty. Their entries come out in std::map order, sorted by
// name.
OrderedJson ToJSON(const Credentials& c) {
  OrderedJson j = OrderedJson::object();
  for (const CredentialsField& f : kCredentialsFields) {
    if (!(c.*f.field).empty()) j[f.key] = c.*f.field;
  }
  if (!c.custom_providers.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [name, key] : c.custom_providers) m[name] = key;
    j["custom_providers"] = std::move(m);
  }
  if (!c.oauth_tokens.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [name, token] : c.oauth_tokens) m[name] = ToJSON(token);
    j["oauth_tokens"] = std::move(m);
  }
  return j;
}

// Every known key is read through the reader. The oauth_tokens callback rejects a value that is
// not an object and stops at the first token that fails to decode, returning that token's error.
Result<Credentials> DecodeCredentials(const Json& obj) {
  Credentials c;
  platform::JsonReader r(obj, "Credentials");
  for (const CredentialsField& f : kCredentialsFields) r.Str(f.key, c.*f.field);
  r.StrMap("custom_providers", c.custom_providers);
  r.Object("oauth_tokens", [&](const Json& v) -> Status {
    if (!v.is_object()) {
      return Failf("json: cannot unmarshal {} into field Credentials.oauth_tokens of type map",
                   platform::JsonKind(v));
    }
    for (const auto& [name, tv] : v.items()) {
      OAuthToken t;
      if (auto st = DecodeOAuthToken(tv, t); !st) return st;
      c.oauth_tokens[name] = std::move(t);
    }
    return Ok();
  });
  if (auto st = r.Status(); !st) return Fail(st.error());
  return c;
}

// Every failure (no home, unreadable file, bad JSON, missing or non-string access_token) gives
// empty rather than an error.
std::string CopilotLoginToken() {
  const std::string home = EnvHome();
  if (home.empty()) return "";
  auto text = platform::ReadFile(path::Join({home, ".config", "nimbo", "copilot_oauth.json"}));
  if (!text) return "";
  auto parsed = platform::ParseJSON(*text);
  if (!parsed || !parsed->is_object()) return "";
  const platform::Json* token = platform::FindKey(*parsed, "access_token");
  if (token == nullptr || !token->is_string()) return "";
  return token->get<std::string>();
}

// Only the home directory is checked here; whether the file exists is left to the reader.
Result<std::string> GetCredentialsPath() {
  const std::string home = EnvHome();
  if (home.empty()) return Fail("cannot find the home directory: $HOME is not set");
  return path::Join({home, ".config", "nimbo", "credentials.json"});
}

// A missing HOME and a missing file both give an empty record, not an error. Any other read
// failure, and any parse or decode failure, is wrapped with a message.
Result<Credentials> LoadCredentials() {
  auto p = GetCredentialsPath();
  if (!p) return Credentials{};
  auto text = platform::ReadFile(*p);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotFound)) return Credentials{};
    return FailWrap("failed to read credentials file", text.error());
  }
  auto parsed = platform::ParseJSON(*text);
  if (!parsed) return FailWrap("failed to parse credentials file", parsed.error());
  auto creds = DecodeCredentials(*parsed);
  if (!creds) return FailWrap("failed to parse credentials file", creds.error());
  return creds;
}

// The path error, such as an unset HOME, is passed on as it is.
Status SaveCredentials(const Credentials& creds) {
  auto p = GetCredentialsPath();
  if (!p) return Fail(p.error());
  if (auto st = platform::MkdirAll(path::Dir(*p), 0700); !st) {
    return FailWrap("failed to create credentials directory", st.error());
  }
  // A fresh file renamed into place always carries 0600, whatever bits an
  // earlier credentials file had.
  if (auto st = platform::WriteFileAtomic(*p, platform::MarshalIndent(ToJSON(creds)), 0600); !st) {
    return FailWrap("failed to write credentials file", st.error());
  }
  return Ok();
}

// The sources are tried in order. For copilot only the login token counts. Otherwise the
// environment comes first, then the credentials file (only when the row has a field there), then
// cfg.GetAPIKey. For example, with the variable empty, the file field empty and the settings
// holding a key, the settings key is returned.
Result<std::string> GetAPIKeyWithFallback(const std::string& provider, const Config& cfg) {
  if (KeyIsCopilotLogin(provider)) {
    if (std::string key = CopilotLoginToken(); !key.empty()) return key;
    return Failf("no API key found for provider '{}'", provider);
  }
  const ProviderKeySource* row = FindRow(provider);
  if (row != nullptr) {
    if (std::string key = FromEnvironment(*row); !key.empty()) return key;
  }
  if (row != nullptr && row->credentials_field != nullptr) {
    // An unreadable or malformed file must not hide a key the settings hold.
    std::optional<Credentials> creds;
    // A load error is dropped, and creds stays nullopt so FromCredentials gives empty.
    if (auto loaded = LoadCredentials()) creds = std::move(*loaded);
    if (std::string key = FromCredentials(*row, creds); !key.empty()) return key;
  }
  if (std::string key = cfg.GetAPIKey(provider); !key.empty()) return key;
  return Failf("no API key found for provider '{}'", provider);
}

// The credentials file is loaded once before the loop, and a load failure counts as no file. A row
// is listed when any source gives a key, checked in the same order as GetAPIKeyWithFallback.
std::vector<std::string> ListAvailableProviders(const Config& cfg) {
  std::optional<Credentials> creds;
  if (auto loaded = LoadCredentials()) creds = std::move(*loaded);
  std::vector<std::string> out;
  for (const ProviderKeySource& row : ProviderEnvVars()) {
    // A copilot row rereads the login file here instead of using creds.
    const bool found = KeyIsCopilotLogin(row.provider) ? !CopilotLoginToken().empty()
                                                       : !FromEnvironment(row).empty() ||
                                                             !FromCredentials(row, creds).empty() ||
                                                             !cfg.GetAPIKey(row.provider).empty();
    if (found) out.push_back(row.provider);
  }
  return out;
}

}  // namespace nimbo::config
