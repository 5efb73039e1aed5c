// The one table of model facts, and the default model of every provider.
//
// Each known model is one line of the table (models.cc): its identifier,
// the services whose built-in lists show it, how it is called (chat
// completions or OpenAI's Responses API, reasoning or not, temperature or
// not, tools or not), its context and output limits and its prices. The
// clients' Models(), their request building, the step cost, DefaultModels,
// `nimbo models` and the interface's dialogs all read it:
//
//   const config::ModelFacts f = config::FactsOf("openai", "gpt-5.1-codex");
//   if (f.api == config::ModelAPI::kResponses) ...;
//   double cost = config::CostOf("anthropic", "claude-sonnet-4-5", {.input = 472, ...});
//
// A model is looked up by its identifier, on the line that names the
// service when the service bills it apart, else on any line: an identifier
// names the same model wherever it is sent (OpenAI's "gpt-4o" also on Azure,
// Gemini's models also on Vertex AI, where they cost the same). An
// identifier with a date stamp the table lacks ("o3-2025-04-16") is the
// model it dates. A model not in the table takes its service row's defaults
// (config/providers.h).
//
// Everything here is constant or filled once on first use, so any thread
// may read it.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/providers.h"
#include "internal/platform/json.h"

namespace nimbo::config {

// Which of OpenAI's APIs serves a model: chat completions, or only the
// Responses API (the codex and "-pro" models, which chat completions
// answers with 404 "only supported in v1/responses").
enum class ModelAPI { kChat, kResponses };

// How a model is called.
struct ModelKind {
  ModelAPI api = ModelAPI::kChat;
  // One of OpenAI's reasoning models (the o-series, the GPT-5 family,
  // codex-mini), as OpenAI, Azure and Copilot serve them: they take no
  // sampling settings and take their output limit as
  // "max_completion_tokens". Other services' thinking models, and OpenAI's
  // behind OpenRouter (which takes every model alike), need nothing
  // different and are not marked.
  bool reasoning = false;
  bool temperature = true;  // takes a sampling temperature
  bool tools = true;        // takes tool definitions
};

// The services that list a model, one bit per row of kProviderRows.
using ServiceSet = uint32_t;
static_assert(std::size(kProviderRows) <= 32);

// The set of the named services; a name without a row does not compile.
template <typename... Names>
consteval ServiceSet By(Names... names) {
  ServiceSet set = 0;
  for (std::string_view name : {std::string_view(names)...}) {
    size_t i = 0;
    while (i < std::size(kProviderRows) && kProviderRows[i].name != name) ++i;
    if (i == std::size(kProviderRows)) throw "no provider row of this name";
    set |= ServiceSet{1} << i;
  }
  return set;
}
// A line no client lists: a default model its service's list does not show.
inline constexpr ServiceSet kListedByNone = 0;

struct ModelLimits {
  int context_window = 0;  // tokens; 0: as the service's default model
  int max_output = 0;      // tokens; 0: not known
};

// One line of the table.
struct ModelLine {
  std::string_view id;
  // Whose Models() show it, in table order.
  ServiceSet listed_by = 0;
  ModelKind kind{};
  // Unset: as the service's row prices any model it does not know.
  std::optional<Prices> prices{};
  ModelLimits limits{};
  std::string_view name{};  // display name; empty: the identifier
};

// Every line, in the order the clients list them.
std::span<const ModelLine> ModelLines();

// The line of a model as a service serves it (see the top); nullptr when the
// table does not know it. An empty provider takes any line of the model.
const ModelLine* FindModel(std::string_view provider, std::string_view model);

// What a service's client and the step cost need of one model: its line
// with what the line leaves open taken from the service's row.
struct ModelFacts {
  const ModelLine* line = nullptr;  // nullptr: not in the table
  ModelKind kind{};
  int context_window = 0;
  int max_output = 0;  // 0: not known
  Prices prices{};
};
ModelFacts FactsOf(std::string_view provider, std::string_view model);

// The identifiers a provider's client lists, in table order; empty for a
// name the table does not know.
std::vector<std::string> ModelsOf(std::string_view provider);

// Token counts of one model call by the kinds a service bills. The input
// kinds are apart from each other: `input` is what is billed at the full
// input rate, the cache counts are not in it. `output` holds every output
// token, the reasoning among them (`reasoning` says how many).
struct TokenCounts {
  int64_t input = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
};

// US dollars for those counts of `model` on `provider`, each kind at its
// price (a cache kind without a price of its own at the input price).
double CostOf(std::string_view provider, std::string_view model, const TokenCounts& counts);

// A cost as `stats` and the interface show it: "$" and the dollars to the
// billionth, without trailing zeros ("$0.013251", "$0").
std::string FormatCost(double dollars);

// A model's description; every field is always written in its JSON form.
struct ModelInfo {
  std::string id;    // the identifier sent to the service
  std::string name;  // display name
  std::string provider;
  int context_window = 0;  // tokens
  int max_output = 0;      // tokens
  bool supports_tools = false;

  bool operator==(const ModelInfo&) const = default;
};

// Used when neither the settings nor the table name a model.
inline constexpr const char* kFallbackModel = "claude-sonnet-4-20250514";
inline constexpr int kFallbackContextWindow = 128000;
inline constexpr int kFallbackMaxOutput = 8192;

// Provider name -> its default model (the row's model_id, described by its
// line of the table); each row's `provider` equals its key.
const std::map<std::string, ModelInfo>& DefaultModels();

// The name a model is shown by on a provider: its line's name with the
// row's suffix, else the identifier.
std::string DisplayName(std::string_view provider, std::string_view model);

// The most output tokens a model is known to take, 0 when it is not known:
// its line's limit (on the provider's line when a provider is given, else
// the least of its lines). A service refuses a request that asks for more
// (DeepSeek: "Invalid max_tokens value, the valid range of max_tokens is
// [1, 8192]").
int64_t KnownMaxOutput(std::string_view model, std::string_view provider = {});
// The output limit a request for `model` carries: max_tokens, or the
// model's known limit when that is lower.
int64_t OutputTokensFor(std::string_view model, int64_t max_tokens, std::string_view provider = {});

// False when the table says the model takes no tool definitions
// (Perplexity's "sonar-pro" refuses them); true for every other model.
bool ModelTakesTools(std::string_view model);

platform::OrderedJson ToJSON(const ModelInfo& m);

}  // namespace nimbo::config
