// Helpers for the tests of the chat-completions clients: stream bodies as
// the services write them, and a callback that records the chunks and
// rebuilds the reply as the engine would.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/testing/test_server.h"
#include "internal/provider/provider.h"

namespace nimbo::provider::chattest {

// One server-sent event carrying `json`.
inline std::string Data(std::string_view json) { return fmt::format("data: {}\n\n", json); }
inline const std::string kDone = "data: [DONE]\n\n";

// A chunk whose first choice carries a text piece.
inline std::string TextChunk(std::string_view text, std::string_view finish = "") {
  std::string fin = finish.empty() ? "null" : fmt::format("\"{}\"", finish);
  return Data(fmt::format(R"({{"id":"c1","choices":[{{"index":0,"delta":{{"content":"{}"}},)"
                          R"("finish_reason":{}}}]}})",
                          text, fin));
}

// A chunk whose first choice carries tool-call fragments (a JSON array).
inline std::string ToolChunk(std::string_view fragments, std::string_view finish = "") {
  std::string fin = finish.empty() ? "null" : fmt::format("\"{}\"", finish);
  return Data(fmt::format(R"({{"choices":[{{"delta":{{"tool_calls":{}}},"finish_reason":{}}}]}})",
                          fragments, fin));
}

inline nimbo::testing::ScriptedReply StreamReply(std::string body) {
  return nimbo::testing::ScriptedReply{.headers = {{"Content-Type", "text/event-stream"}},
                                       .body_chunks = {std::move(body)}};
}

inline MessageRequest SimpleRequest(std::string model = "gpt-4o") {
  return MessageRequest{.Model = std::move(model),
                        .Messages = {Message{.Role = Role::kUser, .Content = std::string("hi")}}};
}

struct Recorder {
  std::vector<StreamChunk> chunks;
  StreamAssembler assembler;

  StreamCallback Callback() {
    return [this](const StreamChunk& c) -> Status {
      chunks.push_back(c);
      assembler.Add(c);
      return Ok();
    };
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (const auto& c : chunks) t.push_back(std::string(c.Type.Text()));
    return t;
  }
  // Each chunk in short: "start text", "delta hi", "start tool_use id name {input}",
  // "stop", "message_stop".
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const auto& c : chunks) {
      if (c.Type == ChunkType::kBlockStart && c.ContentBlock) {
        const ContentBlock& b = *c.ContentBlock;
        if (b.Type == BlockType::kToolUse) {
          out.push_back(fmt::format("start tool_use {} {} {}", b.ID, b.Name,
                                    b.Input ? platform::Marshal(*b.Input) : "-"));
        } else {
          out.push_back("start " + std::string(b.Type.Text()));
        }
      } else if (c.Type == ChunkType::kBlockDelta && c.Delta) {
        out.push_back("delta " + c.Delta->Text);
      } else if (c.Type == ChunkType::kBlockStop) {
        out.push_back("stop");
      } else {
        out.push_back(std::string(c.Type.Text()));
      }
    }
    return out;
  }
};

}  // namespace nimbo::provider::chattest
