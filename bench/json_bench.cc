// The JSON writer on a session file of 1,000 messages, as the store writes it
// after every change.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace {

using nimbo::platform::OrderedJson;

// Builds a text that needs escaping when written: double quotes, backslashes, a tab, non-ASCII
// letters, U+2028 and the characters <, > and &. Only the leading step number changes with i.
std::string Paragraph(int i) {
  std::string s = "Step " + std::to_string(i) +
                  ": reading the file and checking that `a < b && c > d` holds.\n";
  s += "Les données sont déjà à jour — 更新しました ✓\n";
  for (int k = 0; k < 6; ++k) {
    s += "  for (size_t i = 0; i < items.size(); ++i) { total += items[i].cost; }\n";
  }
  s += "Done: \"quoted\" path\\to\\file, tab\tand U+2028 \u2028 once.\n";
  return s;
}

// Even i gives a user message with one text part. Odd i gives an assistant message that adds a
// tool_use part, a tool_result part and the token, cost and finish fields, so the 1,000 messages
// split 500 and 500.
OrderedJson Message(int i) {
  OrderedJson m;
  m["id"] = "a1b2c3d4";
  m["role"] = i % 2 == 0 ? "user" : "assistant";
  m["content"] = Paragraph(i);
  OrderedJson parts = OrderedJson::array();
  OrderedJson text;
  text["type"] = "text";
  text["content"] = Paragraph(i + 1);
  text["started_at"] = "0001-01-01T00:00:00Z";
  text["ended_at"] = "0001-01-01T00:00:00Z";
  parts.push_back(text);
  if (i % 2 == 1) {
    OrderedJson use;
    use["type"] = "tool_use";
    use["tool_id"] = "toolu_01ABCDEF" + std::to_string(i);
    use["tool_name"] = "read";
    use["tool_input"] = {{"file_path", "/home/dev/project/src/main.cc"}, {"limit", 200}};
    use["status"] = "pending";
    use["started_at"] = "0001-01-01T00:00:00Z";
    use["ended_at"] = "0001-01-01T00:00:00Z";
    parts.push_back(use);
    OrderedJson result;
    result["type"] = "tool_result";
    result["content"] = Paragraph(i + 2) + Paragraph(i + 3);
    // The result takes its tool_id from the use part, so i = 7 gives toolu_01ABCDEF7 in both.
    result["tool_id"] = use["tool_id"];
    result["tool_name"] = "read";
    result["started_at"] = "0001-01-01T00:00:00Z";
    result["ended_at"] = "0001-01-01T00:00:00Z";
    parts.push_back(result);
  }
  m["parts"] = parts;
  m["created_at"] = "2026-12-16T06:56:14.123456789+01:00";
  m["completed_at"] = "0001-01-01T00:00:00Z";
  if (i % 2 == 1) {
    // For i = 1 these give 1201 input tokens and 301 output tokens; cost = 0.000123 * i gives a
    // different double for every odd message.
    m["tokens_in"] = 1200 + i;
    m["tokens_out"] = 300 + i;
    m["cost"] = 0.000123 * i;
    m["agent_name"] = "coder";
    m["finish_reason"] = "tool_use";
  }
  return m;
}

OrderedJson Session() {
  OrderedJson s;
  s["id"] = "deadbeef";
  s["title"] = "New Session";
  s["agent"] = "coder";
  s["model"] = "claude-sonnet-4";
  s["provider"] = "anthropic";
  s["created_at"] = "2026-12-16T06:56:14.5+01:00";
  s["updated_at"] = "2026-12-16T07:56:14.5+01:00";
  OrderedJson messages = OrderedJson::array();
  for (int i = 0; i < 1000; ++i) messages.push_back(Message(i));
  s["messages"] = messages;
  // The summary mixes integers, a null (from nullptr) and a double.
  s["summary"] = {{"additions", 0},  {"deletions", 0},      {"files", nullptr},
                  {"file_count", 0}, {"tokens_in", 60},     {"tokens_out", 40},
                  {"tool_calls", 3}, {"total_cost", 0.0123}};
  s["status"] = "idle";
  return s;
}

// The session is built once before the loop, so only MarshalIndent is timed. bytes keeps the size
// of the last output, which feeds both the throughput and the output_bytes counter.
void BM_MarshalIndentSession(benchmark::State& state) {
  OrderedJson session = Session();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = nimbo::platform::MarshalIndent(session);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalIndentSession)->Unit(benchmark::kMillisecond);

void BM_ParseSession(benchmark::State& state) {
  // The input is the writer's own output, so the parser reads the same layout the store writes;
  // throughput counts input bytes.
  std::string text = nimbo::platform::MarshalIndent(Session());
  for (auto _ : state) {
    auto r = nimbo::platform::ParseOrderedJSON(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseSession)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
