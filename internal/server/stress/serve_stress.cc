// `nimbo serve` under load, for the sanitizer builds (scripts/sanitize).
//
// Runs the server module (nimbo-server.so) as `nimbo serve` does, in a
// process of its own on a free port of 127.0.0.1, against a scripted
// chat-completions service, with snapshots on, and sends prompts to several
// sessions at once (several per session), each turn running tools (write,
// bash, read, a batch of reads, the to-do list), while other clients list,
// read, export, import, fork and delete sessions. Then, with the server
// idle, SIGINT. Fails (exit status 1, the reason on standard error) when a
// prompt's stream does not end with "done" or reports an error, a session's
// history is not whole turns one after another, a session is left busy, the
// server takes longer than 10 s to stop, or it writes anything to standard
// error but "Error: http: Server closed" (a sanitizer's report included).
//
//   serve_stress <nimbo-server.so> [sessions] [prompts per session]
//
// The serving process is this program again ("--serve <module>"): it opens
// the module and calls its entry point with no options, as the command does
// after parsing its command line, so the sanitizer builds need not build the
// command tree.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/fd.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/module.h"
#include "internal/platform/mutex.h"
#include "internal/platform/testing/child.h"
#include "internal/platform/testing/test_server.h"
#include "internal/server/module/abi.h"

namespace nimbo {
namespace {

// The one "done" a prompt stream ends with.
constexpr std::string_view kDone = "data: {\"type\":\"done\"}\n\n";

using platform::Json;
using namespace std::chrono_literals;

platform::Mutex g_failMu;
std::vector<std::string> g_failures GUARDED_BY(g_failMu);

void Failure(std::string what) {
  platform::MutexLock lock(g_failMu);
  g_failures.push_back(std::move(what));
}

int FreePort() {
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  return port;
}

std::string Data(const Json& j) { return "data: " + j.dump() + "\n\n"; }

std::string Finish(const char* reason) {
  return Data(
             {{"id", "c1"},
              {"choices",
               Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})},
              {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}}) +
         "data: [DONE]\n\n";
}

testing::ScriptedReply Stream(std::vector<std::string> chunks) {
  return {.headers = {{"Content-Type", "text/event-stream"}},
          .body_chunks = std::move(chunks),
          .content_length = false};
}

// A reply that asks for tool calls; `n` makes its file names its own.
testing::ScriptedReply ToolsReply(int n) {
  const std::string file = fmt::format("f{}.txt", n);
  const Json calls[] = {
      {{"path", file}, {"content", fmt::format("file {}\n", n)}},
      {{"command", fmt::format("echo run {} >/dev/null; cat {}", n, file)}},
      {{"path", file}},
      {{"operations", Json::array({{{"tool", "read"}, {"input", {{"path", file}}}},
                                   {{"tool", "ls"}, {"input", {{"path", "."}}}}})}},
      {{"todos", Json::array({{{"id", "1"}, {"title", file}, {"status", "in-progress"}}})}},
  };
  const char* names[] = {"write", "bash", "read", "batch", "todo_write"};
  std::vector<std::string> chunks;
  for (int i = 0; i < 5; ++i) {
    Json call = {{"index", i},
                 {"id", fmt::format("call_{}_{}", n, i)},
                 {"type", "function"},
                 {"function", {{"name", names[i]}, {"arguments", calls[i].dump()}}}};
    chunks.push_back(
        Data({{"id", "c1"},
              {"choices", Json::array({{{"index", 0},
                                        {"delta", {{"tool_calls", Json::array({call})}}},
                                        {"finish_reason", nullptr}}})}}));
  }
  chunks.push_back(Finish("tool_calls"));
  return Stream(std::move(chunks));
}

testing::ScriptedReply TextReply() {
  Json choice = {{"index", 0}, {"delta", {{"content", "done."}}}, {"finish_reason", nullptr}};
  return Stream({Data({{"id", "c1"}, {"choices", Json::array({choice})}}), Finish("stop")});
}

// Whole turns one after another: a prompt, then steps of an assistant
// message with tool calls and the user message of their results, then an
// assistant message without calls; a "system" patch may follow a step.
std::string CheckTurns(const Json& messages, size_t prompts) {
  size_t seen = 0;
  enum { kPrompt, kAssistant, kResults } want = kPrompt;
  for (const Json& m : messages) {
    const std::string role = m.value("role", "");
    if (role == "system") {
      if (want == kResults) return "a patch between a call and its results";
      continue;
    }
    bool calls = false, results = false;
    for (const Json& p : m.value("parts", Json::array())) {
      calls = calls || p.value("type", "") == "tool_use";
      results = results || p.value("type", "") == "tool_result";
    }
    if (want == kPrompt && role == "user" && !results) {
      ++seen;
      want = kAssistant;
    } else if (want == kAssistant && role == "assistant") {
      want = calls ? kResults : kPrompt;
    } else if (want == kResults && role == "user" && results) {
      want = kAssistant;
    } else {
      return fmt::format("message {} out of turn: {}", seen, m.dump());
    }
  }
  if (want != kPrompt) return "the last turn is not whole";
  if (seen != prompts) return fmt::format("{} prompts stored, {} sent", seen, prompts);
  return "";
}

// The serving process: what `nimbo serve` does once its command line is
// read, and its error printed as the command line prints one.
int Serve(const std::string& module) {
  auto mod = platform::LoadModule(module);
  if (!mod) {
    std::cerr << "Error: " << mod.error().What() << "\n";
    return 1;
  }
  auto serve = (*mod)->Symbol<nimbo_srv_serve_fn>("nimbo_srv_serve");
  auto abi = (*mod)->Symbol<nimbo_srv_abi_fn>("nimbo_srv_abi");
  if (!serve || !abi || (**abi)() != NIMBO_SRV_ABI) {
    std::cerr << "Error: " << module << ": not the server module of this build\n";
    return 1;
  }
  nimbo_srv_flags flags{.provider = "", .model = "", .agent = "", .verbose = 0};
  std::string err;
  auto out = [](void*, const char* d, size_t n) {
    std::cout.write(d, static_cast<std::streamsize>(n));
    std::cout.flush();
  };
  auto errs = [](void* ctx, const char* d, size_t n) {
    static_cast<std::string*>(ctx)->append(d, n);
  };
  if ((**serve)(&flags, out, errs, &err) != 0) {
    std::cerr << "Error: " << err << "\n";
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve") return Serve(argv[2]);
  if (argc < 2) {
    std::cerr << "usage: serve_stress <nimbo-server.so> [sessions] [prompts per session]\n";
    return 2;
  }
  // The child starts in the project directory.
  const std::string module = std::filesystem::absolute(argv[1]).string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 4;
  const int perSession = argc > 3 ? std::atoi(argv[3]) : 4;
  const int prompts = sessions * perSession;

  testing::TempDir home, project;
  testing::ScriptedServer model;
  // Turns take whichever reply comes next: one with tool calls, then the
  // answer, and so on; each turn ends at its first answer.
  for (int i = 0; i < prompts; ++i) {
    model.Enqueue(ToolsReply(i));
    model.Enqueue(TextReply());
  }
  model.SetRepeatLast(true);

  const int port = FreePort();
  const std::string cfg =
      fmt::format(R"({{"provider":"gitlab","model":"duo-test","snapshot":true,"session_dir":"{}",)"
                  R"("server":{{"hostname":"127.0.0.1","port":{}}}}})",
                  home.Join("sessions"), port);
  std::vector<std::string> env = {
      "HOME=" + home.path(),
      "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
      "GITLAB_API_URL=" + model.URL() + "/api/v4/ai/v1",
      "GITLAB_TOKEN=glpat-test",
      "NIMBO_CONFIG_CONTENT=" + cfg,
      "NIMBO_TEST_MANAGED_CONFIG_DIR=" + home.Join("managed"),
  };
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  testing::Child serve({.argv = {self, "--serve", module}, .env = env, .dir = project.path()});
  if (!serve.Started()) {
    std::cerr << "serve_stress: cannot start " << self << "\n";
    return 1;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  platform::HttpClient client;
  auto call = [&](platform::HttpClient& c, std::string method, const std::string& path,
                  std::string body = "") {
    platform::HttpRequest r{
        .method = std::move(method), .url = base + path, .body = std::move(body)};
    if (!r.body.empty()) r.headers = {{"Content-Type", "application/json"}};
    return c.Do(Context(), r);
  };
  bool up = false;
  for (int i = 0; i < 1200 && !up; ++i) {
    auto r = call(client, "GET", "/health");
    up = r && r->status_code == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    std::cerr << "serve_stress: the server did not come up\n" << serve.Err();
    return 1;
  }

  std::vector<std::string> ids;
  for (int i = 0; i < sessions; ++i) {
    auto r = call(client, "POST", "/session", "{}");
    auto j = r ? platform::ParseJSON(r->body) : Result<Json>(Fail("no reply"));
    if (!r || r->status_code != 201 || !j) {
      std::cerr << "serve_stress: no session\n" << serve.Err();
      return 1;
    }
    ids.push_back((*j)["id"].get<std::string>());
  }

  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> running{prompts};
  std::vector<std::thread> threads;
  for (int i = 0; i < prompts; ++i) {
    threads.emplace_back([&, i] {
      platform::HttpClient c;
      const std::string& id = ids[static_cast<size_t>(i % sessions)];
      auto r = call(c, "POST", "/session/" + id + "/prompt",
                    Json{{"message", fmt::format("prompt {}", i)}}.dump());
      if (!r || r->status_code != 200) {
        Failure(fmt::format("prompt {}: {}", i, r ? r->body : r.error().What()));
      } else if (!r->body.ends_with(kDone) ||
                 r->body.find(kDone) != r->body.size() - kDone.size() ||
                 r->body.find("\"type\":\"error\"") != std::string::npos) {
        Failure(fmt::format("prompt {}: the stream did not end well: {}", i, r->body));
      }
      --running;
    });
  }
  // Everything else a client does with sessions, meanwhile.
  std::atomic<int> rounds{0};
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      platform::HttpClient c;
      for (int n = 0; running > 0; ++n) {
        const std::string& id = ids[static_cast<size_t>((n + w) % sessions)];
        auto expect = [&](const char* what, const Result<platform::HttpResponse>& r, int status) {
          if (!r || r->status_code != status) {
            Failure(
                fmt::format("{}: {}", what,
                            r ? fmt::format("{} {}", r->status_code, r->body) : r.error().What()));
            return false;
          }
          return true;
        };
        expect("list", call(c, "GET", "/session"), 200);
        expect("get", call(c, "GET", "/session/" + id), 200);
        expect("messages", call(c, "GET", "/session/" + id + "/messages"), 200);
        auto exported = call(c, "GET", "/session/" + id + "/export");
        if (expect("export", exported, 200)) {
          auto imported = call(c, "POST", "/session/import", exported->body);
          if (expect("import", imported, 201)) {
            auto j = platform::ParseJSON(imported->body);
            if (j)
              expect("delete", call(c, "DELETE", "/session/" + (*j)["id"].get<std::string>()), 204);
          }
        }
        auto fork = call(c, "POST", "/session/" + id + "/fork", "{}");
        if (expect("fork", fork, 201)) {
          auto j = platform::ParseJSON(fork->body);
          if (j)
            expect("delete", call(c, "DELETE", "/session/" + (*j)["id"].get<std::string>()), 204);
        }
        ++rounds;
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto busyFor = std::chrono::steady_clock::now() - t0;

  for (const std::string& id : ids) {
    auto s = call(client, "GET", "/session/" + id);
    auto j = s ? platform::ParseJSON(s->body) : Result<Json>(Fail("no reply"));
    if (!j) {
      Failure("session " + id + ": unreadable");
      continue;
    }
    if ((*j)["status"] != "idle") Failure("session " + id + " left " + (*j)["status"].dump());
    if (std::string why = CheckTurns((*j)["messages"], static_cast<size_t>(perSession));
        !why.empty()) {
      Failure("session " + id + ": " + why);
    }
  }

  // Idle now: the signal alone must stop it.
  const auto t1 = std::chrono::steady_clock::now();
  serve.Signal(SIGINT);
  const int status = serve.Wait(10s);
  const auto stopIn = std::chrono::steady_clock::now() - t1;
  if (status == -2) Failure("the server did not stop within 10 s of SIGINT");
  if (status != 1) Failure(fmt::format("exit status {}, not 1", status));
  if (!serve.Out().ends_with("\nShutting down server...\n")) {
    Failure("standard output: " + serve.Out());
  }
  if (serve.Err() != "Error: http: Server closed\n") Failure("standard error:\n" + serve.Err());

  std::cout << fmt::format(
      "serve_stress: {} prompts on {} sessions in {} ms, {} rounds of other requests, "
      "{} model calls; stopped {} ms after SIGINT\n",
      prompts, sessions, std::chrono::duration_cast<std::chrono::milliseconds>(busyFor).count(),
      rounds.load(), model.RequestCount(),
      std::chrono::duration_cast<std::chrono::milliseconds>(stopIn).count());
  platform::MutexLock lock(g_failMu);
  for (const std::string& f : g_failures) std::cerr << "serve_stress: " << f << "\n";
  return g_failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace nimbo

int main(int argc, char** argv) { return nimbo::Main(argc, argv); }
