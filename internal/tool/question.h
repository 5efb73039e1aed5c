// The question tool: puts questions to the user and waits for the answers.
//
// Only a front end that can show a question and collect the choice answers
// one: it hands its answerer to the call (ToolContext::Answerer), is told of
// each question as it becomes pending, and replies with AnswerQuestion. No front end does
// so today (not the terminal interface either), so without an answerer the
// tool answers at once with an error result that tells the model to decide
// or to ask in its reply, instead of holding the turn until it is cancelled.
//
// Pending questions live in memory, one per session in its SessionState
// (state.h; a new question replaces the last), under a lock of their own
// that is never held while waiting. A waiting call ends when its question
// is answered or its context is cancelled; on cancellation the entry is
// removed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/tool.h"

namespace nimbo::tool {

struct Option {
  std::string Label{};
  std::string Description{};
};

struct PendingQuestion {
  std::string ID{};  // "<session id>-<header>"
  std::string Question{};
  std::string Header{};
  std::vector<Option> Options{};
  bool Multiple = false;  // several labels may be chosen
  bool Custom = false;    // always set by the tool; nothing reads it
  std::vector<std::string> Answer{};  // the chosen labels, once answered
};

// ToolContext::Answerer: told of every question as it becomes pending, on
// the asking tool's thread and with no lock held; it must not block (hand
// the question to the UI thread and answer later with AnswerQuestion).
using QuestionAnswerer = std::function<void(const PendingQuestion&)>;

class SessionState;

// The session's current question, answered or not.
std::optional<PendingQuestion> GetPendingQuestion(const SessionState& state);

// Stores `labels` as the answer of the session's pending question and wakes
// the call waiting for it. False when the session has no question, or its
// question was answered already (an answer is given once).
bool AnswerQuestion(SessionState& state, std::vector<std::string> labels);

ToolDef QuestionTool();

}  // namespace nimbo::tool
