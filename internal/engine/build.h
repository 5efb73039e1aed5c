// The one way to build an engine.
//
// Every front end gets its engine here: `nimbo run` for its one turn, the
// HTTP server for each prompt, the interface for its first prompt and after
// a change of provider or agent; the tests and benchmarks too, with the
// clients and agents they script. The key lookup, the model client, the
// agent and the tools are wired in this one place.
//
//   auto built = engine::BuildEngine(store, settings,
//                                    {.provider = "anthropic", .agent = "coder"});
//   if (!built) return Report(built.error());
//   Status st = (*built)->Run(ctx, sessionID, "fix the failing test");
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/engine/prompt.h"
#include "internal/platform/error.h"
#include "internal/provider/provider.h"
#include "internal/session/session.h"
#include "internal/tool/tool.h"

namespace nimbo::engine {

// Makes the model client of a provider from its key.
using ClientFactory = std::function<Result<std::unique_ptr<provider::Provider>>(
    const std::string& provider, std::string key)>;

// What a front end chooses for its engine.
struct EngineChoices {
  // The model service: its key is looked up and its client made.
  std::string provider{};
  // The agent, by name (agent::GetAgent, with the settings).
  std::string agent{};
  // A client made already (tests, benchmarks): no key is looked up.
  std::shared_ptr<provider::Provider> client{};
  // An agent record made already, in place of `agent` (tests that change
  // its steps or rules).
  std::optional<agent::Agent> agent_record{};
  // Makes the client; unset: provider::CreateProvider.
  ClientFactory create_client{};
  // The tools; unset: tool::GetRegistry().
  tool::Registry* registry = nullptr;
};

// Where a build stopped, with that step's own error: the front ends word a
// missing key each their own way (a hint to log in, an HTTP 401).
struct BuildFailure {
  enum class Step { kKey, kClient };
  Step step = Step::kKey;
  Error error{};
};

template <typename T>
using BuildResult = std::expected<T, BuildFailure>;

// The client of `provider`: its key (config::GetAPIKeyWithFallback on
// `cfg`), then the client made with it. Runs no model call; the lookup may
// run the GitHub command-line client.
BuildResult<std::unique_ptr<provider::Provider>> NewClient(const config::Config& cfg,
                                                           const std::string& provider,
                                                           const ClientFactory& create = {});

// A ready engine over `store` and `settings`, which must outlive it. The
// key, the client and the agent are looked up on one copy of the settings,
// taken once. With the `snapshot` setting on, the engine owns a Snapshot of
// the process's working directory (PromptEngine).
BuildResult<std::unique_ptr<PromptEngine>> BuildEngine(session::Store& store,
                                                       SharedConfig& settings,
                                                       EngineChoices choices);

}  // namespace nimbo::engine
