// What file snapshots add to a turn. A generated tree of C-header-like text
// in its own git repository; a scripted model service on 127.0.0.1 answers
// each request after the given latency; the real Anthropic client, tools
// and session store.
//
//   snapshot_bench [files] [megabytes] [repeats]
//   snapshot_bench small [repeats]
//
// The first form (default 12,000 files, 200 MB) prints wall-clock seconds
// of each kind of turn with snapshots on and off and their ratio. Each turn
// is three requests (write a file, run `ls`, a text answer). "first" is the
// first turn of a user (no private snapshot directory yet), "later" a turn
// after one that already recorded the tree. The runs of one kind alternate
// on/off; with repeats > 1 the median is shown (the first turn is taken
// once: it rebuilds the whole private store).
//
// `small` is a project of 200 files and instant replies, where what a
// snapshot costs is its fixed part: the three-request turn in a fresh home
// (a new private directory each run) and a ten-step turn (nine tool steps,
// each writing a file, then the answer) in a home that has recorded the
// tree before.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/engine/build.h"
#include "internal/engine/prompt.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/anthropic.h"
#include "internal/session/session.h"
#include "internal/tool/tool.h"

namespace {

using namespace nimbo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }

std::string ToolReply(const std::string& id, const std::string& name, const std::string& input) {
  return Data(R"({"type":"message_start","message":{"id":"m","role":"assistant",)"
              R"("usage":{"input_tokens":1200,"output_tokens":1}}})") +
         Data(fmt::format(R"({{"type":"content_block_start","index":0,"content_block":)"
                          R"({{"type":"tool_use","id":"{}","name":"{}","input":{{}}}}}})",
                          id, name)) +
         Data(fmt::format(R"({{"type":"content_block_delta","index":0,"delta":)"
                          R"({{"type":"input_json_delta","partial_json":{}}}}})",
                          platform::Json(input).dump())) +
         Data(R"({"type":"content_block_stop","index":0})") +
         Data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
              R"("usage":{"output_tokens":40}})") +
         Data(R"({"type":"message_stop"})");
}

std::string TextReply() {
  return Data(R"({"type":"message_start","message":{"id":"m","role":"assistant",)"
              R"("usage":{"input_tokens":1500,"output_tokens":1}}})") +
         Data(
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         Data(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}})") +
         Data(R"({"type":"content_block_stop","index":0})") +
         Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
              R"("usage":{"output_tokens":12}})") +
         Data(R"({"type":"message_stop"})");
}

// The reply's headers at once, its events after the latency, as a
// streaming service that thinks before its first token.
testing::ScriptedReply Delayed(std::string body, std::chrono::milliseconds latency) {
  return {.headers = {{"Content-Type", "text/event-stream"}},
          .body_chunks = {": thinking\n\n", std::move(body)},
          .chunk_delay = latency};
}

void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  auto r = platform::RunProcess(Context::Background(), {.argv = args});
  if (!r || r->exit_error) {
    fmt::print(stderr, "git {} failed\n", args[3]);
    std::exit(1);
  }
}

// Files of pseudo-random declarations in 40 x 30 directories, sizes spread
// around the mean as real headers are; then a repository of their own.
void Generate(const std::string& root, int files, int64_t bytes) {
  static const char* const kWords[] = {"int",    "struct", "#define", "return",   "unsigned",
                                       "const",  "static", "typedef", "void",     "char",
                                       "size_t", "extern", "inline",  "uint32_t", "long"};
  std::mt19937_64 rng(7);
  std::exponential_distribution<double> size(1.0 / static_cast<double>(bytes / files));
  for (int i = 0; i < files; ++i) {
    const std::string dir = fmt::format("{}/d{:02}/s{:02}", root, i % 40, (i / 40) % 30);
    fs::create_directories(dir);
    const size_t want = std::max<size_t>(200, static_cast<size_t>(size(rng)));
    std::string text;
    text.reserve(want + 128);
    while (text.size() < want) {
      for (int w = 0; w < 8; ++w) {
        text += kWords[rng() % std::size(kWords)];
        text += ' ';
      }
      text += fmt::format("x{};\n", rng() % (1u << 30));
    }
    std::ofstream(fmt::format("{}/f{}.h", dir, i), std::ios::binary) << text;
  }
  Git(root, {"init", "-q"});
  Git(root, {"add", "."});
  Git(root, {"-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-qm", "tree"});
}

struct Bench {
  testing::ScriptedServer server;
  tool::Registry registry;
  std::unique_ptr<session::Store> store;
  int turn = 0;

  // One turn in a new engine (as the run command builds one per turn):
  // `writes` steps that each write a file, one that runs `ls`, the answer.
  double Turn(bool snapshot, const std::string& home, std::chrono::milliseconds latency,
              int writes = 1) {
    ++turn;
    for (int w = 0; w < writes; ++w) {
      const std::string out = fmt::format("bench_out_{}_{}.txt", turn, w);
      server.Enqueue(
          Delayed(ToolReply(fmt::format("w{}_{}", turn, w), "write",
                            fmt::format(R"({{"path":"{}","content":"turn {}\n"}})", out, turn)),
                  latency));
    }
    server.Enqueue(
        Delayed(ToolReply("l" + std::to_string(turn), "bash", R"({"command":"ls"})"), latency));
    server.Enqueue(Delayed(TextReply(), latency));

    ::setenv("HOME", home.c_str(), 1);
    config::Config cfg = config::EmptyConfig();
    cfg.provider = "anthropic";
    cfg.streaming = true;
    cfg.snapshot = snapshot;
    engine::SharedConfig settings(cfg);
    auto engine =
        engine::BuildEngine(*store, settings,
                            {.client = provider::NewAnthropicProvider("k", server.URL() + "/v1"),
                             .agent_record = agent::GetAgent("coder", nullptr),
                             .registry = &registry})
            .value();
    engine->OnStream([](engine::StreamEvent) {});
    auto s = store->Create("coder", "claude-sonnet-4-5", "anthropic");
    const auto start = Clock::now();
    Status st = engine->Run(Context::Background(), (*s)->ID, "write a file, list, answer");
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!st) {
      fmt::print(stderr, "turn failed: {}\n", st.error().What());
      std::exit(1);
    }
    return secs;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The fixed cost: a small project, instant replies.
int Small(int repeats) {
  testing::TempDir work;
  const std::string tree = work.Join("project");
  Generate(tree, 200, 2 * 1000 * 1000);
  fs::current_path(tree);
  Bench b;
  tool::RegisterBuiltinTools(b.registry);
  b.store = std::move(*session::NewStore(work.Join("sessions")));
  using std::chrono::milliseconds;
  int homes = 0;
  auto fresh = [&] {
    const std::string h = work.Join(fmt::format("home-{}", ++homes));
    fs::create_directories(h);
    return h;
  };
  std::vector<double> firstOff, firstOn, tenOff, tenOn;
  const std::string warm = fresh();
  b.Turn(true, warm, milliseconds(0));  // records the tree
  for (int i = 0; i < repeats; ++i) {
    firstOff.push_back(b.Turn(false, fresh(), milliseconds(0)));
    firstOn.push_back(b.Turn(true, fresh(), milliseconds(0)));
    tenOff.push_back(b.Turn(false, warm, milliseconds(0), 8));
    tenOn.push_back(b.Turn(true, warm, milliseconds(0), 8));
  }
  fmt::print("{:<34} {:>10} {:>10} {:>8}\n", "turn (median of " + std::to_string(repeats) + ")",
             "off (ms)", "on (ms)", "ratio");
  auto row = [](const std::string& kind, double off, double on) {
    fmt::print("{:<34} {:>10.1f} {:>10.1f} {:>7.2f}x\n", kind, off * 1e3, on * 1e3, on / off);
  };
  row("3 requests, fresh home", Median(firstOff), Median(firstOn));
  row("10 steps, recorded tree", Median(tenOff), Median(tenOn));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "small") {
    return Small(argc > 2 ? std::max(1, std::atoi(argv[2])) : 15);
  }
  const int files = argc > 1 ? std::atoi(argv[1]) : 12000;
  const int64_t megabytes = argc > 2 ? std::atoll(argv[2]) : 200;
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  testing::TempDir work;
  const std::string tree = work.Join("project");
  fmt::print("generating {} files, {} MB ...\n", files, megabytes);
  Generate(tree, files, megabytes * 1000 * 1000);
  fs::current_path(tree);

  Bench b;
  tool::RegisterBuiltinTools(b.registry);
  b.store = std::move(*session::NewStore(work.Join("sessions")));
  const std::string homeOff = work.Join("home-off");
  const std::string homeOn = work.Join("home-on");
  fs::create_directories(homeOff);
  fs::create_directories(homeOn);

  using std::chrono::milliseconds;
  struct Row {
    std::string kind;
    double off, on;
  };
  std::vector<Row> rows;
  for (milliseconds latency : {milliseconds(1000), milliseconds(0)}) {
    const std::string lat = latency.count() ? "1 s latency" : "instant model";
    if (latency.count()) {
      const double off = b.Turn(false, homeOff, latency);
      const double on = b.Turn(true, homeOn, latency);  // creates the private store
      rows.push_back({"first turn, " + lat, off, on});
    } else {
      b.Turn(true, homeOn, latency);  // warm after the latency runs
    }
    std::vector<double> off, on;
    for (int i = 0; i < repeats; ++i) {
      off.push_back(b.Turn(false, homeOff, latency));
      on.push_back(b.Turn(true, homeOn, latency));
    }
    rows.push_back({"later turn, " + lat, Median(off), Median(on)});
  }

  fmt::print("{:<30} {:>10} {:>10} {:>8}\n", "turn", "off (s)", "on (s)", "ratio");
  for (const Row& r : rows) {
    fmt::print("{:<30} {:>10.3f} {:>10.3f} {:>7.2f}x\n", r.kind, r.off, r.on, r.on / r.off);
  }
  return 0;
}
