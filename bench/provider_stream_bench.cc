// Decoding a streamed Anthropic reply: a 10 MB transcript fed in 16 KiB
// pieces (as an HTTP body arrives) through AnthropicStreamReader into the
// StreamAssembler, the whole client-side path but the network. Target:
// at least 100 MB/s.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/core.h>

#include "internal/provider/anthropic.h"
#include "internal/provider/provider.h"

namespace {

using nimbo::provider::AnthropicStreamReader;
using nimbo::provider::StreamAssembler;
using nimbo::provider::StreamChunk;

// Frames one server-sent event: the event line, the data line, and the blank line that ends the
// event, as a live body carries it.
std::string Event(std::string_view type, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data);
}

// Mostly text deltas of mixed length with the odd ping, then a tool call
// whose arguments arrive in small JSON pieces, as a long answer looks.
std::string MakeTranscript(size_t target_bytes) {
  std::string s;
  s.reserve(target_bytes + 4096);
  s += Event("message_start",
             R"({"type":"message_start","message":{"id":"msg_01","type":"message",)"
             R"("role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,)"
             R"("usage":{"input_tokens":2500,"output_tokens":1}}})");
  s += Event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // Text deltas fill the first three quarters of the target and tool-argument pieces fill the
  // rest. The closing events push the total a little past target_bytes, and the extra 4096 bytes
  // reserved above leave room for them.
  const size_t text_end = target_bytes * 3 / 4;
  for (int i = 0; s.size() < text_end; ++i) {
    // A ping comes before every fortieth delta (i = 0, 40, 80, ...), so event types other than
    // deltas are mixed in.
    if (i % 40 == 0) s += Event("ping", R"({"type": "ping"})");
    std::string_view words = (i % 3 == 0)   ? "the"
                             : (i % 3 == 1) ? " quick brown fox, \\\"quoted\\\" \\u00e9"
                                            : " jumps over the lazy dog.\\n";
    s += Event("content_block_delta",
               fmt::format(R"({{"type":"content_block_delta","index":0,)"
                           R"("delta":{{"type":"text_delta","text":"{} {}"}}}})",
                           words, i));
  }
  s += Event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  s += Event("content_block_start",
             R"({"type":"content_block_start","index":1,"content_block":)"
             R"({"type":"tool_use","id":"toolu_01","name":"write","input":{}}})");
  // The argument pieces form JSON only once they are joined: this one opens the object and the
  // content string, the repeated ones add escaped newlines, and the one after the loop closes
  // both.
  s += Event("content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
             R"("partial_json":"{\"path\":\"a.txt\",\"content\":\""}})");
  while (s.size() < target_bytes) {
    s += Event("content_block_delta",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
               R"("partial_json":"line of file text\\n"}})");
  }
  s += Event("content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
             R"("partial_json":"\"}"}})");
  s += Event("content_block_stop", R"({"type":"content_block_stop","index":1})");
  s += Event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})");
  s += Event("message_stop", R"({"type":"message_stop"})");
  return s;
}

void BM_AnthropicStream(benchmark::State& state) {
  // 10 << 20 is 10,485,760 bytes, built once outside the timed loop.
  const std::string transcript = MakeTranscript(10 << 20);
  constexpr size_t kPiece = 16 * 1024;
  for (auto _ : state) {
    // A fresh assembler and reader in each iteration carry no state from the previous pass, and
    // building them is timed.
    StreamAssembler assembler;
    AnthropicStreamReader reader(assembler.Callback());
    std::string_view rest = transcript;
    while (!rest.empty()) {
      if (!reader.Feed(rest.substr(0, kPiece))) break;
      // The min keeps remove_prefix within the view on the final, shorter piece. At 16 KiB, the
      // transcript takes about 640 pieces.
      rest.remove_prefix(std::min(kPiece, rest.size()));
    }
    reader.Finish();
    if (reader.error()) state.SkipWithError(reader.error()->What().c_str());
    assembler.Add(StreamChunk{.Type = nimbo::provider::ChunkType::kMessageStop});
    const auto& reply = assembler.Response();
    // A complete pass yields exactly two blocks: the text at index 0 and the tool call at index 1,
    // with its joined arguments parsed into Input.
    if (reply.Content.size() != 2 || !reply.Content[1].Input) {
      state.SkipWithError("transcript did not assemble");
    }
    benchmark::DoNotOptimize(reply.Content[0].Text.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(transcript.size()));
}
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
