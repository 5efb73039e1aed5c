#include "internal/tool/question.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

// What a waiting call waits for, fresh for each question.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;   // guarded by mu
  bool cancelled = false;  // guarded by mu
  std::vector<std::string> labels;  // guarded by mu
};

struct Entry {
  PendingQuestion question;
  std::shared_ptr<Waiter> waiter;
};

// The question lock and table.
struct QuestionTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, Entry> pending;  // guarded by mu

  std::mutex answerer_mu;
  QuestionAnswerer answerer;  // guarded by answerer_mu
};

QuestionTable& Questions() {
  static QuestionTable* table = new QuestionTable();  // lives until the process ends
  return *table;
}

QuestionAnswerer CurrentAnswerer() {
  QuestionTable& t = Questions();
  std::lock_guard lock(t.answerer_mu);
  return t.answerer;
}

struct QuestionInput {
  std::string Question;
  std::string Header;
  std::vector<Option> Options;
  bool Multiple = false;
};

Result<std::vector<QuestionInput>> DecodeQuestions(const Json* value) {
  return DecodeRecordList<QuestionInput>(
      value, "Question", [](platform::JsonReader& r, QuestionInput& q) {
        r.Str("question", q.Question);
        r.Str("header", q.Header);
        r.Object("options", [&q](const Json& v) -> Status {
          auto options = DecodeRecordList<Option>(&v, "Option",
                                                  [](platform::JsonReader& o, Option& opt) {
                                                    o.Str("label", opt.Label);
                                                    o.Str("description", opt.Description);
                                                  });
          if (!options) return std::unexpected(options.error());
          q.Options = std::move(*options);
          return Ok();
        });
        r.Bool("multiple", q.Multiple);
      });
}

// Removes the session's entry only while it is still this call's question: a
// later question of the same session (in a batch) has replaced it otherwise.
void RemoveIfOurs(const std::string& session_id, const std::shared_ptr<Waiter>& waiter) {
  QuestionTable& t = Questions();
  std::unique_lock lock(t.mu);
  auto it = t.pending.find(session_id);
  if (it != t.pending.end() && it->second.waiter == waiter) t.pending.erase(it);
}

Result<ToolResult> ExecuteQuestion(const Context& ctx, const ToolContext& tctx,
                                   const Json& input) {
  if (!input.is_object() || !input.contains("questions")) {
    return ErrorResult("Error: questions parameter required");
  }
  auto questions = DecodeQuestions(InputValue(input, "questions"));
  if (!questions) {
    return ErrorResult("Error: invalid questions format: " + questions.error().What());
  }
  if (questions->empty()) return TextResult("");
  if (!CurrentAnswerer()) {
    // Said plainly, so the model neither waits nor tries again: nobody will
    // ever see the question.
    return ErrorResult(
        "Error: questions cannot be answered: this system has no way to put a question to "
        "the user. Decide yourself and state your assumptions, or ask the question in your "
        "reply.");
  }

  QuestionTable& table = Questions();
  std::vector<std::string> lines;
  for (QuestionInput& in : *questions) {
    PendingQuestion q{
        .ID = fmt::format("{}-{}", tctx.SessionID, in.Header),
        .Question = std::move(in.Question),
        .Header = std::move(in.Header),
        .Options = std::move(in.Options),
        .Multiple = in.Multiple,
        .Custom = true,
    };
    auto waiter = std::make_shared<Waiter>();
    {
      std::unique_lock lock(table.mu);
      table.pending[tctx.SessionID] = Entry{.question = q, .waiter = waiter};
    }
    if (auto answerer = CurrentAnswerer()) answerer(q);

    auto cb = ctx.OnCancel([waiter] {
      {
        std::lock_guard lock(waiter->mu);
        waiter->cancelled = true;
      }
      waiter->cv.notify_all();
    });
    std::vector<std::string> labels;
    bool cancelled = false;
    {
      std::unique_lock lock(waiter->mu);
      waiter->cv.wait(lock, [&] { return waiter->answered || waiter->cancelled; });
      cancelled = waiter->cancelled;
      labels = waiter->labels;
    }
    ctx.RemoveCallback(cb);

    if (cancelled) {
      RemoveIfOurs(tctx.SessionID, waiter);
      return ErrorResult("Question cancelled by user");
    }
    lines.push_back(fmt::format("{}: {}", q.Header, platform::JoinStrings(labels, ", ")));
  }
  return TextResult(platform::JoinStrings(lines, "\n"));
}

}  // namespace

void SetQuestionAnswerer(QuestionAnswerer answerer) {
  QuestionTable& t = Questions();
  std::lock_guard lock(t.answerer_mu);
  t.answerer = std::move(answerer);
}

std::optional<PendingQuestion> GetPendingQuestion(std::string_view session_id) {
  QuestionTable& t = Questions();
  std::shared_lock lock(t.mu);
  auto it = t.pending.find(std::string(session_id));
  if (it == t.pending.end()) return std::nullopt;
  return it->second.question;
}

bool AnswerQuestion(std::string_view session_id, std::vector<std::string> labels) {
  QuestionTable& t = Questions();
  std::shared_ptr<Waiter> waiter;
  {
    std::unique_lock lock(t.mu);
    auto it = t.pending.find(std::string(session_id));
    if (it == t.pending.end()) return false;
    waiter = it->second.waiter;
    std::lock_guard wlock(waiter->mu);
    if (waiter->answered || waiter->cancelled) return false;
    waiter->answered = true;
    waiter->labels = labels;
    it->second.question.Answer = std::move(labels);
  }
  waiter->cv.notify_all();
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
