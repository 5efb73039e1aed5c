// The kinds a session file and the server's replies hold as words: a
// part's type, a message's role, why a reply ended, where a tool call
// stands, a session's status.
// Each is an enum with its words in one table below (platform/kind.h): code
// compares the enums, and only these tables know how they are spelt. A
// word not in a table (a file of a newer version, a service's own stop
// reason) reads as kOther and is written back as it came.
#pragma once

#include <string_view>
#include <utility>

#include "internal/platform/kind.h"

namespace nimbo::session {

enum class PartType {
  kNone,
  kOther,
  kText,
  kToolUse,
  kToolResult,
  kReasoning,
  kPatch,  // the files a step changed, on a "system" message
  kError,  // a failed turn the interface shows; never stored
};

enum class Role {
  kNone,
  kOther,
  kUser,
  kAssistant,
  kSystem,  // the step's file patch
  // A note the interface adds to the conversation it shows; never stored,
  // and the next reload of the session drops it.
  kNotice,
};

// The words the engine knows for why a reply ended (provider.h's kStop
// words), and a turn cut short by the user.
enum class StopReason {
  kNone,
  kOther,  // the service's own word ("safety", "stop_sequence", ...)
  kEndTurn,
  kToolUse,
  kMaxTokens,
  kRefusal,
  kContentFilter,
  kContextWindow,
  kMalformedCall,
  kInterrupted,
};

// Where a tool call stands: stored calls are pending, and the result of a
// call a cancelled turn cut short or did not run is cancelled; the other
// words come from files of earlier versions.
enum class CallStatus { kNone, kOther, kPending, kRunning, kCompleted, kError, kCancelled };

// A session's status: "idle", or "busy" while a turn runs on it; the run
// status (status.h) also says "retry" while a turn waits to call its model
// again.
enum class StatusType { kNone, kOther, kIdle, kBusy, kRetry };

}  // namespace nimbo::session

// These spellings are in users' files: never change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::session::PartType> {
  using E = nimbo::session::PartType;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kText, "text"},           {E::kToolUse, "tool_use"}, {E::kToolResult, "tool_result"},
      {E::kReasoning, "reasoning"}, {E::kPatch, "patch"},      {E::kError, "error"},
  };
};

// These spellings are in users' files: never change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::session::Role> {
  using E = nimbo::session::Role;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kUser, "user"},
      {E::kAssistant, "assistant"},
      {E::kSystem, "system"},
      {E::kNotice, "notice"},
  };
};

// These spellings are in users' files: never change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::session::StopReason> {
  using E = nimbo::session::StopReason;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kEndTurn, "end_turn"},
      {E::kToolUse, "tool_use"},
      {E::kMaxTokens, "max_tokens"},
      {E::kRefusal, "refusal"},
      {E::kContentFilter, "content_filter"},
      {E::kContextWindow, "model_context_window_exceeded"},
      {E::kMalformedCall, "malformed_function_call"},
      {E::kInterrupted, "interrupted"},
  };
};

// These spellings are in users' files: never change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::session::CallStatus> {
  using E = nimbo::session::CallStatus;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kPending, "pending"}, {E::kRunning, "running"},     {E::kCompleted, "completed"},
      {E::kError, "error"},     {E::kCancelled, "cancelled"},
  };
};

// These spellings are in users' files and the server's replies: never
// change them.
template <>
struct nimbo::platform::KindSpellings<nimbo::session::StatusType> {
  using E = nimbo::session::StatusType;
  static constexpr std::pair<E, std::string_view> kWords[] = {
      {E::kIdle, "idle"},
      {E::kBusy, "busy"},
      {E::kRetry, "retry"},
  };
};
