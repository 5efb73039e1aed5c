// The two server-sent-event readers of the model clients (chat completions,
// and Anthropic's Messages stream) under random bodies, as a broken proxy or
// a hostile endpoint gives them: neither crashes, and each hands out the
// same chunks, ends the same way and reports the same error whether the
// body arrives at once or in pieces of any size.
//
// The first input byte picks the reader and seeds the piece sizes; the rest
// is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/chunks.h"
#include "fuzz/feed.h"
#include "internal/provider/anthropic.h"
#include "internal/provider/chat_client.h"

namespace {

using namespace nimbo::provider;

void DescribeChat(std::string& out, const ChatStreamChunk& c) {
  for (const ChatStreamChoice& ch : c.Choices) {
    out += "choice{" + ch.Delta.Role + "|" + ch.Delta.Content + "|" + ch.FinishReason;
    for (const ChatToolCall& t : ch.Delta.ToolCalls) {
      out += "|call{" + (t.Index ? std::to_string(*t.Index) : std::string("-")) + "," + t.ID + "," +
             t.Type + "," + t.Function.Name + "," + t.Function.Arguments + "}";
    }
    out += "}";
  }
  if (c.Usage) {
    out += "usage{" + std::to_string(c.Usage->PromptTokens) + "," +
           std::to_string(c.Usage->CompletionTokens) + "}";
  }
  out += '\x1e';
}

std::string Chat(std::string_view body, bool split, uint32_t seed) {
  std::string out;
  int handled = 0;
  ChatStreamReader reader([&](const ChatStreamChunk& c) -> nimbo::Result<StreamControl> {
    DescribeChat(out, c);
    // Now and then a handler that asks to stop, to check that both feeds
    // stop at the same chunk.
    return ++handled == 7 && (seed & 1) ? StreamControl::kStop : StreamControl::kContinue;
  });
  bool going = true;
  if (split) {
    nimbo::fuzz::FeedInPieces(body, seed,
                              [&](std::string_view p) { return going = reader.Feed(p); });
  } else {
    going = reader.Feed(body);
  }
  if (going) reader.Finish();
  out += "|outcome " + std::to_string(static_cast<int>(reader.outcome()));
  out += reader.complete() ? "|complete" : "|partial";
  if (reader.error()) out += "|error " + reader.error()->What();
  return out;
}

std::string Anthropic(std::string_view body, bool split, uint32_t seed) {
  std::string out;
  AnthropicStreamReader reader([&](const StreamChunk& c) -> nimbo::Status {
    nimbo::fuzz::Describe(out, c);
    return nimbo::Ok();
  });
  bool going = true;
  if (split) {
    nimbo::fuzz::FeedInPieces(body, seed,
                              [&](std::string_view p) { return going = reader.Feed(p); });
  } else {
    going = reader.Feed(body);
  }
  if (going) reader.Finish();
  out += "|outcome " + std::to_string(static_cast<int>(reader.outcome()));
  out += reader.complete() ? "|complete" : "|partial";
  if (reader.error()) out += "|error " + reader.error()->What();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t seed = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (seed & 0x80) {
    if (Anthropic(body, false, seed) != Anthropic(body, true, seed)) std::abort();
  } else {
    if (Chat(body, false, seed) != Chat(body, true, seed)) std::abort();
  }
  return 0;
}
