/*
 * Turns a front end's choices into a ready engine. NewClient looks up the provider's key, then
 * makes the client with the given factory or with provider::CreateProvider, and tags any failure
 * with the step where it happened. BuildEngine takes one copy of the settings, then uses a
 * supplied client or calls NewClient. It takes a supplied agent record or looks the agent up by
 * name, picks the registry, and hands everything to PromptEngine.
 */
#include "internal/engine/build.h"

#include <utility>

#include "internal/config/auth.h"

namespace nimbo::engine {

BuildResult<std::unique_ptr<provider::Provider>> NewClient(const config::Config& cfg,
                                                           const std::string& provider,
                                                           const ClientFactory& create) {
  Result<std::string> key = config::GetAPIKeyWithFallback(provider, cfg);
  // Tagged kKey with the lookup's own error, so callers can tell a missing key from a failed
  // client.
  if (!key) return std::unexpected(BuildFailure{BuildFailure::Step::kKey, key.error()});
  // The factory is used only when set; otherwise the provider's own constructor, which also gets
  // the settings.
  Result<std::unique_ptr<provider::Provider>> client =
      create ? create(provider, std::move(*key))
             : provider::CreateProvider(provider, std::move(*key), cfg);
  if (!client) return std::unexpected(BuildFailure{BuildFailure::Step::kClient, client.error()});
  return std::move(*client);
}

BuildResult<std::unique_ptr<PromptEngine>> BuildEngine(session::Store& store,
                                                       SharedConfig& settings,
                                                       EngineChoices choices) {
  // The client and the agent are both chosen from this one copy.
  const config::Config cfg = settings.Copy();
  std::shared_ptr<provider::Provider> client = std::move(choices.client);
  // A supplied client skips the key lookup entirely.
  if (!client) {
    auto made = NewClient(cfg, choices.provider, choices.create_client);
    if (!made) return std::unexpected(std::move(made.error()));
    client = std::move(*made);
  }
  // A prebuilt agent record takes precedence over the agent name.
  agent::Agent agent = choices.agent_record ? std::move(*choices.agent_record)
                                            : agent::GetAgent(choices.agent, &cfg);
  // A null registry means the global registry.
  tool::Registry& registry = choices.registry ? *choices.registry : tool::GetRegistry();
  return std::make_unique<PromptEngine>(store, std::move(client), settings, std::move(agent),
                                        registry);
}

}  // namespace nimbo::engine
