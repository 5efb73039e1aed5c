// Server-sent-event reading: a ~4 MB Anthropic-style stream fed in 16 KiB
// pieces, as an HTTP body arrives, through LineSplitter and SSEData.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/core.h>

#include "internal/platform/lines.h"

namespace {

// Same framing as a live stream: an event line, a data line and a blank line per event. Deltas are
// appended until the size reaches target_bytes.
std::string MakeStream(size_t target_bytes) {
  std::string s;
  s.reserve(target_bytes + 4096);
  s += "event: message_start\n";
  s += "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
       "\"role\":\"assistant\",\"model\":\"claude\",\"content\":[],\"usage\":"
       "{\"input_tokens\":25,\"output_tokens\":1}}}\n\n";
  s += "event: content_block_start\n";
  s += "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
       "{\"type\":\"text\",\"text\":\"\"}}\n\n";
  int i = 0;
  while (s.size() < target_bytes) {
    // A ping before every fiftieth delta.
    if (i % 50 == 0) s += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    s += "event: content_block_delta\n";
    s += fmt::format(
        "data: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{{\"type\":"
        "\"text_delta\",\"text\":\"Token {} of the answer, with some more words\"}}}}\n\n",
        i);
    ++i;
  }
  s += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

void BM_SSEStream(benchmark::State& state) {
  // 4 << 20 is 4,194,304 bytes, built once outside the timed loop.
  const std::string stream = MakeStream(4 << 20);
  constexpr size_t kChunk = 16 * 1024;
  for (auto _ : state) {
    size_t data_bytes = 0;
    size_t events = 0;
    // Called with each line the splitter yields. When SSEData returns true, the value it fills is
    // tallied, and returning Ok lets splitting continue.
    nimbo::platform::LineSplitter splitter([&](std::string_view line) -> nimbo::Status {
      std::string_view value;
      if (nimbo::platform::SSEData(line, value)) {
        data_bytes += value.size();
        ++events;
      }
      return nimbo::Ok();
    });
    for (size_t off = 0; off < stream.size(); off += kChunk) {
      // substr trims the final piece to what remains, so a stream that is not a multiple of 16 KiB
      // still ends exactly.
      auto st = splitter.Feed(std::string_view(stream).substr(off, kChunk));
      if (!st) state.SkipWithError(st.error().What().c_str());
    }
    // Called once after the last piece; an error from it also marks the run as skipped.
    if (auto st = splitter.Finish(); !st) state.SkipWithError(st.error().What().c_str());
    // Keeping both tallies alive stops the callback's work from being optimized away.
    benchmark::DoNotOptimize(data_bytes);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_SSEStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
