// The built-in default model of every known provider.
//
// DefaultModels() is filled once, on first use, and only read afterwards, so
// any thread may read it. Config::GetDefaultModel and Config::GetModelInfo
// (config.h) answer from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/json.h"

namespace nimbo::config {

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

// Provider name -> its default model; each row's `provider` equals its key.
const std::map<std::string, ModelInfo>& DefaultModels();

// The most output tokens a model is known to take, 0 when it is not known:
// the least of its rows in DefaultModels (matched by identifier) and of the
// services' published limits below 16384 for the models of the clients'
// built-in lists. A service refuses a request that asks for more (DeepSeek:
// "Invalid max_tokens value, the valid range of max_tokens is [1, 8192]").
int64_t KnownMaxOutput(std::string_view model);
// The output limit a request for `model` carries: max_tokens, or the
// model's known limit when that is lower.
int64_t OutputTokensFor(std::string_view model, int64_t max_tokens);

// False when a row of DefaultModels with this identifier says the model
// takes no tool definitions (Perplexity's "sonar-pro" refuses them); true
// for every other model.
bool ModelTakesTools(std::string_view model);

platform::OrderedJson ToJSON(const ModelInfo& m);

}  // namespace nimbo::config
