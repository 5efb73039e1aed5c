// The turn loop.
//
// A PromptEngine runs one agent turn at a time: it stores the prompt in a
// session, calls the model with the session's history, the agent's system
// prompt and its tools, stores the answer, runs the tool calls the answer
// asks for (after the doom-loop and permission checks), stores their
// results and calls the model again, until the model has finished, a call
// was blocked, the context window is full, the step budget is spent, the
// model service fails for good or the caller cancels.
//
//   SharedConfig settings(std::move(cfg));
//   auto engine = BuildEngine(store, settings, {.provider = "anthropic", .agent = "coder"});
//   if (!engine) return Report(engine.error());
//   (*engine)->OnStream([](StreamEvent ev) { Show(ev); });
//   Status st = (*engine)->Run(ctx, sessionID, "fix the failing test");
//
// Everything the turn produces goes into the session through the Store;
// progress leaves the engine only as StreamEvent values handed to the one
// listener, synchronously on the thread that called Run.
//
// Thread-safety: Run works entirely on the caller's thread and holds no lock
// of its own; one engine runs one turn at a time, and OnStream is called
// between turns. Turns of one session, whichever engines run them, take
// their turns one after another (Store::Turns): Run first waits for the
// turn of the session that is running. The settings are read under SharedConfig's lock at each
// use, so other threads may change them while a turn runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/engine/assembly.h"
#include "internal/engine/checks.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/provider/provider.h"
#include "internal/session/session.h"
#include "internal/snapshot/snapshot.h"
#include "internal/tool/tool.h"

namespace nimbo::engine {

// The settings record that the threads of one process share (the HTTP
// server, the terminal interface and the turns they run), with the one lock
// that guards every read and change of it.
class SharedConfig {
 public:
  explicit SharedConfig(config::Config cfg) : cfg_(std::move(cfg)) {}
  SharedConfig(const SharedConfig&) = delete;
  SharedConfig& operator=(const SharedConfig&) = delete;

  // Runs `fn(const config::Config&)` under the read lock and returns its
  // result. `fn` must not block for long nor call back into this object.
  template <typename Fn>
  auto Read(Fn&& fn) const {
    platform::ReaderLock lock(mu_);
    return fn(static_cast<const config::Config&>(cfg_));
  }
  // Runs `fn(config::Config&)` under the write lock.
  template <typename Fn>
  auto Update(Fn&& fn) {
    platform::WriterLock lock(mu_);
    return fn(cfg_);
  }
  // A copy taken under the read lock.
  config::Config Copy() const {
    platform::ReaderLock lock(mu_);
    return cfg_;
  }

 private:
  mutable platform::SharedMutex mu_;
  config::Config cfg_ GUARDED_BY(mu_);
};

// The event types, in the words the listeners and the HTTP API see.
inline constexpr std::string_view kEventStepStart = "step_start";
inline constexpr std::string_view kEventText = "text";
inline constexpr std::string_view kEventThinking = "thinking";
inline constexpr std::string_view kEventRetry = "retry";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventStepEnd = "step_end";
inline constexpr std::string_view kEventCompaction = "compaction";
inline constexpr std::string_view kEventDone = "done";
inline constexpr std::string_view kEventToolStart = "tool_start";
inline constexpr std::string_view kEventToolEnd = "tool_end";

// What a cancelled turn leaves in the session: the reply it cut short is
// stored with the text shown so far and the finish reason
// session::StopReason::kInterrupted, and the result of each call it cut
// short or kept from running has the status session::CallStatus::kCancelled.

// One report of a running turn. Which fields an event fills depends on its
// type:
//   step_start   none (only with snapshots on)
//   text         Content: a piece of streamed answer text (a reply that was
//                not streamed: its whole text, once)
//   thinking     Content: a piece of streamed reasoning
//   retry        Content: the retry message; Attempt (1..10); NextAt
//   error        Content: the model failure's own text, a doom-loop report,
//                the files a snapshot could not read, or why an answer ended
//                early (StopNotice: cut, refused, filtered; the turn goes on)
//   step_end     Tokens (input and output); Cost (only with snapshots on)
//   compaction   Content: "Context overflow detected, compacting..."
//   done         none
//   tool_start   Content: "Running <tool>..."; ToolID; ToolName
//   tool_end     ToolID; ToolName; Content "Permission denied" when refused
struct StreamEvent {
  std::string Type{};
  std::string Content{};
  std::string ToolID{};
  std::string ToolName{};
  int64_t Attempt = 0;
  int64_t NextAt = 0;  // Unix milliseconds
  std::optional<session::StepTokens> Tokens{};
  double Cost = 0;
};

// {"type", "content", "tool_id", "tool_name", "attempt", "next_at",
// "tokens", "cost"}; every key but "type" left out when empty or zero;
// "tokens" carries all five counts.
platform::OrderedJson ToJSON(const StreamEvent& e);

// The context-overflow test of a reply: with prompt tokens reported (the
// input and the cache reads and writes) and a known context window, true
// when the prompt plus the output exceed the window less
// the output reserve (the model's maximum output, 16384 when that is 0 or
// larger).
bool IsOverflow(const provider::Usage& usage, const config::ModelInfo& info);

// The message's token counts from the reply's usage, kind by kind.
void SetTokens(session::Message& m, const provider::Usage& usage);

class PromptEngine {
 public:
  using Listener = std::function<void(StreamEvent)>;
  // The wait before a retry; the real one is SleepWithAbort. Fails when
  // `abort` was cancelled during the wait.
  using Sleeper = std::function<nimbo::Status(std::chrono::nanoseconds, const Context& abort)>;

  // Built by BuildEngine (build.h). With the `snapshot` setting on it owns
  // a Snapshot of the process's working directory kept in "<settings
  // dir>/snapshot". Runs no command and cannot fail.
  PromptEngine(session::Store& store, std::shared_ptr<provider::Provider> provider,
               SharedConfig& settings, agent::Agent agent, tool::Registry& registry);
  PromptEngine(const PromptEngine&) = delete;
  PromptEngine& operator=(const PromptEngine&) = delete;

  // Sets the listener; a later call replaces it. Not during a turn.
  void OnStream(Listener listener) { onChunk_ = std::move(listener); }

  // Runs one turn of session `sessionID` for `text`, once any turn of the
  // session that runs or waits already has ended. Returns when the turn has
  // ended; its events have all been delivered by then, and the session is
  // idle again whichever way the turn ended, unless another turn waits.
  // Errors: "failed to add user message: ...", the store's errors, the
  // cancellation's error (also while waiting: nothing is stored then),
  // "LLM error: ...", "max steps (N) reached", and "no answer: ..." for a
  // reply that ended early with nothing in it (it is stored, with its
  // finish reason).
  // The times it records (its messages' CreatedAt, a retry's next_at) are
  // read from the store's clock, so that a message and its session's
  // UpdatedAt come from one clock.
  nimbo::Status Run(const Context& ctx, const std::string& sessionID, const std::string& text);

  // For tests: replaces the retry wait.
  void SetSleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }
  // True when the engine takes snapshots (the `snapshot` setting was on
  // when it was built).
  bool HasSnapshot() const { return snapshot_.has_value(); }

 private:
  // What one step sends, with the settings it was built under.
  struct StepRequest {
    provider::MessageRequest Request{};
    bool Streaming = false;
    bool Compaction = false;
    config::ModelInfo ModelInfo{};
    std::string ProviderName{};
  };
  // The stored results of one step's tool calls; Blocked when a call was
  // refused (permission or doom loop), which ends the turn.
  struct ToolRound {
    std::vector<session::Part> Results{};
    bool Blocked = false;
  };

  // The phases of one step, in the order Run takes them. The snapshot work
  // (the "before" state ahead of the request, the patch of a step that ran
  // tools) is SnapshotRecorder's (prompt.cc).
  //
  // Request: the session's history as the model sees it, under the current
  // settings. Holds no snapshot of the session once it returns.
  Result<StepRequest> buildRequest(const std::string& sessionID, const std::string& system);
  // The model call, streamed when the settings and a listener ask for it;
  // `shown` gathers the text handed to the listener.
  AssembledReply callModel(const Context& ctx, const StepRequest& step, std::string& shown);
  // Retry: Ok after waiting out the delay when `failure` is worth another
  // attempt (and attempts remain); the turn's final error otherwise. The
  // turn says "retry" meanwhile.
  nimbo::Status retryAfter(const Context& ctx, session::Turn& turn, const Error& failure,
                           int& attempt);
  // Tool calls: the doom-loop and permission checks, then each allowed call.
  // A call in `cut` (cutToolCalls) is not run: its result is the text
  // given there.
  ToolRound runToolCalls(const Context& ctx, const std::string& sessionID,
                         const std::vector<session::Part>& parts,
                         const std::vector<std::pair<std::string, std::string>>& cut,
                         std::vector<ToolCallRecord>& history, const std::string& workDir);

  void emit(StreamEvent ev) const;
  std::vector<provider::Tool> offeredTools() const;
  tool::ToolContext toolContext(const Context& ctx, const std::string& sessionID,
                                const std::string& workDir) const;

  session::Store& store_;
  std::shared_ptr<provider::Provider> provider_;
  SharedConfig& settings_;
  const agent::Agent agent_;
  tool::Registry& registry_;
  Listener onChunk_;
  std::optional<snapshot::Snapshot> snapshot_;
  Sleeper sleep_;
};

}  // namespace nimbo::engine
