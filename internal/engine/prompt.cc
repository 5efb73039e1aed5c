#include "internal/engine/prompt.h"

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/agent/prompt.h"
#include "internal/engine/assembly.h"
#include "internal/engine/checks.h"
#include "internal/engine/retry.h"
#include "internal/platform/path.h"
#include "internal/platform/time.h"
#include "internal/session/compaction.h"
#include "internal/session/live.h"
#include "internal/tool/state.h"

namespace nimbo::engine {
namespace {

constexpr int64_t kDefaultSteps = 50;
constexpr int kMaxRetries = 10;
constexpr int64_t kMaxOutputReserve = 16384;
constexpr int kDoomLoopCalls = 3;

// The report of files a snapshot could not read; the turn goes on.
constexpr std::string_view kSkippedFiles =
    "Snapshot skipped files it cannot read; their changes cannot be reverted: {}";
// The report of a state that could not be taken; the turn goes on, and the
// changes wait for the next state.
constexpr std::string_view kStateFailed =
    "Snapshot could not record the files, so the changes since the last snapshot cannot be "
    "reverted yet: {}";
// What the results of calls the cancellation cut short or kept from
// running say.
constexpr std::string_view kNotRunCancelled = "Not run: the turn was cancelled.";
constexpr std::string_view kCancelledWhileRunning = "Cancelled while it ran.";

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

// The snapshot work of one turn.
//
// A step's "before" state is taken before its request is sent, so that a
// file changed while the request is in flight (by the user, or anything
// else) falls in that step's patch. The watch of the work tree makes this
// cheap when nothing changed (no git runs); only a change costs more. A
// retried pass keeps the state taken before its first attempt: nothing of
// the turn ran since, and a change during the failed call or the wait then
// still falls in a patch.
//
// The turn's first state is started early, while the system prompt is
// composed (the first state of a large project writes every file into the
// store), and is the first pass's "before": nothing of the turn runs in
// between, so a second look would only find the same files.
//
// A step that ran tools has its "after" state taken at the top of the next
// pass, as that pass's "before" (nothing runs in between), so each state
// costs one look; its patch is stored there, before the next assistant
// message, which keeps the stored order: results, patch, next assistant
// message. A final step's "after" state is started as soon as its reply is
// in, while the reply is stored, and its patch stored before the turn
// reports its end. When the turn ends with a patch still open (a blocked
// call, the steps used up, a cancellation), it is worked out and stored as
// the recorder goes, whatever the turn's cancellation, so that the changes
// of every tool that ran can be reverted.
//
// A state that cannot be taken leaves its step's changes to the next one
// that can: the open patch then spans both steps. Its failure is said once
// a turn, and files a state had to leave out (unreadable ones) the first
// time the session meets them, through the listeners, on the turn's thread.
//
// Used on the turn's thread only; its git runs are on one other thread at
// a time at most, and none while a tool runs.
class SnapshotRecorder {
 public:
  using SkipListener = std::function<void(const std::vector<std::string>& paths)>;
  using FailListener = std::function<void(const Error& why)>;

  SnapshotRecorder(snapshot::Snapshot* snap, session::Store& store, std::string sessionID,
                   const Context& turn, SkipListener skipped, FailListener failed)
      : snap_(snap),
        store_(store),
        sessionID_(std::move(sessionID)),
        skipped_(std::move(skipped)),
        failed_(std::move(failed)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(turn);
  }
  ~SnapshotRecorder() {
    // A state still being taken ahead is no longer wanted; its git run is
    // killed.
    cancel_();
    if (ahead_.valid()) ahead_.wait();
    // The turn is already ending with its own outcome; a patch that cannot
    // be stored now has nobody left to report to (nor has a skipped file:
    // it is named at the session's next state).
    if (!open_.empty()) {
      (void)StorePatch(open_, Take(Context::Background()).hash.value_or(""));
    }
  }
  SnapshotRecorder(const SnapshotRecorder&) = delete;
  SnapshotRecorder& operator=(const SnapshotRecorder&) = delete;

  // Starts taking the turn's first state in the background.
  void Prepare() { Ahead(); }

  // The pass's "before" state, "" when none could be had. Stores the patch
  // of a step that ran tools first (this state is its "after"), and fails
  // when that cannot be stored, as every other store failure of the turn
  // does.
  Result<std::string> Before() {
    if (snap_ == nullptr) return std::string();
    if (!before_.empty()) return before_;  // a retried pass
    std::string now = Said(Collect());
    if (now.empty() && !ctx_.Done()) now = Said(Take(ctx_));  // taken ahead in vain: again
    if (now.empty()) {
      // The open patch stays open: the step's changes join it.
      before_ = std::exchange(open_, std::string());
      return before_;
    }
    if (!open_.empty()) {
      if (auto st = StorePatch(std::exchange(open_, std::string()), now); !st) {
        return Fail(st.error());
      }
    }
    before_ = now;
    return now;
  }

  // The final step's reply is in: its "after" state is started while the
  // reply is stored.
  void ReplyIn() { Ahead(); }

  // The final step of a turn: its patch is stored before the turn reports
  // its end.
  nimbo::Status RecordNow(const std::string& before) {
    before_.clear();
    std::string after = Said(Collect());
    if (after.empty()) after = Said(Take(Context::Background()));
    return StorePatch(before, after);
  }

  // The step's tool calls have run: the next pass needs a new state, and
  // the patch since `before` (when there was one) is open until then.
  void ToolsRan(const std::string& before) {
    before_.clear();
    open_ = before;
  }

 private:
  struct Taken {
    Result<std::string> hash = std::string();
    std::vector<std::string> skipped;
  };

  Taken Take(const Context& ctx) const {
    Taken t;
    t.hash = snap_->Track(ctx, t.skipped);
    return t;
  }

  void Ahead() {
    if (snap_ == nullptr || ahead_.valid()) return;
    ahead_ = Spawn([this, ctx = ctx_] { return Take(ctx); });
  }

  // The state taken ahead, if one was started; empty otherwise.
  Taken Collect() {
    if (!ahead_.valid()) return Taken{.hash = std::string()};
    return ahead_.get();
  }

  // The hash of a state, "" when there is none; what went wrong is said.
  std::string Said(Taken t) {
    if (!t.hash) {
      // A cancelled turn ends with its own error; nothing more to say.
      if (!said_ && !ctx_.Done() && failed_) {
        said_ = true;
        failed_(t.hash.error());
      }
      return std::string();
    }
    if (skipped_) {
      // Told once per session: the session's live state keeps what it was
      // told, and goes with it.
      std::shared_ptr<session::LiveState> live =
          t.skipped.empty() ? nullptr : store_.Live(sessionID_);
      if (std::vector<std::string> fresh =
              live ? live->skipped.Fresh(t.skipped) : std::vector<std::string>();
          !fresh.empty()) {
        skipped_(fresh);
      }
    }
    return std::move(*t.hash);
  }

  // Stores the files changed from `before` to `after`, when any did.
  nimbo::Status StorePatch(const std::string& before, const std::string& after) {
    if (before.empty() || after.empty() || after == before) return Ok();
    std::vector<std::string> files = snap_->Changed(before, after);
    if (files.empty()) return Ok();
    session::Part patch{.Type = session::PartType::kPatch, .Snapshot = after, .PatchHash = before};
    patch.PatchFiles = std::move(files);
    return store_.AddMessage(sessionID_, session::Message{.Role = session::Role::kSystem,
                                                          .Parts = {std::move(patch)},
                                                          .CreatedAt = store_.clock().Now()});
  }

  snapshot::Snapshot* snap_;
  session::Store& store_;
  const std::string sessionID_;
  SkipListener skipped_;
  FailListener failed_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::future<Taken> ahead_;  // a state being taken on another thread
  std::string before_;        // of the pass, kept for its retries
  std::string open_;          // the "before" of a step that ran tools, its patch not yet stored
  bool said_ = false;         // a failed state was reported this turn
};

}  // namespace

bool IsOverflow(const provider::Usage& usage, const config::ModelInfo& info) {
  // The context holds the cached prompt as well as what was billed as input.
  const int64_t prompt = usage.InputTokens + usage.CacheReadTokens + usage.CacheCreateTokens;
  if (prompt <= 0 || info.context_window == 0) return false;
  int64_t reserve = info.max_output;
  if (reserve <= 0 || reserve > kMaxOutputReserve) reserve = kMaxOutputReserve;
  return prompt + usage.OutputTokens > int64_t{info.context_window} - reserve;
}

void SetTokens(session::Message& m, const provider::Usage& usage) {
  m.TokensIn = usage.InputTokens;
  m.TokensOut = usage.OutputTokens;
  m.TokensReasoning = usage.ReasoningTokens;
  m.TokensCacheRead = usage.CacheReadTokens;
  m.TokensCacheWrite = usage.CacheCreateTokens;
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

PromptEngine::PromptEngine(session::Store& store, std::shared_ptr<provider::Provider> provider,
                           SharedConfig& settings, agent::Agent agent, tool::Registry& registry)
    : store_(store),
      provider_(std::move(provider)),
      settings_(settings),
      agent_(std::move(agent)),
      registry_(registry),
      sleep_(SleepWithAbort) {
  if (settings_.Read([](const config::Config& c) { return c.snapshot; })) {
    snapshot_.emplace(snapshot::NewSnapshot(
        platform::path::Join({config::GetConfigDir(), "snapshot"}), config::GetProjectDir()));
  }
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
    tools.push_back(
        {.Name = def->Name,
         .Description = def->Description,
         .InputSchema = def->Parameters.is_null() ? provider::Json::object() : def->Parameters});
  }
  return tools;
}

tool::ToolContext PromptEngine::toolContext(const Context& ctx, const std::string& sessionID,
                                            const std::string& workDir) const {
  // Tools that make calls of their own (batch, the patch tools) ask the same
  // rules as a direct call would, and file tools ask about what they opened.
  std::shared_ptr<session::LiveState> live = store_.Live(sessionID);
  return tool::ToolContext{
      .SessionID = sessionID,
      .State = live ? live->tools.Get() : nullptr,
      .WorkDir = workDir,
      .Abort = ctx,
      .CheckPermission = permissionCheck(agent_.Permission, registry_, workDir)};
}

Result<PromptEngine::StepRequest> PromptEngine::buildRequest(const std::string& sessionID,
                                                             const std::string& system) {
  // The snapshot is let go before the step stores anything: a change while
  // it is still held would make the store copy the whole session.
  Result<session::SessionPtr> sess = store_.Get(sessionID);
  if (!sess) return Fail(sess.error());
  const session::Session& s = **sess;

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
      // A service refuses a request that asks for more than its model gives.
      .MaxTokens = config::OutputTokensFor(model, maxTokens, s.Provider),
      .Temperature = agent_.Temperature,
      .System = system,
      .Tools = offeredTools(),
  };
  if (compaction) {
    step.Request.Messages =
        buildLLMMessages(store_, sessionID, session::PruneToolOutputs(s.Messages, true));
  } else {
    step.Request.Messages = buildLLMMessages(store_, sessionID, s.Messages);
  }
  return step;
}

AssembledReply PromptEngine::callModel(const Context& ctx, const StepRequest& step,
                                       std::string& shown) {
  if (step.Streaming && onChunk_) {
    return streamMessage(
        ctx, *provider_, step.Request,
        {.on_text =
             [this, &shown](std::string_view piece) {
               shown.append(piece);
               emit({.Type = std::string(kEventText), .Content = std::string(piece)});
             },
         .on_reasoning =
             [this](std::string_view piece) {
               emit({.Type = std::string(kEventThinking), .Content = std::string(piece)});
             }});
  }
  AssembledReply out;
  if (Result<provider::MessageResponse> r = provider_->CreateMessage(ctx, step.Request)) {
    out.Response = std::move(*r);
    completeToolCalls(out.Response);
    // A reply that was not streamed is reported whole, as one piece, so that
    // every listener shows the answer whichever way it came.
    if (std::string text = extractText(out.Response.Content); !text.empty()) {
      emit({.Type = std::string(kEventText), .Content = std::move(text)});
    }
  } else {
    out.Err = r.error();
  }
  return out;
}

nimbo::Status PromptEngine::retryAfter(const Context& ctx, session::Turn& turn,
                                       const Error& failure, int& attempt) {
  const std::string why = IsRetryableError(failure);
  // A call cut short by the turn's own cancellation is never retried, whatever
  // its text happens to hold (an address's port can read as a status code).
  if (why.empty() || attempt >= kMaxRetries || ctx.Done()) {
    emit({.Type = std::string(kEventError), .Content = failure.What()});
    return FailWrap("LLM error", failure);
  }
  ++attempt;
  // The service's own word on when to ask again is kept when it asks for
  // longer than the back-off would wait.
  const std::chrono::nanoseconds delay = RetryDelayFor(attempt, failure, store_.clock().Now());
  turn.Retrying(attempt, why, delay);
  emit({.Type = std::string(kEventRetry),
        .Content = why,
        .Attempt = attempt,
        .NextAt = store_.clock().Now().UnixMilli() +
                  std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()});
  if (!sleep_(delay, ctx)) return Fail(CancelledError(ctx));
  turn.Resumed();
  return Ok();
}

PromptEngine::ToolRound PromptEngine::runToolCalls(
    const Context& ctx, const std::string& sessionID, const std::vector<session::Part>& parts,
    const std::vector<std::pair<std::string, std::string>>& cut,
    std::vector<ToolCallRecord>& history, const std::string& workDir) {
  ToolRound round;
  for (const session::Part& call : parts) {
    if (call.Type != session::PartType::kToolUse) continue;
    const std::string& id = call.ToolID;
    const std::string& name = call.ToolName;
    const platform::Json& input = call.ToolInput;
    // Run with what arrived, a cut call would do half its work, or work
    // on arguments the model never meant.
    if (auto c = std::find_if(cut.begin(), cut.end(), [&](const auto& e) { return e.first == id; });
        c != cut.end()) {
      round.Results.push_back({.Type = session::PartType::kToolResult,
                               .Content = c->second,
                               .ToolID = id,
                               .IsError = true});
      continue;
    }
    if (ctx.Done()) {
      // Cancelled: the calls left are not run, and each says so (every
      // call needs its result for the history to go back to a service).
      round.Results.push_back({.Type = session::PartType::kToolResult,
                               .Content = std::string(kNotRunCancelled),
                               .ToolID = id,
                               .ToolName = name,
                               .IsError = true,
                               .Status = session::CallStatus::kCancelled});
      continue;
    }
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
        round.Results.push_back({.Type = session::PartType::kToolResult,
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

    // Judged by the argument the tool itself declares, so that no other key
    // of the input can steer the check.
    const std::shared_ptr<const tool::ToolDef> def = registry_.Get(name);
    if (PermissionVerdict v = judgeToolCall(agent_.Permission, name, def.get(), input, workDir);
        v.Denied()) {
      round.Results.push_back({.Type = session::PartType::kToolResult,
                               .Content = permissionDeniedText(v),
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
    // A call that failed as the turn was cancelled was cut short by it, not
    // a failure of its own; one that finished stands as it ended.
    const bool cancelled = ctx.Done() && (!r || r->IsError);
    if (!r) {
      round.Results.push_back(
          {.Type = session::PartType::kToolResult,
           .Content = cancelled ? std::string(kCancelledWhileRunning)
                                : fmt::format("Tool error: {}", r.error().What()),
           .ToolID = id,
           .IsError = true,
           .Status = cancelled ? session::CallStatus::kCancelled : session::CallStatus::kNone});
    } else {
      round.Results.push_back(
          {.Type = session::PartType::kToolResult,
           .Content = std::move(r->Output),
           .ToolID = id,
           .ToolName = name,
           .IsError = r->IsError,
           .Status = cancelled ? session::CallStatus::kCancelled : session::CallStatus::kNone,
           .Title = std::move(r->Title)});
    }
    store_.IncrementToolCalls(sessionID);
    emit({.Type = std::string(kEventToolEnd), .ToolID = id, .ToolName = name});
  }
  return round;
}

nimbo::Status PromptEngine::Run(const Context& ctx, const std::string& sessionID,
                                const std::string& text) {
  // A turn of the session that runs already (another request, the
  // interface) finishes first: its prompt and answers stay together.
  Result<session::Turn> turn = store_.Turns().Begin(ctx, sessionID);
  if (!turn) return Fail(turn.error());
  if (auto st = store_.AddMessage(sessionID, session::Message{.Role = session::Role::kUser,
                                                              .Content = text,
                                                              .CreatedAt = store_.clock().Now()});
      !st) {
    return FailWrap("failed to add user message", st.error());
  }
  // Busy until Run leaves (after its last event); idle then, unless another
  // turn of the session waits.
  turn->MarkBusy();
  // Declared after `turn`: its patch is stored before the session is idle.
  SnapshotRecorder snaps(
      snapshot_ ? &*snapshot_ : nullptr, store_, sessionID, ctx,
      [this](const std::vector<std::string>& paths) {
        emit({.Type = std::string(kEventError),
              .Content = fmt::format(kSkippedFiles, fmt::join(paths, ", "))});
      },
      [this](const Error& why) {
        emit({.Type = std::string(kEventError), .Content = fmt::format(kStateFailed, why.What())});
      });
  // The first state is started while the system prompt is composed.
  snaps.Prepare();

  // The prompt runs git and date; the settings are copied so that no lock
  // is held meanwhile.
  std::vector<std::string> refused;
  const std::string system = [&] {
    const config::Config cfg = settings_.Copy();
    std::string text = agent::GetSystemPrompt(agent_.Name, &cfg, &refused);
    // The settings' warnings told of those refused when they were loaded.
    std::erase_if(refused, [&](const std::string& r) {
      return std::find(cfg.warnings.begin(), cfg.warnings.end(), r) != cfg.warnings.end();
    });
    return text;
  }();
  if (!refused.empty()) {
    const std::shared_ptr<session::LiveState> live = store_.Live(sessionID);
    for (const std::string& r : live ? live->refused.Fresh(refused) : refused) {
      emit({.Type = std::string(kEventError), .Content = r});
    }
  }

  const int64_t limit = agent_.Steps > 0 ? agent_.Steps : kDefaultSteps;
  const std::string workDir = config::GetProjectDir();
  int64_t budget = limit;
  int attempt = 0;
  std::vector<ToolCallRecord> history;

  while (budget > 0) {
    if (ctx.Done()) return Fail(CancelledError(ctx));

    // The "before" state is taken before the request is sent.
    std::string before;
    if (snapshot_) {
      emit({.Type = std::string(kEventStepStart)});
      Result<std::string> recorded = snaps.Before();
      if (!recorded) return Fail(recorded.error());
      before = std::move(*recorded);
      // Cancelled while the state was taken: no request is sent.
      if (ctx.Done()) return Fail(CancelledError(ctx));
    }

    Result<StepRequest> step = buildRequest(sessionID, system);
    if (!step) return Fail(step.error());

    std::string shown;
    AssembledReply answer = callModel(ctx, *step, shown);
    if (answer.Err) {
      // Text already shown stays in the conversation when the turn is
      // cancelled midway: stored as the step's reply, marked as cut short,
      // without the tool calls of a reply that never ended.
      if (ctx.Done() && !shown.empty()) {
        const provider::Usage& usage = answer.Response.Usage;
        session::Message cut{.Role = session::Role::kAssistant,
                             .Content = shown,
                             .Parts = {{.Type = session::PartType::kText, .Content = shown}},
                             .CreatedAt = store_.clock().Now(),
                             .Cost = calculateCost(usage, step->ProviderName, step->Request.Model),
                             .AgentName = agent_.Name,
                             .FinishReason = session::StopReason::kInterrupted};
        SetTokens(cut, usage);
        if (auto st = store_.AddMessage(sessionID, std::move(cut)); !st) {
          return Fail(st.error());
        }
      }
      if (auto st = retryAfter(ctx, *turn, *answer.Err, attempt); !st) return st;
      --budget;
      continue;
    }
    provider::MessageResponse& reply = answer.Response;

    std::vector<session::Part> parts;
    bool hasToolUse = false;
    for (provider::ContentBlock& b : reply.Content) {
      // A signed text goes back to its service even when empty.
      if (b.Type == "text" && (!b.Text.empty() || !b.ThoughtSignature.empty())) {
        parts.push_back({.Type = session::PartType::kText,
                         .Content = b.Text,
                         .ThoughtSignature = b.ThoughtSignature});
      } else if (b.Type == "tool_use") {
        parts.push_back({.Type = session::PartType::kToolUse,
                         .ToolID = b.ID,
                         .ToolName = b.Name,
                         .ToolInput = b.Input.value_or(provider::Json::object()),
                         .ThoughtSignature = b.ThoughtSignature,
                         .Status = session::CallStatus::kPending});
        hasToolUse = true;
      }
    }
    const bool overflow = step->Compaction && IsOverflow(reply.Usage, step->ModelInfo);
    const bool runsTools = !overflow && hasToolUse && reply.StopReason != provider::kStopEndTurn;
    // A cut or refused answer must not read as a finished one: the user is
    // told why it ended, and a call whose arguments did not come whole is
    // never run (the model gets a result saying so, and may try again).
    const std::vector<std::pair<std::string, std::string>> cut = cutToolCalls(reply);
    std::optional<std::string> notice = StopNotice(reply.StopReason);
    const bool endedEarly = notice.has_value();
    for (const auto& [id, why] : cut) {
      for (const session::Part& p : parts) {
        if (p.Type != session::PartType::kToolUse || p.ToolID != id) continue;
        const std::string said =
            endedEarly
                ? fmt::format("The call to {} was cut short and not run.", p.ToolName)
                : fmt::format("The call to {} was not run: its arguments are not a JSON object.",
                              p.ToolName);
        notice = notice ? *notice + " " + said : said;
      }
    }
    const bool nothing = provider::KindOfStop(reply.StopReason) != provider::StopKind::kFinished &&
                         provider::KindOfStop(reply.StopReason) != provider::StopKind::kToolUse &&
                         !hasToolUse && extractText(reply.Content).empty();
    const double cost = calculateCost(reply.Usage, step->ProviderName, step->Request.Model);
    if (snapshot_ && !before.empty() && !runsTools) snaps.ReplyIn();

    session::Message answered{
        .Role = session::Role::kAssistant,
        .Content = extractText(reply.Content),
        .Parts = parts,
        .CreatedAt = store_.clock().Now(),
        .Cost = cost,
        .AgentName = agent_.Name,
        .FinishReason = platform::Kind<session::StopReason>::Parse(reply.StopReason),
        .Reasoning = keptReasoning(reply)};
    SetTokens(answered, reply.Usage);
    if (auto st = store_.AddMessage(sessionID, std::move(answered)); !st) {
      return Fail(st.error());
    }

    if (snapshot_ && !before.empty()) {
      // A step that runs tools records its changes once they have run.
      if (!runsTools) {
        if (auto st = snaps.RecordNow(before); !st) return Fail(st.error());
      }
      emit({.Type = std::string(kEventStepEnd),
            .Tokens = session::StepTokens{.Input = reply.Usage.InputTokens,
                                          .Output = reply.Usage.OutputTokens,
                                          .Reasoning = reply.Usage.ReasoningTokens,
                                          .CacheRead = reply.Usage.CacheReadTokens,
                                          .CacheWrite = reply.Usage.CacheCreateTokens},
            .Cost = cost});
    }

    // An answer that brought nothing is no answer: the turn fails with why.
    if (nothing && notice) return Failf("no answer: {}", *notice);
    if (notice) emit({.Type = std::string(kEventError), .Content = *notice});

    if (overflow) {
      emit({.Type = std::string(kEventCompaction),
            .Content = "Context overflow detected, compacting..."});
      return Ok();
    }
    if (!runsTools) {
      emit({.Type = std::string(kEventDone)});
      return Ok();
    }

    ToolRound round = runToolCalls(ctx, sessionID, parts, cut, history, workDir);
    nimbo::Status stored =
        store_.AddMessage(sessionID, session::Message{.Role = session::Role::kUser,
                                                      .Parts = std::move(round.Results),
                                                      .CreatedAt = store_.clock().Now()});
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

}  // namespace nimbo::engine
