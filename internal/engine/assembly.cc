#include "internal/engine/assembly.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/session/compaction.h"

namespace nimbo::engine {

using provider::ContentBlock;
using provider::Json;

AssembledReply streamMessage(const Context& ctx, provider::Provider& p,
                             const provider::MessageRequest& req, StreamListener listener) {
  provider::StreamAssembler assembler(std::move(listener));
  nimbo::Status st = p.StreamMessage(ctx, req, assembler.Callback());
  AssembledReply out{.Response = assembler.TakeResponse()};
  completeToolCalls(out.Response);
  if (!st) out.Err = st.error();
  return out;
}

void completeToolCalls(provider::MessageResponse& reply) {
  for (ContentBlock& b : reply.Content) {
    if (b.Type != "tool_use") continue;
    if (b.ID.empty()) b.ID = generateToolID();
    if (!b.Input || !b.Input->is_object()) b.Input = Json::object();
  }
}

namespace {

// The key under which a stored trace keeps the provider record's reasoning
// blocks, the service's own name for them.
constexpr std::string_view kReasoningDetails = "reasoning_details";

using Blocks = std::vector<ContentBlock>;

Blocks* BlocksOf(provider::Message& m) { return std::get_if<Blocks>(&m.Content); }

// Drops calls that the next message does not answer and results whose call
// is not in the message before, then messages left without blocks.
void DropUnpairedCalls(std::vector<provider::Message>& msgs) {
  const size_t n = msgs.size();
  std::vector<std::set<std::string>> calls(n), results(n);
  for (size_t k = 0; k < n; ++k) {
    const Blocks* blocks = BlocksOf(msgs[k]);
    if (blocks == nullptr) continue;
    for (const ContentBlock& b : *blocks) {
      if (b.Type == "tool_use") calls[k].insert(b.ID);
      if (b.Type == "tool_result") results[k].insert(b.ToolUseID);
    }
  }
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
    std::erase_if(*blocks, [&](const ContentBlock& b) {
      if (b.Type == "tool_use") return !answered.contains(b.ID);
      if (b.Type == "tool_result") return !asked.contains(b.ToolUseID);
      return false;
    });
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
    if (m.Role != "assistant") continue;
    for (size_t j = 0; j < m.Parts.size(); ++j) {
      const session::Part& part = m.Parts[j];
      if (part.Type != "tool_use" || !part.ToolID.empty()) continue;
      if (filled[i].empty()) filled[i].resize(m.Parts.size());
      std::string id = generateToolID();
      // Under the store's lock: when another conversion recorded one first,
      // use that one, so that both requests and the file agree.
      (void)store.UpdateMessage(sessionID, m.ID, [&](session::Message& stored) {
        if (j >= stored.Parts.size() || stored.Parts[j].Type != "tool_use") return;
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
    if (m.Role == "system") continue;
    provider::ReasoningTrace reasoning;
    if (m.Reasoning) {
      reasoning.Text = m.Reasoning->Text;
      const Json& service = m.Reasoning->Service;
      if (service.is_object()) {
        if (auto it = service.find(std::string(kReasoningDetails));
            it != service.end() && it->is_array()) {
          reasoning.Details = *it;
        }
      }
    }
    if (m.Parts.empty()) {
      out.push_back({.Role = m.Role, .Content = m.Content, .Reasoning = std::move(reasoning)});
      continue;
    }
    Blocks blocks;
    for (size_t j = 0; j < m.Parts.size(); ++j) {
      const session::Part& part = m.Parts[j];
      if (part.Type == "text") {
        blocks.push_back(
            {.Type = "text", .Text = part.Content, .ThoughtSignature = part.ThoughtSignature});
      } else if (part.Type == "tool_use") {
        if (part.ToolName.empty()) continue;
        std::string id = part.ToolID;
        if (id.empty() && !filled[i].empty()) id = filled[i][j];
        if (id.empty()) id = generateToolID();
        // Services refuse a call without arguments; an object is always sent.
        Json input = part.ToolInput.is_object() ? part.ToolInput : Json::object();
        blocks.push_back({.Type = "tool_use",
                          .ID = std::move(id),
                          .Name = part.ToolName,
                          .Input = std::move(input),
                          .ThoughtSignature = part.ThoughtSignature});
      } else if (part.Type == "reasoning") {
        if (part.Content.empty()) continue;
        blocks.push_back({.Type = "text", .Text = "<thinking>" + part.Content + "</thinking>"});
      } else if (part.Type == "tool_result") {
        if (part.ToolID.empty()) continue;
        blocks.push_back({.Type = "tool_result",
                          .ToolUseID = part.ToolID,
                          .Content = Json(part.IsCompacted ? std::string(session::kCompactedMarker)
                                                           : part.Content),
                          .IsError = part.IsError});
      }
    }
    if (blocks.empty()) continue;
    out.push_back(
        {.Role = m.Role, .Content = std::move(blocks), .Reasoning = std::move(reasoning)});
  }
  DropUnpairedCalls(out);
  return out;
}

std::string extractText(const std::vector<provider::ContentBlock>& content) {
  std::string out;
  bool first = true;
  for (const ContentBlock& b : content) {
    if (b.Type != "text" || b.Text.empty()) continue;
    if (!first) out += '\n';
    out += b.Text;
    first = false;
  }
  return out;
}

std::optional<session::ReasoningTrace> keptReasoning(const provider::MessageResponse& reply) {
  if (reply.Reasoning.empty()) return std::nullopt;
  session::ReasoningTrace t{.Text = reply.Reasoning.Text};
  if (reply.Reasoning.Details.is_array() && !reply.Reasoning.Details.empty()) {
    t.Service = Json{{std::string(kReasoningDetails), reply.Reasoning.Details}};
  }
  return t;
}

std::string generateToolID() { return provider::generateToolCallID(); }

}  // namespace nimbo::engine
