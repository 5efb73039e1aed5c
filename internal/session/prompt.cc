#include "internal/session/prompt.h"

#include <future>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/prompt.h"
#include "internal/platform/path.h"
#include "internal/platform/time.h"
#include "internal/session/assembly.h"
#include "internal/session/checks.h"
#include "internal/session/compaction.h"
#include "internal/session/retry.h"

namespace nimbo::session {
namespace {

constexpr int64_t kDefaultSteps = 50;
constexpr int kMaxRetries = 10;
constexpr int64_t kMaxOutputReserve = 16384;
constexpr int kDoomLoopCalls = 3;

constexpr std::string_view kPermissionDenied =
    "Permission denied: this tool is not allowed for the current agent";

// Sets the session idle again however Run leaves, after its last event,
// unless another turn still runs on it.
class IdleGuard {
 public:
  IdleGuard(Store& store, std::string id) : store_(store), id_(std::move(id)) {}
  ~IdleGuard() {
    store_.StatusManager().TurnEnded(
        id_, [&] { (void)store_.UpdateStatus(id_, std::string(kStatusIdle)); });
  }
  IdleGuard(const IdleGuard&) = delete;
  IdleGuard& operator=(const IdleGuard&) = delete;

 private:
  Store& store_;
  std::string id_;
};

Error CancelledError(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return CanceledError();
}

// Runs `fn` on a thread of its own; where no thread can be had, on the
// thread that later waits for the result.
template <typename F>
auto Spawn(F fn) -> std::future<std::invoke_result_t<F&>> {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(fn));
  }
}

// What a step that ran tools changed: the state after its calls and the
// files that differ from its "before" state.
struct PatchOutcome {
  std::string Before{};
  std::string After{};  // "" when the state could not be taken
  std::vector<std::string> Files{};
  platform::Time At{};  // when the change was known: the message's time
};

// Takes the state after a step and the files changed since `before`; two
// equal states need no comparison.
PatchOutcome WorkOutPatch(Snapshot& snap, const std::string& before) {
  PatchOutcome p{.Before = before};
  if (Result<std::string> h = snap.Track()) p.After = std::move(*h);
  if (!p.After.empty() && p.After != before) p.Files = snap.Changed(before, p.After);
  p.At = platform::Time::Now();
  return p;
}

nimbo::Status StorePatch(Store& store, const std::string& sessionID, const PatchOutcome& p) {
  if (p.After.empty() || p.Files.empty()) return Ok();
  Part patch{.Type = "patch", .Snapshot = p.After, .PatchHash = p.Before};
  patch.PatchFiles = p.Files;
  return store.AddMessage(sessionID,
                          Message{.Role = "system", .Parts = {std::move(patch)}, .CreatedAt = p.At});
}

// The snapshot work of one turn, run beside the model calls so that a large
// work tree costs little more than the model's own latency.
//
// A step's "before" state is recorded while its request is in flight; its
// tool calls wait for it, so it is still the state before any of them ran.
// A step that ran tools has its "after" state and changed files worked out
// while the next request is in flight, and that "after" state is the next
// step's "before" (nothing runs in between), so each state costs one
// `add .`. The patch message is stored on the turn's thread at the next
// point where the step stores anything, or when the turn ends, which keeps
// the stored order: results, patch, next assistant message.
//
// Used on the turn's thread only; at most one git run is in flight at a
// time, and none while a tool runs.
class SnapshotRecorder {
 public:
  SnapshotRecorder(Snapshot* snap, Store& store, std::string sessionID, const Context& turn)
      : snap_(snap), store_(store), sessionID_(std::move(sessionID)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(turn);
  }
  // A "before" state still being recorded is no longer wanted and its git
  // run is killed; a patch being worked out is waited for and stored.
  ~SnapshotRecorder() {
    cancel_();
    // The turn is already ending with its own outcome; a patch that cannot
    // be stored now has nobody left to report to.
    (void)Flush();
    if (before_.valid()) before_.wait();
  }
  SnapshotRecorder(const SnapshotRecorder&) = delete;
  SnapshotRecorder& operator=(const SnapshotRecorder&) = delete;

  // Starts recording the "before" state of the coming pass, unless an
  // earlier pass left one (a retried pass: nothing ran since).
  void Begin() {
    if (snap_ == nullptr || before_.valid()) return;
    if (patch_.valid() && !patchStored_) {
      before_ = Spawn([snap = snap_, patch = patch_, ctx = ctx_]() -> std::string {
                  if (!patch.get().After.empty()) return patch.get().After;
                  Result<std::string> h = snap->Track(ctx);
                  return h ? std::move(*h) : std::string();
                }).share();
    } else {
      before_ = Spawn([snap = snap_, ctx = ctx_]() -> std::string {
                  Result<std::string> h = snap->Track(ctx);
                  return h ? std::move(*h) : std::string();
                }).share();
    }
  }

  // The pass's "before" state, "" when it could not be taken; stores the
  // previous step's patch first, and fails when that cannot be stored (as
  // every other store failure of the turn does). Waits for both (called
  // after the model call, which they ran beside).
  Result<std::string> Before() {
    if (auto st = Flush(); !st) return Fail(st.error());
    if (!before_.valid()) return std::string();
    std::string h = before_.get();
    if (h.empty()) before_ = {};  // the next pass tries again
    return h;
  }

  // The final step of a turn: its patch is stored before the turn reports
  // its end.
  nimbo::Status RecordNow(const std::string& before) {
    if (auto st = Flush(); !st) return st;
    return StorePatch(store_, sessionID_, WorkOutPatch(*snap_, before));
  }

  // The step's tool calls have run: the next pass needs a new state, and the
  // patch since `before` (when there was one) is worked out meanwhile.
  void ToolsRan(const std::string& before) {
    before_ = {};
    if (snap_ == nullptr || before.empty()) return;
    // Only a patch the loop never asked for could be pending here; its
    // failure is the one the next Before reports.
    if (auto st = Flush(); !st) failed_ = st;
    patch_ = Spawn([snap = snap_, before] { return WorkOutPatch(*snap, before); }).share();
    patchStored_ = false;
  }

 private:
  nimbo::Status Flush() {
    if (!failed_) return std::exchange(failed_, Ok());
    if (!patch_.valid() || patchStored_) return Ok();
    patchStored_ = true;
    return StorePatch(store_, sessionID_, patch_.get());
  }

  Snapshot* snap_;
  Store& store_;
  const std::string sessionID_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::shared_future<std::string> before_;
  std::shared_future<PatchOutcome> patch_;
  nimbo::Status failed_ = Ok();
  bool patchStored_ = true;
};

}  // namespace

bool IsOverflow(const provider::Usage& usage, const config::ModelInfo& info) {
  if (usage.InputTokens <= 0 || info.context_window == 0) return false;
  int64_t reserve = info.max_output;
  if (reserve <= 0 || reserve > kMaxOutputReserve) reserve = kMaxOutputReserve;
  return usage.InputTokens + usage.OutputTokens > int64_t{info.context_window} - reserve;
}

platform::OrderedJson ToJSON(const StreamEvent& e) {
  platform::OrderedJson j = platform::OrderedJson::object();
  j["type"] = e.Type;
  if (!e.Content.empty()) j["content"] = e.Content;
  if (!e.ToolID.empty()) j["tool_id"] = e.ToolID;
  if (!e.ToolName.empty()) j["tool_name"] = e.ToolName;
  if (e.Attempt != 0) j["attempt"] = e.Attempt;
  if (e.NextAt != 0) j["next_at"] = e.NextAt;
  if (e.Tokens) {
    j["tokens"] = platform::OrderedJson{{"input", e.Tokens->Input},
                                        {"output", e.Tokens->Output},
                                        {"reasoning", e.Tokens->Reasoning},
                                        {"cache_read", e.Tokens->CacheRead},
                                        {"cache_write", e.Tokens->CacheWrite}};
  }
  if (e.Cost != 0) j["cost"] = e.Cost;
  return j;
}

PromptEngine::PromptEngine(Store& store, std::shared_ptr<provider::Provider> provider,
                           SharedConfig& settings, agent::Agent agent, tool::Registry& registry)
    : store_(store),
      provider_(std::move(provider)),
      settings_(settings),
      agent_(std::move(agent)),
      registry_(registry),
      sleep_(SleepWithAbort) {
  if (settings_.Read([](const config::Config& c) { return c.snapshot; })) {
    snapshot_.emplace(NewSnapshot(platform::path::Join({config::GetConfigDir(), "snapshot"}),
                                  config::GetProjectDir()));
  }
}

std::unique_ptr<PromptEngine> NewPromptEngine(Store& store,
                                              std::shared_ptr<provider::Provider> provider,
                                              SharedConfig& settings, agent::Agent agent,
                                              tool::Registry& registry) {
  return std::make_unique<PromptEngine>(store, std::move(provider), settings, std::move(agent),
                                        registry);
}

void PromptEngine::emit(StreamEvent ev) const {
  if (onChunk_) onChunk_(std::move(ev));
}

std::vector<provider::Tool> PromptEngine::offeredTools() const {
  tool::ToolTable table = registry_.GetFiltered(agent_.Tools);
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& [name, def] : table) names.push_back(name);
  const std::set<std::string> hidden = agent::DisabledTools(names, agent_.Permission);
  std::vector<provider::Tool> tools;
  tools.reserve(table.size());
  for (const auto& [name, def] : table) {
    if (hidden.contains(name)) continue;
    tools.push_back({.Name = def->Name,
                     .Description = def->Description,
                     .InputSchema = def->Parameters.is_null() ? provider::Json::object()
                                                              : def->Parameters});
  }
  return tools;
}

tool::ToolContext PromptEngine::toolContext(const Context& ctx, const std::string& sessionID,
                                            const std::string& workDir) const {
  // Tools that make calls of their own (batch, the patch tools) ask the same
  // rules as a direct call would.
  tool::PermissionCheck check = [rules = agent_.Permission, workDir](
                                    std::string_view name, const platform::Json& input) -> nimbo::Status {
    if (checkPermissionRules(rules, name, input, workDir) == "deny") {
      return Fail("this tool is not allowed for the current agent");
    }
    return Ok();
  };
  return tool::ToolContext{.SessionID = sessionID,
                           .WorkDir = workDir,
                           .Abort = ctx,
                           .CheckPermission = std::move(check)};
}

Result<PromptEngine::StepRequest> PromptEngine::buildRequest(const std::string& sessionID,
                                                             const std::string& system) {
  // The snapshot is let go before the step stores anything: a change while
  // it is still held would make the store copy the whole session.
  Result<SessionPtr> sess = store_.Get(sessionID);
  if (!sess) return std::unexpected(sess.error());
  const Session& s = **sess;

  StepRequest step;
  step.ProviderName = s.Provider;
  const auto [maxTokens, streaming, compaction, model, modelInfo] =
      settings_.Read([&](const config::Config& c) {
        std::string m = !agent_.Model.empty() ? agent_.Model
                        : !s.Model.empty()    ? s.Model
                                              : c.GetDefaultModel(s.Provider);
        return std::tuple{c.max_tokens, c.streaming, c.compaction, std::move(m),
                          c.GetModelInfo(s.Provider)};
      });
  step.Streaming = streaming;
  step.Compaction = compaction;
  step.ModelInfo = modelInfo;
  step.Request = provider::MessageRequest{
      .Model = model,
      .MaxTokens = maxTokens,
      .Temperature = agent_.Temperature,
      .System = system,
      .Tools = offeredTools(),
  };
  if (compaction) {
    step.Request.Messages =
        buildLLMMessages(store_, sessionID, PruneToolOutputs(s.Messages, true));
  } else {
    step.Request.Messages = buildLLMMessages(store_, sessionID, s.Messages);
  }
  return step;
}

AssembledReply PromptEngine::callModel(const Context& ctx, const StepRequest& step) {
  if (step.Streaming && onChunk_) {
    return streamMessage(
        ctx, *provider_, step.Request,
        {.on_text = [this](std::string_view piece) {
           emit({.Type = std::string(kEventText), .Content = std::string(piece)});
         },
         .on_reasoning = [this](std::string_view piece) {
           emit({.Type = std::string(kEventThinking), .Content = std::string(piece)});
         }});
  }
  AssembledReply out;
  if (Result<provider::MessageResponse> r = provider_->CreateMessage(ctx, step.Request)) {
    out.Response = std::move(*r);
    completeToolCalls(out.Response);
  } else {
    out.Err = r.error();
  }
  return out;
}

nimbo::Status PromptEngine::retryAfter(const Context& ctx, const std::string& sessionID,
                                       const Error& failure, int& attempt) {
  const std::string why = IsRetryableError(failure);
  // A call cut short by the turn's own cancellation is never retried, whatever
  // its text happens to hold (an address's port can read as a status code).
  if (why.empty() || attempt >= kMaxRetries || ctx.Done()) {
    emit({.Type = std::string(kEventError), .Content = failure.What()});
    return FailWrap("LLM error", failure);
  }
  ++attempt;
  const std::chrono::nanoseconds delay = ComputeRetryDelay(attempt);
  store_.StatusManager().SetRetry(sessionID, attempt, why, delay);
  emit({.Type = std::string(kEventRetry),
        .Content = why,
        .Attempt = attempt,
        .NextAt = platform::Time::Now().UnixMilli() +
                  std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()});
  if (!sleep_(delay, ctx)) return Fail(CancelledError(ctx));
  store_.StatusManager().SetBusy(sessionID);
  return Ok();
}

PromptEngine::ToolRound PromptEngine::runToolCalls(const Context& ctx,
                                                   const std::string& sessionID,
                                                   const std::vector<Part>& parts,
                                                   std::vector<toolCallRecord>& history,
                                                   const std::string& workDir) {
  ToolRound round;
  for (const Part& call : parts) {
    if (call.Type != "tool_use") continue;
    const std::string& id = call.ToolID;
    const std::string& name = call.ToolName;
    const platform::Json& input = call.ToolInput;
    emit({.Type = std::string(kEventToolStart),
          .Content = fmt::format("Running {}...", name),
          .ToolID = id,
          .ToolName = name});

    if (isDoomLoop(history, name, input)) {
      emit({.Type = std::string(kEventError),
            .Content = fmt::format("Doom loop detected: {} called {} times with identical input",
                                   name, kDoomLoopCalls)});
      const std::string action =
          agent::EvaluatePermission("doom_loop", name, agent_.Permission).Action;
      if (action == "deny") {
        round.Results.push_back({.Type = "tool_result",
                                 .Content = fmt::format("Doom loop detected: {} has been called {} "
                                                        "times with identical arguments. The tool "
                                                        "call was blocked.",
                                                        name, kDoomLoopCalls),
                                 .ToolID = id,
                                 .IsError = true});
        round.Blocked = true;
        continue;
      }
      if (action == "ask") {
        emit({.Type = std::string(kEventError),
              .Content = "Warning: Possible doom loop detected. Continuing anyway."});
      }
      history.clear();
    }
    history.push_back({.Name = name, .Input = input});

    if (checkPermissionRules(agent_.Permission, name, input, workDir) == "deny") {
      round.Results.push_back({.Type = "tool_result",
                               .Content = std::string(kPermissionDenied),
                               .ToolID = id,
                               .IsError = true});
      emit({.Type = std::string(kEventToolEnd),
            .Content = "Permission denied",
            .ToolID = id,
            .ToolName = name});
      round.Blocked = true;
      continue;
    }

    Result<tool::ToolResult> r =
        registry_.Execute(ctx, toolContext(ctx, sessionID, workDir), name, input);
    if (!r) {
      round.Results.push_back({.Type = "tool_result",
                               .Content = fmt::format("Tool error: {}", r.error().What()),
                               .ToolID = id,
                               .IsError = true});
    } else {
      round.Results.push_back({.Type = "tool_result",
                               .Content = std::move(r->Output),
                               .ToolID = id,
                               .ToolName = name,
                               .IsError = r->IsError,
                               .Title = std::move(r->Title)});
    }
    store_.IncrementToolCalls(sessionID);
    emit({.Type = std::string(kEventToolEnd), .ToolID = id, .ToolName = name});
  }
  return round;
}

nimbo::Status PromptEngine::Run(const Context& ctx, const std::string& sessionID,
                                const std::string& text) {
  if (auto st = store_.AddMessage(
          sessionID, Message{.Role = "user", .Content = text, .CreatedAt = platform::Time::Now()});
      !st) {
    return FailWrap("failed to add user message", st.error());
  }
  store_.StatusManager().TurnStarted(
      sessionID, [&] { (void)store_.UpdateStatus(sessionID, std::string(kStatusBusy)); });
  IdleGuard idle(store_, sessionID);
  // Declared after `idle`: its patch is stored before the session is idle.
  SnapshotRecorder snaps(snapshot_ ? &*snapshot_ : nullptr, store_, sessionID, ctx);
  // The first state is recorded while the system prompt is composed.
  snaps.Begin();

  // The prompt runs git and date; the settings are copied so that no lock
  // is held meanwhile.
  const std::string system = [&] {
    const config::Config cfg = settings_.Copy();
    return agent::GetSystemPrompt(agent_.Name, &cfg);
  }();

  const int64_t limit = agent_.Steps > 0 ? agent_.Steps : kDefaultSteps;
  const std::string workDir = config::GetProjectDir();
  int64_t budget = limit;
  int attempt = 0;
  std::vector<toolCallRecord> history;

  while (budget > 0) {
    if (ctx.Done()) return Fail(CancelledError(ctx));

    if (snapshot_) {
      emit({.Type = std::string(kEventStepStart)});
      snaps.Begin();
    }

    Result<StepRequest> step = buildRequest(sessionID, system);
    if (!step) return Fail(step.error());

    AssembledReply answer = callModel(ctx, *step);
    if (answer.Err) {
      if (auto st = retryAfter(ctx, sessionID, *answer.Err, attempt); !st) return st;
      --budget;
      continue;
    }
    Result<std::string> recorded = snaps.Before();
    if (!recorded) return Fail(recorded.error());
    const std::string before = std::move(*recorded);
    provider::MessageResponse& reply = answer.Response;

    std::vector<Part> parts;
    bool hasToolUse = false;
    for (provider::ContentBlock& b : reply.Content) {
      if (b.Type == "text" && !b.Text.empty()) {
        parts.push_back({.Type = "text", .Content = b.Text});
      } else if (b.Type == "tool_use") {
        parts.push_back({.Type = "tool_use",
                         .ToolID = b.ID,
                         .ToolName = b.Name,
                         .ToolInput = b.Input.value_or(provider::Json::object()),
                         .Status = "pending"});
        hasToolUse = true;
      }
    }
    const bool overflow = step->Compaction && IsOverflow(reply.Usage, step->ModelInfo);
    const bool runsTools = !overflow && hasToolUse && reply.StopReason != "end_turn";
    const double cost =
        calculateCost(reply.Usage.InputTokens, reply.Usage.OutputTokens, step->ProviderName);

    if (auto st = store_.AddMessage(sessionID, Message{.Role = "assistant",
                                                       .Content = extractText(reply.Content),
                                                       .Parts = parts,
                                                       .CreatedAt = platform::Time::Now(),
                                                       .TokensIn = reply.Usage.InputTokens,
                                                       .TokensOut = reply.Usage.OutputTokens,
                                                       .Cost = cost,
                                                       .AgentName = agent_.Name,
                                                       .FinishReason = reply.StopReason});
        !st) {
      return Fail(st.error());
    }

    if (snapshot_ && !before.empty()) {
      // A step that runs tools records its changes once they have run.
      if (!runsTools) {
        if (auto st = snaps.RecordNow(before); !st) return Fail(st.error());
      }
      emit({.Type = std::string(kEventStepEnd),
            .Tokens = StepTokens{.Input = reply.Usage.InputTokens,
                                 .Output = reply.Usage.OutputTokens},
            .Cost = cost});
    }

    if (overflow) {
      emit({.Type = std::string(kEventCompaction),
            .Content = "Context overflow detected, compacting..."});
      return Ok();
    }
    if (!runsTools) {
      emit({.Type = std::string(kEventDone)});
      return Ok();
    }

    ToolRound round = runToolCalls(ctx, sessionID, parts, history, workDir);
    nimbo::Status stored = store_.AddMessage(
        sessionID, Message{.Role = "user",
                           .Parts = std::move(round.Results),
                           .CreatedAt = platform::Time::Now()});
    // The tools have changed files whether or not their results could be
    // stored; the patch is what lets those changes be reverted.
    snaps.ToolsRan(before);
    if (!stored) return Fail(stored.error());

    if (round.Blocked) {
      emit({.Type = std::string(kEventDone)});
      return Ok();
    }
    attempt = 0;
    --budget;
  }
  return Failf("max steps ({}) reached", limit);
}

}  // namespace nimbo::session
