// What the interface costs per streamed piece, next to `nimbo run` on the
// same stream.
//
// A scripted model service on 127.0.0.1 plays a recorded reply (generated
// text, or the events of an SSE file) as N pieces at a fixed pace. The real
// executable runs in a pseudo-terminal of 120x40 whose output this program
// reads into a terminal model (answering the start-up queries a terminal
// would). The interface first opens a conversation of M stored messages
// and sits idle with the input focused; then a prompt streams the reply in.
// `nimbo run` gets the same reply. For each, from the request's arrival to
// the moment the reply's last piece shows:
//   bytes      written to the terminal
//   CPU        user + system time of the whole process (all its threads)
//   threads    threads started (counted by a preloaded library)
//   wake-ups   voluntary context switches of all its threads
// divided by the number of pieces; and, for the interface, the same over
// the idle span, the turn's end (the answer stored and drawn), the whole
// turn from Enter, the opening of the stored session, the time to the first
// screen and the peak resident memory.
//
//   build/bench/stream_bench [--nimbo PATH] [--against PATH] [--messages 200,2000]
//                            [--words 2000] [--pieces 400] [--rate 50] [--idle 30]
//                            [--rounds 3] [--sse FILE]
//
// Each figure is the median of the rounds; --against measures a second
// executable (an earlier build) in the same rounds, interleaved. --rate 0
// sends the pieces as fast as the service can; --sse replays the events of
// a recorded chat-completions stream (one piece per event).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/stream_counters.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/platform/testing/vterm.h"
#include "internal/session/session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nimbo::platform::Json;
using nimbo::testing::VirtualTerminal;

constexpr int kWidth = 120;
constexpr int kHeight = 40;
constexpr const char* kLastWord = "zzfinis";

struct Options {
  std::string nimbo = NIMBO_BINARY;
  std::vector<int> messages = {200, 2000};
  int words = 2000;
  int pieces = 400;
  int rate = 50;
  int idle = 30;
  int rounds = 3;
  std::string sse;
  std::string against;  // a second executable, measured in the same rounds
};

// ---- the stream ----

std::string Data(const Json& j) { return "data: " + j.dump() + "\n\n"; }

std::string TextChunk(const std::string& text) {
  Json choice = {{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}};
  return Data({{"id", "c1"}, {"choices", Json::array({choice})}});
}

std::string Finish() {
  Json choice = {{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}};
  return Data({{"id", "c1"}, {"choices", Json::array({choice})}}) + "data: [DONE]\n\n";
}

// A reply of `words` words in paragraphs, cut into `pieces` pieces of
// about the same number of words; the last word is kLastWord.
std::vector<std::string> GeneratedPieces(int words, int pieces) {
  static const char* kVocabulary[] = {
      "the",    "build", "fails", "because", "linker", "runs",   "out",     "of",
      "memory", "when",  "eight", "jobs",    "share",  "runner", "so",      "lower",
      "them",   "or",    "add",   "swap",    "space",  "before", "running", "tests",
      "again",  "and",   "check", "whether", "cache",  "hits",   "improve", "a",
  };
  std::vector<std::string> all;
  uint32_t seed = 12345;
  for (int i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::string w = i + 1 == words ? kLastWord : kVocabulary[(seed >> 16) % std::size(kVocabulary)];
    if (i + 1 < words) w += (i % 60 == 59) ? ".\n\n" : (i % 12 == 11) ? ", " : " ";
    all.push_back(std::move(w));
  }
  std::vector<std::string> out;
  for (int p = 0; p < pieces; ++p) {
    const size_t from = all.size() * static_cast<size_t>(p) / static_cast<size_t>(pieces);
    const size_t to = all.size() * static_cast<size_t>(p + 1) / static_cast<size_t>(pieces);
    std::string piece;
    for (size_t i = from; i < to; ++i) piece += all[i];
    out.push_back(TextChunk(piece));
  }
  return out;
}

// The events of a recorded SSE body, each with its blank line; the marker
// word is added as a last piece so the end can be seen on the screen.
std::vector<std::string> RecordedPieces(const std::string& file) {
  std::vector<std::string> out;
  auto data = nimbo::platform::ReadFile(file);
  if (!data) {
    std::fprintf(stderr, "stream_bench: %s\n", data.error().What().c_str());
    std::exit(2);
  }
  for (std::string_view rest = *data; !rest.empty();) {
    size_t end = rest.find("\n\n");
    std::string_view event = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
    rest.remove_prefix(event.size());
    if (event.find("[DONE]") != std::string_view::npos) continue;
    if (event.find("\"finish_reason\":\"") != std::string_view::npos) continue;
    if (nimbo::platform::TrimSpace(event).empty()) continue;
    out.emplace_back(event);
  }
  out.push_back(TextChunk(std::string(" ") + kLastWord));
  return out;
}

nimbo::testing::ScriptedReply Reply(const std::vector<std::string>& pieces, int rate) {
  std::vector<std::string> chunks = pieces;
  chunks.push_back(Finish());
  return {.headers = {{"Content-Type", "text/event-stream"}},
          .body_chunks = std::move(chunks),
          .chunk_delay = rate > 0 ? std::chrono::milliseconds(1000 / rate) : 0ms,
          .content_length = false};
}

// ---- the stored conversation ----

std::vector<nimbo::session::Message> Conversation(int n) {
  std::vector<nimbo::session::Message> out;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out.push_back(
          {.ID = fmt::format("m{}", i),
           .Role = nimbo::session::Role::kUser,
           .Content = fmt::format("Question {}: why does the build fail on the CI runner?", i)});
      continue;
    }
    nimbo::session::Message m{.ID = fmt::format("m{}", i),
                              .Role = nimbo::session::Role::kAssistant,
                              .TokensIn = 1200,
                              .TokensOut = 340};
    if (i % 10 == 1) {
      m.Content = "Here is the fix:\n```go\nfunc main() {\n\tfmt.Println(\"hi\")\n}\n```\nDone.";
    } else {
      m.Content =
          "## Cause\n\nThe **linker** runs out of memory when `-j8` is used.\n\n"
          "- lower the jobs\n- or add swap\n\n> see the runner's limits";
    }
    if (i + 1 == n) m.Content += "\n\nend of the conversation";
    m.Parts.push_back({.Type = nimbo::session::PartType::kToolUse,
                       .ToolID = fmt::format("c{}", i),
                       .ToolName = "bash",
                       .ToolInput = {{"command", "make -j2 all"}},
                       .Status = nimbo::session::CallStatus::kPending});
    out.push_back(std::move(m));
  }
  return out;
}

void StoreConversation(const std::string& dir, int n) {
  auto store = nimbo::session::NewStore(dir);
  if (!store) {
    std::fprintf(stderr, "stream_bench: %s\n", store.error().What().c_str());
    std::exit(2);
  }
  auto created = (*store)->Create("coder", "duo-test", "gitlab");
  if (!created) {
    std::fprintf(stderr, "stream_bench: %s\n", created.error().What().c_str());
    std::exit(2);
  }
  nimbo::session::Session s = **created;
  s.Title = "stream bench";
  s.Messages = Conversation(n);
  auto bytes = nimbo::session::MarshalSession(s);
  if (!bytes || !nimbo::platform::WriteFileAtomic(dir + "/" + s.ID + ".json", *bytes)) {
    std::fprintf(stderr, "stream_bench: cannot write the session\n");
    std::exit(2);
  }
}

// ---- the measured process ----

struct Sample {
  Clock::time_point at;
  double cpu = 0;  // seconds
  double main_cpu = 0;  // of the main thread (the interface's UI thread)
  uint64_t bytes = 0;
  uint64_t reads = 0;
  uint64_t threads = 0;
  uint64_t wakeups = 0;
};

// A program in a pseudo-terminal; what it writes goes into a terminal model.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& dir, const std::string& counters_file)
      : vt_(kWidth, kHeight) {
    int fd = open(counters_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) Die("counters file");
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (page == MAP_FAILED) Die("mmap");
    counters_ = static_cast<nimbo::bench::StreamCounters*>(page);

    winsize ws{};
    ws.ws_col = kWidth;
    ws.ws_row = kHeight;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) Die("openpty");
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      close(master_);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<std::string> e = env;
      e.push_back("NIMBO_BENCH_COUNTERS=" + counters_file);
      e.push_back(fmt::format("NIMBO_BENCH_PID={}", getpid()));
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const auto& v : e) envp.push_back(const_cast<char*>(v.c_str()));
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(slave);
    if (clock_getcpuclockid(pid_, &cpu_clock_) != 0) Die("clock_getcpuclockid");
    reader_ = std::thread([this] { Read(); });
  }

  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(master_);
    munmap(counters_, 4096);
  }

  void Send(std::string_view bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      Die("write to the terminal");
    }
  }

  // Waits until `done` holds for the screen and the raw output's tail.
  bool WaitFor(const std::function<bool(const VirtualTerminal&, const std::string&)>& done,
               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (done(vt_, tail_)) return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor([&](const VirtualTerminal& vt, const std::string&) { return vt.Contains(text); },
                   timeout);
  }
  // Waits until nothing was written for `quiet`.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto last = Clock::time_point(Clock::duration(last_read_.load()));
      if (Clock::now() - last >= quiet) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Sample Now() const {
    Sample s;
    s.at = Clock::now();
    timespec ts{};
    clock_gettime(cpu_clock_, &ts);
    s.cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    s.bytes = bytes_.load();
    s.reads = reads_.load();
    s.threads = counters_->created.load();
    if (auto sched =
            nimbo::platform::ReadFile(fmt::format("/proc/{}/task/{}/schedstat", pid_, pid_))) {
      s.main_cpu = static_cast<double>(std::strtoull(sched->c_str(), nullptr, 10)) / 1e9;
    }
    s.wakeups = counters_->ended_voluntary.load();
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      auto status = nimbo::platform::ReadFile(t.path().string() + "/status");
      if (!status) continue;
      size_t at = status->find("voluntary_ctxt_switches:");
      if (at != std::string::npos && (at == 0 || (*status)[at - 1] == '\n')) {
        s.wakeups += std::strtoull(status->c_str() + at + 24, nullptr, 10);
      }
    }
    return s;
  }

  Clock::time_point Started() const { return started_; }
  std::string Screen() {
    std::lock_guard lock(mu_);
    return vt_.Text();
  }

  // Waits for the process to end; its peak resident memory in KiB.
  long Wait(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    rusage ru{};
    int status = 0;
    while (!exited_) {
      pid_t r = wait4(pid_, &status, WNOHANG, &ru);
      if (r == pid_) {
        exited_ = true;
        break;
      }
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        wait4(pid_, &status, 0, &ru);
        exited_ = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return ru.ru_maxrss;
  }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "stream_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
  }

  void Read() {
    char buf[65536];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) continue;
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::string replies;
      {
        std::lock_guard lock(mu_);
        vt_.Write(std::string_view(buf, static_cast<size_t>(n)));
        replies = vt_.TakeReplies();
        tail_.append(buf, static_cast<size_t>(n));
        if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 1024);
      }
      bytes_ += static_cast<uint64_t>(n);
      ++reads_;
      last_read_ = Clock::now().time_since_epoch().count();
      if (!replies.empty()) (void)!write(master_, replies.data(), replies.size());
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  clockid_t cpu_clock_{};
  Clock::time_point started_;
  nimbo::bench::StreamCounters* counters_ = nullptr;
  std::mutex mu_;
  VirtualTerminal vt_;      // guarded by mu_
  std::string tail_;        // guarded by mu_
  std::atomic<uint64_t> bytes_{0}, reads_{0};
  std::atomic<Clock::rep> last_read_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// ---- one configuration ----

struct Figures {
  double pieces = 0;
  Sample from, to;
  double PerPiece(double a, double b) const { return (b - a) / pieces; }
  double Bytes() const {
    return PerPiece(static_cast<double>(from.bytes), static_cast<double>(to.bytes));
  }
  double CpuMicros() const { return PerPiece(from.cpu, to.cpu) * 1e6; }
  double MainCpuMicros() const { return PerPiece(from.main_cpu, to.main_cpu) * 1e6; }
  double Threads() const {
    return PerPiece(static_cast<double>(from.threads), static_cast<double>(to.threads));
  }
  double Wakeups() const {
    return PerPiece(static_cast<double>(from.wakeups), static_cast<double>(to.wakeups));
  }
  double Seconds() const { return std::chrono::duration<double>(to.at - from.at).count(); }
};

struct Env {
  nimbo::testing::TempDir home, project;
  std::vector<std::string> vars;
};

Env MakeEnv(const nimbo::testing::ScriptedServer& srv) {
  Env e;
  e.vars = {
      "HOME=" + e.home.path(),
      "NIMBO_TEST_MANAGED_CONFIG_DIR=" + e.home.Join("managed"),
      "GITLAB_API_URL=" + srv.URL() + "/api/v4/ai/v1",
      "GITLAB_TOKEN=glpat-bench",
      "COLORTERM=truecolor",
      "TERM=xterm-256color",
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      std::string("LD_PRELOAD=") + NIMBO_BENCH_PRELOAD,
  };
  return e;
}

void Fail(Child& c, const char* what) {
  std::fprintf(stderr, "stream_bench: %s; the screen:\n%s\n", what, c.Screen().c_str());
  std::exit(1);
}

// One run of the interface: the conversation opened, the idle span, the
// streamed turn.
struct InterfaceRun {
  Figures stream, idle;
  double firstScreenMs = 0, endMs = 0, endCpuMs = 0;
  // The stored session opened and drawn; Enter to the answer stored and
  // drawn: CPU of the whole process, and of its main (the UI) thread.
  double openMs = 0, openCpuMs = 0, openMainCpuMs = 0;
  double turnMs = 0, turnCpuMs = 0, turnMainCpuMs = 0;
  long rssKiB = 0;
};

InterfaceRun RunInterface(const std::string& nimbo, const Options& o, int messages,
                          const std::vector<std::string>& pieces, int idleSeconds) {
  InterfaceRun r;
  nimbo::testing::ScriptedServer srv;
  srv.Enqueue(Reply(pieces, o.rate));
  Env env = MakeEnv(srv);
  StoreConversation(env.home.Join(".config/nimbo/sessions"), messages);
  Child c({nimbo, "--provider", "gitlab", "--model", "duo-test"}, env.vars, env.project.path(),
          env.home.Join("counters"));
  if (!c.WaitForText("Welcome to Nimbo", 20s)) Fail(c, "no first screen");
  r.firstScreenMs = std::chrono::duration<double, std::milli>(Clock::now() - c.Started()).count();
  if (!c.WaitForText("Switched to gitlab", 20s)) Fail(c, "the provider check did not finish");
  c.Send("\x0c");  // ctrl+l: the session list
  if (!c.WaitForText("stream bench", 20s)) Fail(c, "no session list");
  c.WaitQuiet(300ms, 5s);
  const Sample opening = c.Now();
  c.Send("\r");
  if (!c.WaitForText("end of the conversation", 30s)) Fail(c, "the conversation did not open");
  {
    const Sample opened = c.Now();
    r.openMs = std::chrono::duration<double, std::milli>(opened.at - opening.at).count();
    c.WaitQuiet(300ms, 20s);
    const Sample quiet = c.Now();
    r.openCpuMs = (quiet.cpu - opening.cpu) * 1e3;
    r.openMainCpuMs = (quiet.main_cpu - opening.main_cpu) * 1e3;
  }
  if (idleSeconds > 0) {
    // The status line's expiry and any start-up work are over before the
    // idle span begins.
    std::this_thread::sleep_for(6s);
    c.WaitQuiet(1s, 20s);
    r.idle.pieces = 1;
    r.idle.from = c.Now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    r.idle.to = c.Now();
  }
  c.Send("stream it");
  c.WaitQuiet(300ms, 5s);
  const Sample enter = c.Now();
  c.Send("\r");
  if (!srv.WaitForRequests(1, 60s)) Fail(c, "no request reached the model service");
  r.stream.pieces = static_cast<double>(pieces.size());
  r.stream.from = c.Now();
  if (!c.WaitForText(kLastWord, 120s)) Fail(c, "the last piece did not show");
  r.stream.to = c.Now();
  if (!c.WaitForText("▣ Coder", 60s)) Fail(c, "the turn did not end");
  c.WaitQuiet(500ms, 20s);
  const Sample end = c.Now();
  r.endMs = std::chrono::duration<double, std::milli>(end.at - r.stream.to.at).count() - 500;
  r.endCpuMs = (end.cpu - r.stream.to.cpu) * 1e3;
  r.turnMs = std::chrono::duration<double, std::milli>(end.at - enter.at).count() - 500;
  r.turnCpuMs = (end.cpu - enter.cpu) * 1e3;
  r.turnMainCpuMs = (end.main_cpu - enter.main_cpu) * 1e3;
  c.Send("\x03");
  r.rssKiB = c.Wait();
  return r;
}

// One run of `nimbo run` on the same stream.
Figures RunPlain(const std::string& nimbo, const Options& o,
                 const std::vector<std::string>& pieces) {
  Figures f;
  nimbo::testing::ScriptedServer srv;
  srv.Enqueue(Reply(pieces, o.rate));
  Env env = MakeEnv(srv);
  Child c({nimbo, "--provider", "gitlab", "--model", "duo-test", "run", "stream it"}, env.vars,
          env.project.path(), env.home.Join("counters"));
  if (!srv.WaitForRequests(1, 60s)) Fail(c, "no request reached the model service");
  f.pieces = static_cast<double>(pieces.size());
  f.from = c.Now();
  if (!c.WaitFor([](const VirtualTerminal&,
                    const std::string& tail) { return tail.find(kLastWord) != std::string::npos; },
                 120s)) {
    Fail(c, "the last piece did not show");
  }
  f.to = c.Now();
  c.Wait(30s);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The figures of one executable over the rounds (medians).
struct Column {
  std::vector<InterfaceRun> ui;
  std::vector<Figures> run;
  template <typename F>
  double UI(F f) const {
    std::vector<double> v;
    for (const auto& r : ui) v.push_back(f(r));
    return Median(v);
  }
  template <typename F>
  double Run(F f) const {
    std::vector<double> v;
    for (const auto& r : run) v.push_back(f(r));
    return Median(v);
  }
  double Ratio() const {
    std::vector<double> v;
    for (size_t i = 0; i < ui.size() && i < run.size(); ++i) {
      v.push_back(ui[i].stream.CpuMicros() / run[i].CpuMicros());
    }
    return Median(v);
  }
};

void RunConfiguration(const Options& o, int messages, const std::vector<std::string>& pieces) {
  std::vector<std::string> binaries = {o.nimbo};
  if (!o.against.empty()) binaries.push_back(o.against);
  std::vector<Column> cols(binaries.size());
  // Rounds interleave the programs, so that a change of load on the machine
  // hits them alike; the idle span is measured in the first round.
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t b = 0; b < binaries.size(); ++b) {
      cols[b].ui.push_back(RunInterface(binaries[b], o, messages, pieces, round == 0 ? o.idle : 0));
      cols[b].run.push_back(RunPlain(binaries[b], o, pieces));
    }
  }
  std::printf("\nconversation of %d messages, %zu pieces%s, %dx%d, median of %d rounds\n", messages,
              pieces.size(), o.rate > 0 ? fmt::format(" at {}/s", o.rate).c_str() : " unpaced",
              kWidth, kHeight, o.rounds);
  for (size_t b = 0; b < binaries.size(); ++b) {
    const Column& c = cols[b];
    std::printf("%s\n", binaries[b].c_str());
    std::printf("  %-28s %12s %12s\n", "per piece", "interface", "nimbo run");
    std::printf("  %-28s %12.1f %12.1f\n", "bytes written",
                c.UI([](const InterfaceRun& r) { return r.stream.Bytes(); }),
                c.Run([](const Figures& f) { return f.Bytes(); }));
    std::printf("  %-28s %12.1f %12.1f   ratio %.2f\n", "CPU us",
                c.UI([](const InterfaceRun& r) { return r.stream.CpuMicros(); }),
                c.Run([](const Figures& f) { return f.CpuMicros(); }), c.Ratio());
    std::printf("  %-28s %12.1f %12.1f\n", "  of it the main thread",
                c.UI([](const InterfaceRun& r) { return r.stream.MainCpuMicros(); }),
                c.Run([](const Figures& f) { return f.MainCpuMicros(); }));
    std::printf("  %-28s %12.3f %12.3f\n", "threads started",
                c.UI([](const InterfaceRun& r) { return r.stream.Threads(); }),
                c.Run([](const Figures& f) { return f.Threads(); }));
    std::printf("  %-28s %12.2f %12.2f\n", "wake-ups",
                c.UI([](const InterfaceRun& r) { return r.stream.Wakeups(); }),
                c.Run([](const Figures& f) { return f.Wakeups(); }));
    std::printf("  %-28s %12.2f %12.2f\n", "stream seconds",
                c.UI([](const InterfaceRun& r) { return r.stream.Seconds(); }),
                c.Run([](const Figures& f) { return f.Seconds(); }));
    std::printf("  turn end (answer stored, drawn): %.0f ms, %.1f ms CPU\n",
                c.UI([](const InterfaceRun& r) { return r.endMs; }),
                c.UI([](const InterfaceRun& r) { return r.endCpuMs; }));
    std::printf(
        "  whole turn (Enter to the answer stored, drawn): %.0f ms, %.1f ms CPU, %.1f ms "
        "of it the main thread\n",
        c.UI([](const InterfaceRun& r) { return r.turnMs; }),
        c.UI([](const InterfaceRun& r) { return r.turnCpuMs; }),
        c.UI([](const InterfaceRun& r) { return r.turnMainCpuMs; }));
    std::printf(
        "  opening the session (Enter in the list to drawn): %.0f ms, %.1f ms CPU, %.1f ms "
        "of it the main thread\n",
        c.UI([](const InterfaceRun& r) { return r.openMs; }),
        c.UI([](const InterfaceRun& r) { return r.openCpuMs; }),
        c.UI([](const InterfaceRun& r) { return r.openMainCpuMs; }));
    const Figures& idle = c.ui.front().idle;
    if (o.idle > 0) {
      std::printf(
          "  idle %d s, input focused: %llu bytes in %llu writes, CPU %.4f %%, %llu threads "
          "started, %llu wake-ups\n",
          o.idle, static_cast<unsigned long long>(idle.to.bytes - idle.from.bytes),
          static_cast<unsigned long long>(idle.to.reads - idle.from.reads),
          100.0 * (idle.to.cpu - idle.from.cpu) / idle.Seconds(),
          static_cast<unsigned long long>(idle.to.threads - idle.from.threads),
          static_cast<unsigned long long>(idle.to.wakeups - idle.from.wakeups));
    }
    std::printf("  first screen %.0f ms, peak RSS %.1f MiB\n",
                c.UI([](const InterfaceRun& r) { return r.firstScreenMs; }),
                c.UI([](const InterfaceRun& r) { return static_cast<double>(r.rssKiB) / 1024.0; }));
  }
  std::fflush(stdout);
}

std::vector<int> Numbers(const char* s) {
  std::vector<int> out;
  for (const std::string& part : nimbo::platform::Split(s, ","))
    out.push_back(std::atoi(part.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--nimbo")
      o.nimbo = v;
    else if (k == "--messages")
      o.messages = Numbers(v);
    else if (k == "--words")
      o.words = std::atoi(v);
    else if (k == "--pieces")
      o.pieces = std::atoi(v);
    else if (k == "--rate")
      o.rate = std::atoi(v);
    else if (k == "--idle")
      o.idle = std::atoi(v);
    else if (k == "--sse")
      o.sse = v;
    else if (k == "--rounds")
      o.rounds = std::max(1, std::atoi(v));
    else if (k == "--against")
      o.against = v;
    else {
      std::fprintf(stderr, "stream_bench: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  for (const std::string& exe : {o.nimbo, o.against}) {
    if (!exe.empty() && access(exe.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "stream_bench: no executable at %s\n", exe.c_str());
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> pieces =
      o.sse.empty() ? GeneratedPieces(o.words, o.pieces) : RecordedPieces(o.sse);
  std::printf("stream benchmark: %s\n", o.nimbo.c_str());
  for (int m : o.messages) RunConfiguration(o, m, pieces);
  return 0;
}
