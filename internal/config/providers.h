// The one table of model services: for each provider name what every other
// part of Nimbo needs to know about it.
//
//   const config::ProviderRow* row = config::FindProvider("groq");
//   if (row != nullptr) Use(row->key_vars, row->base_url, row->client);
//
// The key lookup (auth.h), `auth list`, `debug env`, the settings' key
// variables (fields.h), the model table (models.h), the provider dialog,
// the missing-key message and the provider factory all read these rows, so
// a fact about a service is written here once and nowhere else.
//
// Thread safety: constant data; any thread may read it.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::config {

// Which client speaks to a service. kChat is the generic chat-completions
// client at the row's base URL; kNone has no client of its own and can only
// be used with a base URL the user names in provider_config.
enum class ClientKind {
  kNone,
  kAnthropic,
  kOpenAI,
  kCopilot,
  kGoogle,
  kGoogleVertex,
  kBedrock,
  kChat
};

// US dollars per million tokens of each kind a service bills. A cache
// price kAsInput is not published apart: those tokens cost as input.
inline constexpr double kAsInput = -1;
struct Prices {
  double input = 0;
  double output = 0;
  double cache_write = kAsInput;
  double cache_read = kAsInput;
};

// What of an earlier reply's reasoning a chat service wants back with it.
// The services that want it refuse a tool turn without it, and others may
// refuse the unknown members.
enum class ReasoningEcho {
  kNone,
  // "reasoning_content" on assistant messages with tool calls (DeepSeek's
  // reasoner: required within a tool turn, not wanted on plain answers).
  kTextWithToolCalls,
  // "reasoning_details" on every assistant message that has them
  // (OpenRouter, which hands them to the model's own service).
  kDetails,
};

struct ProviderRow {
  std::string_view name;
  std::string_view display_name;
  // The variables that hold the key, tried in this order. For bedrock and
  // google-vertex the variable is not a key but the sign that the service
  // is set up (the clients read their credentials themselves).
  std::array<const char*, 2> key_vars{};  // null: none
  // Variables that must be set as well before a request can succeed
  // (bedrock signs with the secret key too).
  std::array<const char*, 1> needed_vars{};
  // Further variables the client reads (region, project, account, address).
  std::array<const char*, 3> other_vars{};
  // JSON keys of the credentials file and of the top-level settings field
  // that hold the key; empty: none.
  std::string_view credentials_key{};
  std::string_view config_key{};
  // Where the client sends requests; empty where the client builds its
  // address itself (Copilot, Gemini, Vertex AI, Bedrock) or has none.
  std::string_view base_url{};
  ClientKind client = ClientKind::kNone;
  // The default model; its facts are its line of the model table (models.h).
  std::string_view model_id{};
  // What a model's display name takes on after it on this service
  // ("Gemini 2.5 Flash (Vertex)").
  std::string_view name_suffix{};
  // What a model costs that the model table does not price: the prices of
  // the family the service is mostly used for.
  Prices prices{3, 15};
  // Billed by subscription (Copilot): no call costs anything, whatever the
  // model.
  bool subscription = false;
  // A model the table does not know is taken for a reasoning model: every
  // model OpenAI has lately released is one, and every model it serves
  // takes its output limit as "max_completion_tokens".
  bool reasoning_by_default = false;

  // What the chat-completions client needs of a service (openai_compatible.h).
  // Whether a stream asks for the usage chunk ("stream_options"); Mistral,
  // Perplexity and Cohere refuse the option (the first two send their counts
  // unasked).
  bool asks_usage = true;
  // What of an earlier reply's reasoning is sent back with it.
  ReasoningEcho reasoning_echo = ReasoningEcho::kNone;
  // Models that OpenAI serves only through its Responses API (the table's
  // ModelAPI::kResponses) go there.
  bool responses_api = false;
  // An empty key is taken from the key variables when the client is built.
  bool key_from_env = false;
  // A variable that, when set, is the whole base URL.
  const char* address_var = nullptr;
  // A variable naming an account, whose "/accounts/<id>" goes between the
  // base URL and `path`.
  const char* account_var = nullptr;
  // Added to the base URL when the user names none.
  std::string_view path{};

  bool takes_tools = true;
  // The provider dialog's line; empty: not offered there.
  std::string_view blurb{};
  // The login menu's line (label and grey note), the heading of its key
  // question and where the key is made; an empty label: not in the menu.
  std::string_view login_label{};
  std::string_view login_note{};
  std::string_view login_title{};
  std::string_view key_page{};
  // One of the services whose key the lookup knows (ListAvailableProviders).
  bool keyed = true;
};

// The rows. The first twenty are the keyed services in their fixed order;
// the last three have a default model but no client and no key variable.
inline constexpr ProviderRow kProviderRows[] = {
    {.name = "anthropic",
     .display_name = "Anthropic",
     .key_vars = {"ANTHROPIC_API_KEY"},
     .credentials_key = "anthropic_api_key",
     .config_key = "anthropic_api_key",
     .base_url = "https://api.anthropic.com/v1",
     .client = ClientKind::kAnthropic,
     .model_id = "claude-sonnet-4-5",
     .prices = {3, 15, 3.75, 0.30},
     .blurb = "Claude Opus 4.6, Sonnet 4.5, Opus 4.5, Haiku 4.5",
     .login_label = "Anthropic Claude ",
     .login_note = "(Sonnet 4)",
     .login_title = "Anthropic Claude",
     .key_page = "https://console.anthropic.com/settings/keys"},
    {.name = "openai",
     .display_name = "OpenAI",
     .key_vars = {"OPENAI_API_KEY"},
     .credentials_key = "openai_api_key",
     .config_key = "openai_api_key",
     .base_url = "https://api.openai.com/v1",
     .client = ClientKind::kOpenAI,
     .model_id = "gpt-5.1-codex",
     .prices = {2, 8, kAsInput, 0.50},
     .reasoning_by_default = true,
     .responses_api = true,
     .blurb = "GPT-5.2, GPT-5.1, o3, o4-mini",
     .login_label = "OpenAI GPT ",
     .login_note = "(GPT-4.1)",
     .login_title = "OpenAI GPT",
     .key_page = "https://platform.openai.com/api-keys"},
    // Its client sends the token of its own device login (`nimbo auth
    // copilot`) and nothing else, so no variable is read for its key; the
    // login menu still stores a GitHub token under credentials_key.
    {.name = "copilot",
     .display_name = "GitHub Copilot",
     .credentials_key = "github_token",
     .config_key = "github_token",
     .client = ClientKind::kCopilot,
     .model_id = "claude-sonnet-4.5",
     .name_suffix = " (Copilot)",
     .subscription = true,
     .responses_api = true,
     .blurb = "Claude, GPT-5, Gemini via GitHub",
     .login_label = "GitHub Copilot ",
     .login_note = "(OAuth)",
     .login_title = "GitHub Copilot",
     .key_page = "https://github.com/settings/tokens"},
    {.name = "google",
     .display_name = "Google Gemini",
     .key_vars = {"GOOGLE_API_KEY", "GEMINI_API_KEY"},
     .credentials_key = "google_api_key",
     .config_key = "google_api_key",
     .client = ClientKind::kGoogle,
     .model_id = "gemini-2.5-flash",
     .prices = {0.15, 0.60, kAsInput, 0.0375},
     .blurb = "Gemini 3 Flash/Pro, 2.5 Pro/Flash",
     .login_label = "Google Gemini ",
     .login_note = "(Gemini 2.5)",
     .login_title = "Google Gemini",
     .key_page = "https://aistudio.google.com/app/apikey"},
    {.name = "groq",
     .display_name = "Groq",
     .key_vars = {"GROQ_API_KEY"},
     .credentials_key = "groq_api_key",
     .config_key = "groq_api_key",
     .base_url = "https://api.groq.com/openai/v1",
     .client = ClientKind::kChat,
     .model_id = "llama-3.3-70b-versatile",
     .prices = {0.59, 0.79},
     .blurb = "Llama, Qwen, Kimi (ultra-fast)",
     .login_label = "Groq ",
     .login_note = "(Llama 3.3 70B)",
     .login_title = "Groq",
     .key_page = "https://console.groq.com/keys"},
    {.name = "openrouter",
     .display_name = "OpenRouter",
     .key_vars = {"OPENROUTER_API_KEY"},
     .credentials_key = "openrouter_api_key",
     .config_key = "openrouter_api_key",
     .base_url = "https://openrouter.ai/api/v1",
     .client = ClientKind::kChat,
     .model_id = "anthropic/claude-sonnet-4.5",
     .name_suffix = " (OpenRouter)",
     .prices = {3, 15},
     .reasoning_echo = ReasoningEcho::kDetails,
     .blurb = "Multi-provider gateway",
     .login_label = "OpenRouter ",
     .login_note = "(Multi-provider)",
     .login_title = "OpenRouter",
     .key_page = "https://openrouter.ai/keys"},
    {.name = "xai",
     .display_name = "xAI",
     .key_vars = {"XAI_API_KEY"},
     .credentials_key = "xai_api_key",
     .base_url = "https://api.x.ai/v1",
     .client = ClientKind::kChat,
     .model_id = "grok-4",
     .prices = {2, 10},
     .blurb = "Grok 4, Grok 3, Grok Code",
     .login_label = "xAI ",
     .login_note = "(Grok)",
     .login_title = "xAI (Grok)",
     .key_page = "https://console.x.ai"},
    {.name = "deepseek",
     .display_name = "DeepSeek",
     .key_vars = {"DEEPSEEK_API_KEY"},
     .credentials_key = "deepseek_api_key",
     .base_url = "https://api.deepseek.com/v1",
     .client = ClientKind::kChat,
     .model_id = "deepseek-chat",
     .prices = {0.14, 0.28, kAsInput, 0.014},
     .reasoning_echo = ReasoningEcho::kTextWithToolCalls,
     .blurb = "DeepSeek Chat, Reasoner",
     .login_label = "DeepSeek ",
     .login_note = "(DeepSeek V3)",
     .login_title = "DeepSeek",
     .key_page = "https://platform.deepseek.com/api_keys"},
    {.name = "mistral",
     .display_name = "Mistral",
     .key_vars = {"MISTRAL_API_KEY"},
     .credentials_key = "mistral_api_key",
     .base_url = "https://api.mistral.ai/v1",
     .client = ClientKind::kChat,
     .model_id = "devstral-medium-latest",
     .prices = {2, 6},
     .asks_usage = false,
     .blurb = "Devstral, Magistral, Codestral",
     .login_label = "Mistral AI ",
     .login_note = "(Mistral Large)",
     .login_title = "Mistral AI",
     .key_page = "https://console.mistral.ai/api-keys"},
    {.name = "deepinfra",
     .display_name = "DeepInfra",
     .key_vars = {"DEEPINFRA_API_KEY"},
     .credentials_key = "deepinfra_api_key",
     .base_url = "https://api.deepinfra.com/v1/openai",
     .client = ClientKind::kChat,
     .model_id = "deepseek-ai/DeepSeek-V3.2",
     .blurb = "GLM, Kimi, DeepSeek, GPT-OSS",
     .login_label = "DeepInfra ",
     .login_note = "(Llama/Qwen)",
     .login_title = "DeepInfra",
     .key_page = "https://deepinfra.com/dash/api_keys"},
    {.name = "cerebras",
     .display_name = "Cerebras",
     .key_vars = {"CEREBRAS_API_KEY"},
     .credentials_key = "cerebras_api_key",
     .base_url = "https://api.cerebras.ai/v1",
     .client = ClientKind::kChat,
     .model_id = "qwen-3-235b-a22b-instruct-2507",
     .blurb = "Qwen, GPT-OSS, GLM (fast)",
     .login_label = "Cerebras ",
     .login_note = "(Fast inference)",
     .login_title = "Cerebras",
     .key_page = "https://cloud.cerebras.ai"},
    {.name = "together",
     .display_name = "Together AI",
     .key_vars = {"TOGETHER_API_KEY", "TOGETHERAI_API_KEY"},
     .credentials_key = "together_api_key",
     .base_url = "https://api.together.xyz/v1",
     .client = ClientKind::kChat,
     .model_id = "meta-llama/Llama-3.3-70B-Instruct-Turbo",
     .name_suffix = " (Together)",
     .blurb = "Open models (fast inference)",
     .login_label = "Together AI ",
     .login_note = "(Open models)",
     .login_title = "Together AI",
     .key_page = "https://api.together.xyz/settings/api-keys"},
    // Cohere's chat-completions API lives under "/compatibility/v1" (its
    // "/v1" is its own chat API, where every call here is a 404).
    {.name = "cohere",
     .display_name = "Cohere",
     .key_vars = {"COHERE_API_KEY", "CO_API_KEY"},
     .credentials_key = "cohere_api_key",
     .base_url = "https://api.cohere.ai/compatibility/v1",
     .client = ClientKind::kChat,
     .model_id = "command-r-plus",
     .asks_usage = false,
     .blurb = "Command R+, Command R",
     .login_label = "Cohere ",
     .login_note = "(Command R)",
     .login_title = "Cohere",
     .key_page = "https://dashboard.cohere.com/api-keys"},
    {.name = "perplexity",
     .display_name = "Perplexity",
     .key_vars = {"PERPLEXITY_API_KEY"},
     .credentials_key = "perplexity_api_key",
     .base_url = "https://api.perplexity.ai",
     .client = ClientKind::kChat,
     .model_id = "sonar-pro",
     .asks_usage = false,
     .takes_tools = false,
     .blurb = "Sonar (web-grounded answers)",
     .login_label = "Perplexity ",
     .login_note = "(Sonar)",
     .login_title = "Perplexity AI",
     .key_page = "https://www.perplexity.ai/settings/api"},
    // The Azure client has no real resource unless one is named: without a
    // base_url it talks to a host under the reserved ".invalid" domain,
    // which no one can register, so the key cannot leak anywhere.
    {.name = "azure",
     .display_name = "Azure OpenAI",
     .key_vars = {"AZURE_OPENAI_API_KEY", "AZURE_API_KEY"},
     .credentials_key = "azure_api_key",
     .base_url = "https://your-resource.openai.azure.invalid",
     .client = ClientKind::kChat,
     .model_id = "gpt-5.1-codex",
     .name_suffix = " (Azure)",
     .responses_api = true,
     .blurb = "OpenAI models via Azure",
     .login_label = "Azure OpenAI ",
     .login_note = "(Enterprise)",
     .login_title = "Azure OpenAI",
     .key_page = "https://portal.azure.com"},
    {.name = "bedrock",
     .display_name = "Amazon Bedrock",
     .key_vars = {"AWS_ACCESS_KEY_ID"},
     .needed_vars = {"AWS_SECRET_ACCESS_KEY"},
     .other_vars = {"AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION", "AWS_REGION"},
     .client = ClientKind::kBedrock,
     .model_id = "anthropic.claude-sonnet-4-5-20250929-v1:0",
     .name_suffix = " (Bedrock)",
     .prices = {3, 15, 3.75, 0.30},
     .blurb = "Claude, Llama via AWS",
     .login_label = "AWS Bedrock ",
     .login_note = "(AWS creds)",
     .login_title = "AWS Bedrock",
     .key_page = "Set AWS_ACCESS_KEY_ID & AWS_SECRET_ACCESS_KEY"},
    {.name = "google-vertex",
     .display_name = "Google Vertex AI",
     .key_vars = {"GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT"},
     .other_vars = {"GOOGLE_CLOUD_REGION", "GOOGLE_ACCESS_TOKEN"},
     .client = ClientKind::kGoogleVertex,
     .model_id = "gemini-2.5-flash",
     .name_suffix = " (Vertex)",
     .prices = {0.15, 0.60, kAsInput, 0.0375},
     .blurb = "Gemini models via GCP"},
    {.name = "gitlab",
     .display_name = "GitLab Duo",
     .key_vars = {"GITLAB_TOKEN", "GITLAB_API_TOKEN"},
     .other_vars = {"GITLAB_API_URL"},
     .credentials_key = "gitlab_token",
     .base_url = "https://gitlab.com/api/v4/ai/v1",
     .client = ClientKind::kChat,
     .model_id = "duo-chat-sonnet-4-5",
     .name_suffix = " (GitLab)",
     .key_from_env = true,
     .address_var = "GITLAB_API_URL",
     .blurb = "Claude, GPT via GitLab",
     .login_label = "GitLab ",
     .login_note = "(GitLab AI)",
     .login_title = "GitLab AI",
     .key_page = "https://gitlab.com/-/user_settings/personal_access_tokens"},
    {.name = "cloudflare-workers-ai",
     .display_name = "Cloudflare Workers AI",
     .key_vars = {"CLOUDFLARE_API_TOKEN"},
     .other_vars = {"CLOUDFLARE_ACCOUNT_ID"},
     .credentials_key = "cloudflare_api_token",
     .base_url = "https://api.cloudflare.com/client/v4",
     .client = ClientKind::kChat,
     .model_id = "@cf/openai/gpt-oss-120b",
     .name_suffix = " (CF)",
     .key_from_env = true,
     .account_var = "CLOUDFLARE_ACCOUNT_ID",
     .path = "/ai/v1",
     .blurb = "GPT-OSS, Llama, Qwen on Edge",
     .login_label = "Cloudflare ",
     .login_note = "(Workers AI)",
     .login_title = "Cloudflare Workers AI",
     .key_page = "https://dash.cloudflare.com/profile/api-tokens"},
    {.name = "replicate",
     .display_name = "Replicate",
     .key_vars = {"REPLICATE_API_TOKEN"},
     .credentials_key = "replicate_api_token",
     .base_url = "https://api.replicate.com/v1",
     .client = ClientKind::kChat,
     .model_id = "meta/meta-llama-3-70b-instruct",
     .name_suffix = " (Replicate)",
     .takes_tools = false,
     .blurb = "Open models",
     .login_label = "Replicate ",
     .login_note = "(Open models)",
     .login_title = "Replicate",
     .key_page = "https://replicate.com/account/api-tokens"},
    {.name = "sambanova",
     .display_name = "SambaNova",
     .model_id = "Meta-Llama-3.3-70B-Instruct",
     .name_suffix = " (SambaNova)",
     .keyed = false},
    {.name = "fireworks",
     .display_name = "Fireworks AI",
     .model_id = "accounts/fireworks/models/llama-v3p3-70b-instruct",
     .name_suffix = " (Fireworks)",
     .keyed = false},
    {.name = "huggingface",
     .display_name = "Hugging Face",
     .model_id = "meta-llama/Llama-3.3-70B-Instruct",
     .name_suffix = " (HF)",
     .keyed = false},
};

// The key variables of a provider as the settings' key bindings take them
// (fields.h); both null for a name without variables.
constexpr std::array<const char*, 2> KeyVarsOf(std::string_view name) {
  for (const ProviderRow& r : kProviderRows) {
    if (r.name == name) return r.key_vars;
  }
  return {nullptr, nullptr};
}

// The variables of the six providers with a top-level key field, for the
// settings' key bindings (fields.h), evaluated here once.
namespace key_vars {
inline constexpr auto kAnthropic = KeyVarsOf("anthropic");
inline constexpr auto kOpenAI = KeyVarsOf("openai");
inline constexpr auto kCopilot = KeyVarsOf("copilot");
inline constexpr auto kGoogle = KeyVarsOf("google");
inline constexpr auto kGroq = KeyVarsOf("groq");
inline constexpr auto kOpenRouter = KeyVarsOf("openrouter");
}  // namespace key_vars

// Every row, the keyed services first in their fixed order.
std::span<const ProviderRow> Providers();
// The row of a name compared exactly; nullptr for any other name.
const ProviderRow* FindProvider(std::string_view name);

// The variables a key may come from, for `debug env`: every key, needed and
// other variable of the table, each once, in table order.
std::span<const std::string_view> ProviderVariables();

// The settings key that holds a provider's key: "provider_config.<name>.api_key".
std::string ProviderConfigKeyPath(std::string_view name);

// A provider without a key: what is missing and what mends it. Each front
// end lays it out its own way (MissingKeyMessage is the command line's and
// the HTTP API's; the interface shows an error line and a hint line).
struct MissingKey {
  std::string provider;
  // What is missing: a key, or for Copilot its own device login.
  std::string what = "API key";
  // The variables the key is read from, in the lookup's order (the first
  // is the one to set), and those that must be set beside it; both empty
  // where no variable can hold it (a key only the settings hold, Copilot's
  // login).
  std::vector<std::string> variables;
  std::vector<std::string> alsoNeeded;
  // The settings key that holds the key; empty where none can.
  std::string settingsKey;
  // The command that sets a key up and what it does ("set up
  // authentication"); empty where none can.
  std::string login;
  std::string loginDoes;
};
MissingKey MissingKeyFor(std::string_view provider);

// What `run` and the HTTP API say when no key was found: the login command
// and the variables really read for that provider (the settings key for a
// provider without variables), on several lines.
std::string MissingKeyMessage(std::string_view provider);

}  // namespace nimbo::config
