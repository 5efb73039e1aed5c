/*
 * Implements the question tool. It decodes a list of questions and asks them one at a time. For
 * each it publishes a fresh QuestionEntry in the session state, notifies the answerer, and blocks
 * on the entry's condition variable until AnswerQuestion marks it answered or context cancellation
 * marks it cancelled. GetPendingQuestion and AnswerQuestion reach the same entry through
 * SessionState::Question, so the front end and the waiting call share only the entry's
 * lock-guarded fields. A cancellation ends the whole batch with an error result. Otherwise each
 * answer becomes a "Header: label, label" line.
 */
#include "internal/tool/question.h"

#include <memory>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/mutex.h"
#include "internal/platform/strings.h"
#include "internal/tool/state.h"

namespace nimbo::tool {

// A question being asked, and what its call waits for: fresh for each
// question.
struct QuestionEntry {
  // The question is set before the entry is shared.
  explicit QuestionEntry(PendingQuestion q) : question(std::move(q)) {}

  platform::Mutex mu;
  platform::CondVar cv;
  PendingQuestion question GUARDED_BY(mu);  // its Answer set by the answer
  // answered and cancelled are the two conditions the waiting call watches; AnswerQuestion refuses
  // once either is set.
  bool answered GUARDED_BY(mu) = false;
  bool cancelled GUARDED_BY(mu) = false;
  // Read by the waiting call, which takes a copy under the lock rather than reading
  // question.Answer.
  std::vector<std::string> labels GUARDED_BY(mu);
};

namespace {

// The decoded form of one question, before an ID is assigned.
struct QuestionInput {
  std::string Question;
  std::string Header;
  std::vector<Option> Options;
  bool Multiple = false;
};

// The record name passed here appears in decode errors; the tests expect messages such as "into
// field Option.label".
Result<std::vector<QuestionInput>> DecodeQuestions(const Json* value) {
  return DecodeRecordList<QuestionInput>(
      value, "Question", [](platform::JsonReader& r, QuestionInput& q) {
        r.Str("question", q.Question);
        r.Str("header", q.Header);
        // Options are decoded as a nested record list, and its error becomes the failure of the
        // whole decode, e.g. options given as 3 gives "cannot unmarshal number".
        r.Object("options", [&q](const Json& v) -> Status {
          auto options =
              DecodeRecordList<Option>(&v, "Option", [](platform::JsonReader& o, Option& opt) {
                o.Str("label", opt.Label);
                o.Str("description", opt.Description);
              });
          if (!options) return Fail(options.error());
          q.Options = std::move(*options);
          return Ok();
        });
        r.Bool("multiple", q.Multiple);
      });
}

Result<ToolResult> ExecuteQuestion(const Context& ctx, const ToolContext& tctx, const Json& input) {
  // Null input and an object without the key give the same error.
  if (!input.is_object() || !input.contains("questions")) {
    return ErrorResult("Error: questions parameter required");
  }
  auto questions = DecodeQuestions(InputValue(input, "questions"));
  if (!questions) {
    return ErrorResult("Error: invalid questions format: " + questions.error().What());
  }
  // An empty list succeeds with empty text before the answerer and state are checked, so it needs
  // neither.
  if (questions->empty()) return TextResult("");
  if (!tctx.Answerer) {
    // Said plainly, so the model neither waits nor tries again: nobody will
    // ever see the question.
    return ErrorResult(
        "Error: questions cannot be answered: this system has no way to put a question to "
        "the user. Decide yourself and state your assumptions, or ask the question in your "
        "reply.");
  }

  if (!tctx.State) return ErrorResult("Error: no session to ask the question in");
  SessionState& state = *tctx.State;
  std::vector<std::string> lines;
  for (QuestionInput& in : *questions) {
    // The ID is the session id and the header joined by a dash, so two questions with the same
    // header in one batch get the same ID.
    PendingQuestion q{
        .ID = fmt::format("{}-{}", tctx.SessionID, in.Header),
        .Question = std::move(in.Question),
        .Header = std::move(in.Header),
        .Options = std::move(in.Options),
        .Multiple = in.Multiple,
        .Custom = true,
    };
    // The entry holds its own copy of q, because q's Header is still needed for the result line.
    auto waiter = std::make_shared<QuestionEntry>(q);
    // Published before the answerer runs, so an answerer that calls AnswerQuestion synchronously
    // finds this entry.
    state.SetQuestion(waiter);
    tctx.Answerer(q);

    // Cancellation only flags the entry and wakes the wait; the waiting call does the cleanup
    // itself after the wait ends.
    auto cb = ctx.OnCancel([waiter] {
      {
        platform::MutexLock lock(waiter->mu);
        waiter->cancelled = true;
      }
      waiter->cv.SignalAll();
    });
    std::vector<std::string> labels;
    bool cancelled = false;
    {
      platform::MutexLock lock(waiter->mu);
      // The predicate re-checks both flags under the lock, so an answer given before the wait
      // started is seen without any signal.
      waiter->cv.Wait(lock, [&] {
        waiter->mu.AssertHeld();  // the wait calls it with the lock held
        return waiter->answered || waiter->cancelled;
      });
      cancelled = waiter->cancelled;
      labels = waiter->labels;
    }
    // Removed before the next question, so a later cancellation cannot touch this entry.
    ctx.RemoveCallback(cb);

    // When both flags are set by the time the wait ends, cancellation wins.
    if (cancelled) {
      // Only while it is still this call's question: a later question of
      // the same session (in a batch) has replaced it otherwise.
      state.ClearQuestion(waiter.get());
      return ErrorResult("Question cancelled by user");
    }
    // The labels are joined with ", "; an empty answer gives "Header: ".
    lines.push_back(fmt::format("{}: {}", q.Header, platform::JoinStrings(labels, ", ")));
  }
  return TextResult(platform::JoinStrings(lines, "\n"));
}

}  // namespace

// Returns a copy taken under the entry's lock; an answered entry stays visible until the session's
// next question replaces it.
std::optional<PendingQuestion> GetPendingQuestion(const SessionState& state) {
  std::shared_ptr<QuestionEntry> e = state.Question();
  if (!e) return std::nullopt;
  platform::MutexLock lock(e->mu);
  return e->question;
}

bool AnswerQuestion(SessionState& state, std::vector<std::string> labels) {
  std::shared_ptr<QuestionEntry> e = state.Question();
  if (!e) return false;
  {
    platform::MutexLock lock(e->mu);
    // The check and the set happen under one lock, so exactly one answer succeeds, and an entry
    // that was cancelled refuses answers.
    if (e->answered || e->cancelled) return false;
    e->answered = true;
    // The labels are copied into the field the waiter reads, then moved into the question that
    // GetPendingQuestion reports.
    e->labels = labels;
    e->question.Answer = std::move(labels);
  }
  // Signalled after the lock is released; the waiter's predicate sees answered either way.
  e->cv.SignalAll();
  return true;
}

ToolDef QuestionTool() {
  Json option_props = Json::object();
  option_props["label"] = SchemaProperty("string", "Display text (1-5 words)");
  option_props["description"] = SchemaProperty("string", "Explanation of choice");
  Json options = SchemaProperty("array", "Available choices");
  options["items"] = ObjectSchema(std::move(option_props), {"label", "description"});

  Json q_props = Json::object();
  q_props["question"] = SchemaProperty("string", "Complete question text");
  q_props["header"] = SchemaProperty("string", "Very short label (max 30 chars)");
  q_props["options"] = std::move(options);
  q_props["multiple"] = SchemaProperty("boolean", "Allow selecting multiple choices");
  Json questions = SchemaProperty("array", "Questions to ask");
  // The schema lists required keys, but decoding does not enforce them; a question with only
  // options decodes.
  questions["items"] = ObjectSchema(std::move(q_props), {"question", "header", "options"});

  Json props = Json::object();
  props["questions"] = std::move(questions);
  return ToolDef{
      .Name = "question",
      .Description =
          "Ask the user a question during execution. This allows you to gather preferences, "
          "clarify ambiguous instructions, get decisions on implementation choices, or offer "
          "choices about what direction to take. Answers are returned as arrays of labels.",
      .Parameters = ObjectSchema(std::move(props), {"questions"}),
      .Execute = ExecuteQuestion,
  };
}

}  // namespace nimbo::tool
