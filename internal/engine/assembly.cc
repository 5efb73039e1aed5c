/*
 * Translates between stored session history and the provider's request and reply shapes.
 * streamMessage runs a provider stream through a StreamAssembler, then completeToolCalls gives
 * each tool call an identifier and object input. buildLLMMessages first records missing call
 * identifiers through the store and then converts parts to blocks. DropUnpairedCalls then removes
 * calls and results that adjacent messages do not match. keptReasoning writes the same reasoning
 * keys that buildLLMMessages reads back, so a stored trace round-trips, while StopNotice and
 * cutToolCalls classify how a reply ended.
 */
#include "internal/engine/assembly.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/session/compaction.h"

namespace nimbo::engine {

using provider::ContentBlock;
using provider::Json;

AssembledReply streamMessage(const Context& ctx, provider::Provider& p,
                             const provider::MessageRequest& req, StreamListener listener) {
  // The assembler owns the listener and forwards pieces to it while collecting the whole reply
  // from the callback it hands the provider.
  provider::StreamAssembler assembler(std::move(listener));
  nimbo::Status st = p.StreamMessage(ctx, req, assembler.Callback());
  // The response is taken even when the stream failed, so callers get the partial reply, and its
  // calls are completed too.
  AssembledReply out{.Response = assembler.TakeResponse()};
  completeToolCalls(out.Response);
  if (!st) out.Err = st.error();
  return out;
}

void completeToolCalls(provider::MessageResponse& reply) {
  for (ContentBlock& b : reply.Content) {
    if (b.Type != provider::BlockType::kToolUse) continue;
    // An identifier is needed so the result made later can name this call.
    if (b.ID.empty()) b.ID = generateToolID();
    if (!b.Input || !b.Input->is_object()) b.Input = Json::object();
  }
}

namespace {

// The key under which a stored trace keeps the provider record's reasoning
// blocks, the service's own name for them.
constexpr std::string_view kReasoningDetails = "reasoning_details";
// The keys of the Responses API's reasoning items and of who made them.
constexpr std::string_view kReasoningItems = "reasoning_items";
constexpr std::string_view kReasoningOrigin = "reasoning_origin";

using Blocks = std::vector<ContentBlock>;

// Null when the message carries plain text instead of a block list; such messages take no part in
// call pairing.
Blocks* BlocksOf(provider::Message& m) { return std::get_if<Blocks>(&m.Content); }

// Drops calls that the next message does not answer and results whose call
// is not in the message before, then messages left without blocks.
void DropUnpairedCalls(std::vector<provider::Message>& msgs) {
  const size_t n = msgs.size();
  // Pairing is collected from the untouched list first, so erasing blocks in one message never
  // changes decisions for its neighbours.
  std::vector<std::set<std::string>> calls(n), results(n);
  for (size_t k = 0; k < n; ++k) {
    const Blocks* blocks = BlocksOf(msgs[k]);
    if (blocks == nullptr) continue;
    for (const ContentBlock& b : *blocks) {
      if (b.Type == provider::BlockType::kToolUse) calls[k].insert(b.ID);
      if (b.Type == provider::BlockType::kToolResult) results[k].insert(b.ToolUseID);
    }
  }
  // The first message has no predecessor and the last no successor, so calls in the last message
  // and results in the first are always dropped.
  static const std::set<std::string> kNone;
  std::vector<provider::Message> kept;
  kept.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    Blocks* blocks = BlocksOf(msgs[k]);
    if (blocks == nullptr) {
      kept.push_back(std::move(msgs[k]));
      continue;
    }
    const std::set<std::string>& answered = k + 1 < n ? results[k + 1] : kNone;
    const std::set<std::string>& asked = k > 0 ? calls[k - 1] : kNone;
    // Example: [assistant{call a, call b}, user{result a}] keeps call a and result a and drops
    // call b, which nothing answers.
    std::erase_if(*blocks, [&](const ContentBlock& b) {
      if (b.Type == provider::BlockType::kToolUse) return !answered.contains(b.ID);
      if (b.Type == provider::BlockType::kToolResult) return !asked.contains(b.ToolUseID);
      return false;
    });
    // A block message emptied by the erasure is removed; plain-text messages are always kept.
    if (!blocks->empty()) kept.push_back(std::move(msgs[k]));
  }
  msgs = std::move(kept);
}

}  // namespace

std::vector<provider::Message> buildLLMMessages(session::Store& store, const std::string& sessionID,
                                                const std::vector<session::Message>& messages) {
  // Identifiers for stored calls that have none, by message and part index.
  std::vector<std::vector<std::string>> filled(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const session::Message& m = messages[i];
    if (m.Role != session::Role::kAssistant) continue;
    for (size_t j = 0; j < m.Parts.size(); ++j) {
      const session::Part& part = m.Parts[j];
      if (part.Type != session::PartType::kToolUse || !part.ToolID.empty()) continue;
      // Sized only when needed, so an empty inner vector means the message had no missing
      // identifiers.
      if (filled[i].empty()) filled[i].resize(m.Parts.size());
      std::string id = generateToolID();
      // Under the store's lock: when another conversion recorded one first,
      // use that one, so that both requests and the file agree.
      (void)store.UpdateMessage(sessionID, m.ID, [&](session::Message& stored) {
        // The stored message may have changed since `messages` was read; when the part is gone or
        // differs, the fresh identifier is used without being recorded.
        if (j >= stored.Parts.size() || stored.Parts[j].Type != session::PartType::kToolUse) return;
        if (stored.Parts[j].ToolID.empty()) {
          stored.Parts[j].ToolID = id;
        } else {
          id = stored.Parts[j].ToolID;
        }
      });
      filled[i][j] = std::move(id);
    }
  }

  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const session::Message& m = messages[i];
    // System messages are not sent as history entries.
    if (m.Role == session::Role::kSystem) continue;
    provider::ReasoningTrace reasoning;
    if (m.Reasoning) {
      reasoning.Text = m.Reasoning->Text;
      const Json& service = m.Reasoning->Service;
      if (service.is_object()) {
        if (auto it = service.find(std::string(kReasoningDetails));
            it != service.end() && it->is_array()) {
          reasoning.Details = *it;
        }
        auto items = service.find(std::string(kReasoningItems));
        auto origin = service.find(std::string(kReasoningOrigin));
        // Items go back only together with the origin that produced them, so one without the other
        // is ignored.
        if (items != service.end() && items->is_array() && origin != service.end() &&
            origin->is_string()) {
          reasoning.Items = *items;
          reasoning.Origin = origin->get<std::string>();
        }
      }
    }
    // A reply that brought nothing (a filtered or refused answer) is kept
    // for its finish reason, but no service takes an empty message.
    if (m.Parts.empty() && m.Content.empty() && m.Role == session::Role::kAssistant) continue;
    if (m.Parts.empty()) {
      out.push_back({.Role = platform::Kind<provider::Role>::Parse(m.Role.Text()),
                     .Content = m.Content,
                     .Reasoning = std::move(reasoning)});
      continue;
    }
    Blocks blocks;
    for (size_t j = 0; j < m.Parts.size(); ++j) {
      const session::Part& part = m.Parts[j];
      if (part.Type == session::PartType::kText) {
        blocks.push_back({.Type = provider::BlockType::kText,
                          .Text = part.Content,
                          .ThoughtSignature = part.ThoughtSignature});
      } else if (part.Type == session::PartType::kToolUse) {
        // A nameless call is dropped; its result then has no call before it and DropUnpairedCalls
        // removes it.
        if (part.ToolName.empty()) continue;
        std::string id = part.ToolID;
        if (id.empty() && !filled[i].empty()) id = filled[i][j];
        // Reached for calls outside assistant messages, which get a fresh identifier on every
        // conversion and are never recorded.
        if (id.empty()) id = generateToolID();
        // Services refuse a call without arguments; an object is always sent.
        Json input = part.ToolInput.is_object() ? part.ToolInput : Json::object();
        blocks.push_back({.Type = provider::BlockType::kToolUse,
                          .ID = std::move(id),
                          .Name = part.ToolName,
                          .Input = std::move(input),
                          .ThoughtSignature = part.ThoughtSignature});
      } else if (part.Type == session::PartType::kReasoning) {
        if (part.Content.empty()) continue;
        // Reasoning goes back as ordinary text, since the block list has no reasoning type here.
        blocks.push_back({.Type = provider::BlockType::kText,
                          .Text = "<thinking>" + part.Content + "</thinking>"});
      } else if (part.Type == session::PartType::kToolResult) {
        if (part.ToolID.empty()) continue;
        // A result without an identifier cannot be paired and is skipped; a compacted result sends
        // the marker instead of its content.
        blocks.push_back({.Type = provider::BlockType::kToolResult,
                          .ToolUseID = part.ToolID,
                          .Content = Json(part.IsCompacted ? std::string(session::kCompactedMarker)
                                                           : part.Content),
                          .IsError = part.IsError});
      }
    }
    // Parts that all produced nothing leave the message out entirely.
    if (blocks.empty()) continue;
    out.push_back({.Role = platform::Kind<provider::Role>::Parse(m.Role.Text()),
                   .Content = std::move(blocks),
                   .Reasoning = std::move(reasoning)});
  }
  // Runs last because skipped parts and messages above can leave calls or results without their
  // partners.
  DropUnpairedCalls(out);
  return out;
}

std::string extractText(const std::vector<provider::ContentBlock>& content) {
  std::string out;
  bool first = true;
  for (const ContentBlock& b : content) {
    if (b.Type != provider::BlockType::kText || b.Text.empty()) continue;
    // Empty text blocks are skipped before this check, so they add no blank lines.
    if (!first) out += '\n';
    out += b.Text;
    first = false;
  }
  return out;
}

std::optional<session::ReasoningTrace> keptReasoning(const provider::MessageResponse& reply) {
  if (reply.Reasoning.empty()) return std::nullopt;
  session::ReasoningTrace t{.Text = reply.Reasoning.Text};
  // Details are stored only when non-empty, so a reply with text alone stores no service object.
  if (reply.Reasoning.Details.is_array() && !reply.Reasoning.Details.empty()) {
    t.Service = Json{{std::string(kReasoningDetails), reply.Reasoning.Details}};
  }
  if (reply.Reasoning.Items.is_array() && !reply.Reasoning.Items.empty()) {
    // Created here when no details were stored, so items can be added beside or without them.
    if (!t.Service.is_object()) t.Service = Json::object();
    t.Service[std::string(kReasoningItems)] = reply.Reasoning.Items;
    // The origin is stored with the items, so buildLLMMessages can require both.
    t.Service[std::string(kReasoningOrigin)] = reply.Reasoning.Origin;
  }
  return t;
}

std::optional<std::string> StopNotice(std::string_view reason) {
  using provider::StopKind;
  switch (provider::KindOfStop(reason)) {
    case StopKind::kFinished:
    case StopKind::kToolUse:
      return std::nullopt;
    case StopKind::kLength:
      return fmt::format("The answer was cut off at the output token limit ({}).", reason);
    case StopKind::kRefusal:
      return fmt::format("The model refused to answer ({}).", reason);
    case StopKind::kFiltered:
      // Filtered stops get a specific message for three known reason strings and a generic one
      // otherwise.
      if (reason == "safety") {
        return fmt::format("The answer was stopped by the service's safety filter ({}).", reason);
      }
      if (reason == "recitation") {
        return fmt::format("The answer was stopped for reciting protected text ({}).", reason);
      }
      if (reason == "prohibited_content") {
        return fmt::format("The answer was stopped for prohibited content ({}).", reason);
      }
      return fmt::format("The answer was stopped by the service's content filter ({}).", reason);
    case StopKind::kContextWindow:
      return fmt::format("The answer was cut off: the model's context window is full ({}).",
                         reason);
    case StopKind::kMalformedCall:
      return fmt::format("The model's tool call was malformed and could not be run ({}).", reason);
    case StopKind::kOther:
      break;
  }
  // The turn's own word for an answer the user cancelled needs no telling.
  if (reason == "interrupted") return std::nullopt;
  // Any other unclassified reason is reported with the service's own text quoted.
  return fmt::format("The answer ended early; the service gave the reason \"{}\".", reason);
}

std::vector<std::pair<std::string, std::string>> cutToolCalls(
    const provider::MessageResponse& reply) {
  using provider::StopKind;
  const StopKind kind = provider::KindOfStop(reply.StopReason.Text());
  // A reply cut at the output limit or a full context window can leave the final call's arguments
  // incomplete.
  const bool cutShort = kind == StopKind::kLength || kind == StopKind::kContextWindow;
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < reply.Content.size(); ++i) {
    const ContentBlock& b = reply.Content[i];
    if (b.Type != provider::BlockType::kToolUse) continue;
    // Example: a reply [text, call x, call y] cut at the limit yields only y, unless x's input is
    // also broken; without a cut, only broken calls are listed.
    if (cutShort && (b.InputBroken || i + 1 == reply.Content.size())) {
      out.emplace_back(
          b.ID, fmt::format("The call was not run: its arguments were cut off at the output "
                            "token limit ({}) before they were complete. Make the call again "
                            "with less in it; write a large file in parts.",
                            reply.StopReason.Text()));
    } else if (b.InputBroken) {
      // Reached only when the reply was not cut short, so the message blames the arguments rather
      // than the limit.
      out.emplace_back(b.ID, "The call was not run: its arguments are not a JSON object.");
    }
  }
  return out;
}

// Delegates to the provider so engine and provider identifiers share one format.
std::string generateToolID() { return provider::generateToolCallID(); }

}  // namespace nimbo::engine
