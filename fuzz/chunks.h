// A text form of the stream chunks a model client's reader hands out, so
// that two feeds of one body can be compared.
#pragma once

#include <optional>
#include <string>

#include "internal/provider/provider.h"

namespace nimbo::fuzz {

// An absent value prints as "-". A present one dumps on one line, with invalid UTF-8 replaced
// rather than thrown on, so any decoded value can be printed.
inline std::string Describe(const std::optional<provider::Json>& j) {
  return j ? j->dump(-1, ' ', false, provider::Json::error_handler_t::replace) : "-";
}

// Fields are joined by "|" in a fixed order, so two blocks print alike only when every field
// matches. IsError prints as "E" or as nothing.
inline void Describe(std::string& out, const provider::ContentBlock& b) {
  out += "block{" + std::string(b.Type.Text()) + "|" + b.Text + "|" + b.ID + "|" + b.Name + "|" +
         Describe(b.Input) + "|" + b.ToolUseID + "|" + Describe(b.Content) + "|" +
         (b.IsError ? "E" : "") + "|" + b.Reasoning + "}";
}

inline void Describe(std::string& out, const provider::StreamChunk& c) {
  out += std::string(c.Type.Text()) + "#" + std::to_string(c.Index);
  if (c.Message) {
    const provider::MessageResponse& m = *c.Message;
    out += " msg{" + m.ID + "|" + m.Model + "|" + std::string(m.Role.Text()) + "|" +
           std::string(m.StopReason.Text()) + "|" + std::to_string(m.Usage.InputTokens) + "," +
           std::to_string(m.Usage.OutputTokens) + "," + std::to_string(m.Usage.CacheReadTokens) +
           "," + std::to_string(m.Usage.CacheCreateTokens) + "}";
    // The message's own content blocks follow its msg record in order.
    for (const auto& b : m.Content) Describe(out, b);
  }
  if (c.ContentBlock) Describe(out, *c.ContentBlock);
  if (c.Delta) {
    out += " delta{" + c.Delta->Type + "|" + c.Delta->Text + "|" + c.Delta->PartialJSON + "|" +
           Describe(c.Delta->Input) + "|" + c.Delta->Reasoning + "}";
  }
  // Ends each chunk with a record separator, so two chunks never print the same as one merged
  // chunk.
  out += '\x1e';
}

}  // namespace nimbo::fuzz
