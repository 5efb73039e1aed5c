// The session file's records as tables of fields: for each record its JSON
// key, the member that holds it, and whether it is left out when empty, in
// the order the file writes them. The writer, the reference decoder and the
// fast decoder (codec.cc) all walk these tables, so a field is added here
// and nowhere else:
//
//   F("title", &Part::Title, Omit::kWhenEmpty),
//
// What a member's type means in the file (text, whole number, time, free
// object, nested record, list of records) is decided by its C++ type in
// codec.cc; a new type needs its writing and reading there. The test
// Codec.BothDecodersReadEveryFieldBackWhole (codec_test.cc) fails until its
// fixture, everyField(), sets the new field, so every field is held to a
// round trip through the writer and both decoders.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/session/session.h"

namespace nimbo::session::fields {

enum class Omit : bool { kNever, kWhenEmpty };

template <typename R, typename T>
struct Field {
  std::string_view key;
  T R::*member;
  Omit omit;
};

template <typename R, typename T>
constexpr Field<R, T> F(std::string_view key, T R::*member, Omit omit = Omit::kNever) {
  return {key, member, omit};
}

// A list always written, as [] when empty, or as null while `isNull` says
// the file or import it came from had none.
template <typename R, typename T>
struct NullableList {
  std::string_view key;
  T R::*member;
  bool R::*isNull;
};

// Specialised for each record below; anything else is not a record.
template <typename R>
struct Record {};

template <>
struct Record<StepTokens> {
  static constexpr std::string_view kName = "StepTokens";
  static constexpr auto kFields = std::make_tuple(
      F("input", &StepTokens::Input), F("output", &StepTokens::Output),
      F("reasoning", &StepTokens::Reasoning), F("cache_read", &StepTokens::CacheRead),
      F("cache_write", &StepTokens::CacheWrite));
};

template <>
struct Record<MessageError> {
  static constexpr std::string_view kName = "MessageError";
  static constexpr auto kFields =
      std::make_tuple(F("type", &MessageError::Type), F("message", &MessageError::Message),
                      F("code", &MessageError::Code, Omit::kWhenEmpty));
};

template <>
struct Record<ReasoningTrace> {
  static constexpr std::string_view kName = "ReasoningTrace";
  static constexpr auto kFields =
      std::make_tuple(F("text", &ReasoningTrace::Text, Omit::kWhenEmpty),
                      F("service", &ReasoningTrace::Service, Omit::kWhenEmpty));
};

template <>
struct Record<Part> {
  static constexpr std::string_view kName = "Part";
  static constexpr auto kFields = std::make_tuple(
      F("type", &Part::Type), F("content", &Part::Content, Omit::kWhenEmpty),
      F("tool_id", &Part::ToolID, Omit::kWhenEmpty),
      F("tool_name", &Part::ToolName, Omit::kWhenEmpty),
      F("tool_input", &Part::ToolInput, Omit::kWhenEmpty),
      F("thought_signature", &Part::ThoughtSignature, Omit::kWhenEmpty),
      F("is_error", &Part::IsError, Omit::kWhenEmpty),
      F("is_compacted", &Part::IsCompacted, Omit::kWhenEmpty),
      F("is_synthetic", &Part::IsSynthetic, Omit::kWhenEmpty),
      F("status", &Part::Status, Omit::kWhenEmpty),
      F("snapshot", &Part::Snapshot, Omit::kWhenEmpty),
      F("patch_hash", &Part::PatchHash, Omit::kWhenEmpty),
      F("patch_files", &Part::PatchFiles, Omit::kWhenEmpty), F("started_at", &Part::StartedAt),
      F("ended_at", &Part::EndedAt), F("step_cost", &Part::StepCost, Omit::kWhenEmpty),
      F("step_tokens", &Part::StepTokens, Omit::kWhenEmpty),
      F("title", &Part::Title, Omit::kWhenEmpty), F("metadata", &Part::Metadata, Omit::kWhenEmpty));
};

template <>
struct Record<Message> {
  static constexpr std::string_view kName = "Message";
  static constexpr auto kFields = std::make_tuple(
      F("id", &Message::ID), F("role", &Message::Role), F("content", &Message::Content),
      F("parts", &Message::Parts, Omit::kWhenEmpty), F("created_at", &Message::CreatedAt),
      F("completed_at", &Message::CompletedAt),
      F("tokens_in", &Message::TokensIn, Omit::kWhenEmpty),
      F("tokens_out", &Message::TokensOut, Omit::kWhenEmpty),
      F("tokens_cache", &Message::TokensCache, Omit::kWhenEmpty),
      F("tokens_reasoning", &Message::TokensReasoning, Omit::kWhenEmpty),
      F("tokens_cache_read", &Message::TokensCacheRead, Omit::kWhenEmpty),
      F("tokens_cache_write", &Message::TokensCacheWrite, Omit::kWhenEmpty),
      F("cost", &Message::Cost, Omit::kWhenEmpty),
      F("is_summary", &Message::IsSummary, Omit::kWhenEmpty),
      F("agent_name", &Message::AgentName, Omit::kWhenEmpty),
      F("parent_msg_id", &Message::ParentMsgID, Omit::kWhenEmpty),
      F("variant", &Message::Variant, Omit::kWhenEmpty),
      F("model_id", &Message::ModelID, Omit::kWhenEmpty),
      F("provider_id", &Message::ProviderID, Omit::kWhenEmpty),
      F("finish_reason", &Message::FinishReason, Omit::kWhenEmpty),
      F("error", &Message::Error, Omit::kWhenEmpty),
      F("reasoning", &Message::Reasoning, Omit::kWhenEmpty));
};

template <>
struct Record<Summary> {
  static constexpr std::string_view kName = "Summary";
  static constexpr auto kFields =
      std::make_tuple(F("additions", &Summary::Additions), F("deletions", &Summary::Deletions),
                      F("files", &Summary::Files), F("file_count", &Summary::FileCount),
                      F("tokens_in", &Summary::TokensIn), F("tokens_out", &Summary::TokensOut),
                      F("tool_calls", &Summary::ToolCalls), F("total_cost", &Summary::TotalCost));
};

template <>
struct Record<RevertInfo> {
  static constexpr std::string_view kName = "RevertInfo";
  static constexpr auto kFields = std::make_tuple(
      F("message_id", &RevertInfo::MessageID), F("part_id", &RevertInfo::PartID, Omit::kWhenEmpty),
      F("snapshot", &RevertInfo::Snapshot, Omit::kWhenEmpty),
      F("diff", &RevertInfo::Diff, Omit::kWhenEmpty));
};

template <>
struct Record<StatusHolder> {
  static constexpr std::string_view kName = "StatusHolder";
  static constexpr auto kFields =
      std::make_tuple(F("pid", &StatusHolder::PID), F("start", &StatusHolder::Start),
                      F("boot", &StatusHolder::Boot, Omit::kWhenEmpty));
};

template <>
struct Record<Session> {
  static constexpr std::string_view kName = "Session";
  static constexpr auto kFields = std::make_tuple(
      F("id", &Session::ID), F("title", &Session::Title), F("agent", &Session::Agent),
      F("model", &Session::Model), F("provider", &Session::Provider),
      F("parent_id", &Session::ParentID, Omit::kWhenEmpty), F("created_at", &Session::CreatedAt),
      F("updated_at", &Session::UpdatedAt),
      NullableList<Session, std::vector<Message>>{"messages", &Session::Messages,
                                                  &Session::NullMessages},
      F("summary", &Session::Summary, Omit::kWhenEmpty), F("status", &Session::Status),
      F("holder", &Session::Holder, Omit::kWhenEmpty),
      F("revert", &Session::Revert, Omit::kWhenEmpty));
};

}  // namespace nimbo::session::fields
