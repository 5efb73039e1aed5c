// What file snapshots add to later turns of the real executable: `nimbo
// run` (a fresh process per turn over a tree an earlier one recorded) and
// `nimbo serve` (one process, turn after turn), with snapshots on and off
// side by side. A generated tree in its own git repository; a scripted
// model service on 127.0.0.1 answers at once.
//
//   turn_cost_bench [files ...] [--repeats N] [--nimbo PATH] [--delay-ms N]
//                   [--no-serve]
//
// Default 10000 and 200000 files, 7 repeats. --delay-ms makes the model
// take that long over each answer (its first bytes at once, the rest
// after the delay); --no-serve measures `run` alone. Each turn is three requests:
// write a file (new content each turn), run `ls`, a text answer; a `serve`
// turn that only runs `ls` shows what a turn that changes nothing costs.
// Runs of one kind alternate off/on, each side in a tree of its own (the
// same files); the median is shown, with the ratio.
// Peak memory is the process's own (VmHWM, git's processes apart). The git
// processes of each turn are counted through a git on PATH that logs each,
// and among them the adds of the whole tree ("add ... -- .").
//
// The trees are made under $TMPDIR and removed at the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

#ifndef NIMBO_BINARY
#define NIMBO_BINARY "build/bin/nimbo"
#endif

namespace {

using namespace nimbo;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

std::string Data(const Json& j) { return "data: " + j.dump() + "\n\n"; }

std::string Chunk(const Json& delta, const char* finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", delta}};
  choice["finish_reason"] = finish ? Json(finish) : Json(nullptr);
  return Data({{"id", "c1"}, {"choices", Json::array({choice})}});
}

// How long the scripted model takes over each answer.
std::chrono::milliseconds gDelay{0};

testing::ScriptedReply Reply(std::string body) {
  std::string first;
  if (gDelay.count() > 0) first = std::exchange(body, std::string());
  body += Data({{"id", "c1"},
                {"choices", Json::array()},
                {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 20}}}});
  body += "data: [DONE]\n\n";
  if (!first.empty()) {
    return {.headers = {{"Content-Type", "text/event-stream"}},
            .body_chunks = {std::move(first), std::move(body)},
            .chunk_delay = gDelay,
            .content_length = false};
  }
  return {.headers = {{"Content-Type", "text/event-stream"}}, .body_chunks = {std::move(body)}};
}

testing::ScriptedReply ToolCall(const std::string& id, const std::string& name, const Json& args) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return Reply(Chunk({{"tool_calls", Json::array({call})}}) + Chunk(Json::object(), "tool_calls"));
}

testing::ScriptedReply Answer() {
  return Reply(Chunk({{"content", "Done."}}) + Chunk(Json::object(), "stop"));
}

// Thrown to main, so that the trees made are removed on the way out.
struct Failed {
  std::string why;
};
[[noreturn]] void Die(const std::string& why) { throw Failed{why}; }

// A port of 127.0.0.1 that no one holds now (the kernel's pick), for the
// server under test: one made from the process id may be another's.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) Die("no free port");
  return port;
}

void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  auto r = platform::RunProcess(Context::Background(), {.argv = args});
  if (!r || r->exit_error) Die(fmt::format("git {} failed", args[3]));
}

// Small files of text, 50 to a directory, then a repository of their own.
void Generate(const std::string& root, int files) {
  std::mt19937_64 rng(7);
  std::exponential_distribution<double> size(1.0 / 600);
  for (int i = 0; i < files; ++i) {
    const std::string dir = fmt::format("{}/d{:03}/s{:02}", root, i / 2000, (i / 50) % 40);
    if (i % 50 == 0) fs::create_directories(dir);
    const size_t want = std::max<size_t>(40, static_cast<size_t>(size(rng)));
    std::string text;
    while (text.size() < want) text += fmt::format("static int v{} = {};\n", rng() % 1000, rng());
    std::ofstream(fmt::format("{}/f{}.c", dir, i), std::ios::binary) << text;
  }
  // No cleanup of git's own in the background: the tree goes at the end.
  Git(root, {"init", "-q"});
  Git(root, {"-c", "gc.auto=0", "add", "."});
  Git(root, {"-c", "gc.auto=0", "-c", "maintenance.auto=false", "-c", "user.name=bench", "-c",
             "user.email=bench@localhost", "commit", "-qm", "tree"});
}

// The peak resident size of a running process, in KiB; 0 once gone.
long PeakKiB(pid_t pid) {
  auto text = platform::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!text) return 0;
  const size_t at = text->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtol(text->c_str() + at + 6, nullptr, 10);
}

struct Env {
  std::vector<std::string> entries;
  std::vector<char*> Pointers() {
    std::vector<char*> p;
    for (std::string& e : entries) p.push_back(e.data());
    p.push_back(nullptr);
    return p;
  }
};

pid_t Spawn(std::vector<std::string> argv, Env& env, const std::string& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp = env.Pointers();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) Die("spawn failed");
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One HTTP/1.1 exchange with the server on 127.0.0.1, read to its close.
std::string Http(int port, const std::string& method, const std::string& target,
                 const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, target, port, body.size(), body);
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  std::vector<double> ms;
  long peakKiB = 0;
  std::vector<double> gits, treeAdds;
};

class Bench {
 public:
  Bench(std::string nimbo, std::string root) : nimbo_(std::move(nimbo)), root_(std::move(root)) {
    const auto real = platform::LookPath("git");
    if (!real) Die("no git on PATH");
    bin_ = root_ + "/bin";
    log_ = root_ + "/git.log";
    fs::create_directories(bin_);
    std::ofstream(bin_ + "/git") << fmt::format(
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> {}\nexec {} \"$@\"\n", log_, *real);
    ::chmod((bin_ + "/git").c_str(), 0755);
  }

  // One tree for each side, alike: what the turns of one side write is no
  // change the other side's states must take.
  void Project(int files) {
    fmt::print("generating {} files, twice ...\n", files);
    std::fflush(stdout);
    for (bool on : {false, true}) {
      projects_[on] = fmt::format("{}/tree-{}-{}", root_, files, on ? "on" : "off");
      Generate(projects_[on], files);
    }
    for (const char* h : {"home-on", "home-off"}) fs::create_directories(root_ + "/" + h);
  }
  void DropProject() {
    for (const std::string& p : projects_) {
      std::error_code ec;
      for (int i = 0; i < 3 && fs::exists(p, ec); ++i) fs::remove_all(p, ec);
    }
  }

  // One `nimbo run` turn of three requests.
  void Run(bool snapshot, Figures& f) {
    Enqueue(true);
    Env env = EnvFor(snapshot, {});
    Log();
    const auto start = Clock::now();
    const pid_t pid = Spawn({nimbo_, "run", "-m", "gitlab/duo-test", "write a file, list, answer"},
                            env, projects_[snapshot]);
    long peak = 0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      peak = std::max(peak, PeakKiB(pid));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("nimbo run failed");
    f.ms.push_back(ms);
    f.peakKiB = std::max(f.peakKiB, peak);
    Count(f);
  }

  // `nimbo serve`: a first turn, then `turns` later ones; `quiet` of them
  // turns that change no file.
  void Serve(bool snapshot, int turns, Figures& changing, Figures& quiet) {
    const int port = FreePort();
    Env env = EnvFor(snapshot, {.port = port});
    const pid_t pid = Spawn({nimbo_, "serve"}, env, projects_[snapshot]);
    try {
      std::string created;
      // Up to 30 s: a loaded machine starts it slowly.
      for (int i = 0; i < 1500 && created.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        created = Http(port, "POST", "/session", R"({"provider":"gitlab","model":"duo-test"})");
      }
      const size_t body = created.find("\r\n\r\n");
      if (body == std::string::npos) Die("serve did not start");
      const Json session = Json::parse(created.substr(body + 4), nullptr, false);
      if (!session.is_object() || !session.contains("id")) Die("no session: " + created);
      const std::string id = session["id"];
      auto turn = [&](bool writes, Figures* f) {
        Enqueue(writes);
        Log();
        const auto start = Clock::now();
        const std::string out =
            Http(port, "POST", "/session/" + id + "/prompt", R"({"message":"go"})");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (out.find("\"type\":\"done\"") == std::string::npos) Die("serve turn failed: " + out);
        if (f != nullptr) {
          f->ms.push_back(ms);
          Count(*f);
        }
      };
      turn(true, nullptr);
      for (int i = 0; i < turns; ++i) {
        turn(true, &changing);
        turn(false, &quiet);
      }
      changing.peakKiB = std::max(changing.peakKiB, PeakKiB(pid));
    } catch (const Failed&) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw;
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

 private:
  struct ServeOpts {
    int port = 0;
  };

  void Enqueue(bool writes) {
    ++turn_;
    if (writes) {
      server_.Enqueue(
          ToolCall("w" + std::to_string(turn_), "write",
                   {{"path", "bench_out.txt"}, {"content", fmt::format("turn {}\n", turn_)}}));
    }
    server_.Enqueue(ToolCall("l" + std::to_string(turn_), "bash", {{"command", "ls"}}));
    server_.Enqueue(Answer());
  }

  Env EnvFor(bool snapshot, ServeOpts o) {
    Json cfg = {{"snapshot", snapshot}};
    if (o.port != 0) cfg["server"] = {{"hostname", "127.0.0.1"}, {"port", o.port}};
    const char* path = std::getenv("PATH");
    return {{
        "HOME=" + root_ + (snapshot ? "/home-on" : "/home-off"),
        "PATH=" + bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
        "GITLAB_API_URL=" + server_.URL() + "/api/v4/ai/v1",
        "GITLAB_TOKEN=glpat-bench",
        "NIMBO_CONFIG_CONTENT=" + cfg.dump(),
    }};
  }

  void Log() { (void)platform::Remove(log_); }
  void Count(Figures& f) {
    const std::string text = platform::ReadFile(log_).value_or("");
    double gits = 0, tree = 0;
    for (std::string_view line : platform::Split(text, "\n")) {
      if (line.empty()) continue;
      ++gits;
      tree += line.find(" add ") != std::string_view::npos && line.ends_with(" -- .");
    }
    f.gits.push_back(gits);
    f.treeAdds.push_back(tree);
  }

  std::string nimbo_, root_, bin_, log_;
  std::string projects_[2];  // snapshots off, on
  testing::ScriptedServer server_;
  int turn_ = 0;
};

void Row(const std::string& what, const Figures& off, const Figures& on) {
  const double a = Median(off.ms), b = Median(on.ms);
  fmt::print("{:<28} {:>9.1f} {:>9.1f} {:>6.2f}x", what, a, b, b / a);
  if (off.peakKiB > 0 && on.peakKiB > 0) {
    fmt::print(" {:>8.1f} {:>8.1f} {:>6.2f}x", off.peakKiB / 1024.0, on.peakKiB / 1024.0,
               static_cast<double>(on.peakKiB) / static_cast<double>(off.peakKiB));
  } else {
    fmt::print(" {:>8} {:>8} {:>7}", "", "", "");
  }
  fmt::print(" {:>5.0f} {:>5.0f} {:>6.0f}\n", Median(off.gits), Median(on.gits),
             Median(on.treeAdds));
}

void Run(const std::string& nimbo, const std::string& root, const std::vector<int>& sizes,
         int repeats, bool serve);

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool serve = true;
  int repeats = 7;
  std::string nimbo = NIMBO_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--delay-ms" && i + 1 < argc) {
      gDelay = std::chrono::milliseconds(std::max(0, std::atoi(argv[++i])));
    } else if (a == "--no-serve") {
      serve = false;
    } else if (a == "--nimbo" && i + 1 < argc) {
      nimbo = fs::absolute(argv[++i]);
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10000, 200000};
  nimbo = fs::absolute(nimbo);

  testing::TempDir work;
  try {
    Run(nimbo, work.path(), sizes, repeats, serve);
  } catch (const Failed& f) {
    fmt::print(stderr, "{}\n", f.why);
    return 1;
  }
  return 0;
}

namespace {

void Run(const std::string& nimbo, const std::string& root, const std::vector<int>& sizes,
         int repeats, bool serve) {
  Bench b(nimbo, root);
  fmt::print("{:<28} {:>9} {:>9} {:>7} {:>8} {:>8} {:>7} {:>5} {:>5} {:>6}\n",
             "later turn (median)", "off ms", "on ms", "ratio", "off MiB", "on MiB", "ratio", "git",
             "git", "tree");
  fmt::print("{:<28} {:>9} {:>9} {:>7} {:>8} {:>8} {:>7} {:>5} {:>5} {:>6}\n", "", "", "", "", "",
             "", "", "off", "on", "adds");
  for (int files : sizes) {
    b.Project(files);
    Figures warm;
    b.Run(true, warm);  // the first record of the tree
    b.Run(false, warm);
    Figures runOff, runOn;
    for (int i = 0; i < repeats; ++i) {
      b.Run(false, runOff);
      b.Run(true, runOn);
    }
    Row(fmt::format("run, {} files", files), runOff, runOn);
    std::fflush(stdout);
    if (serve) {
      Figures serveOff, serveOn, quietOff, quietOn;
      b.Serve(false, repeats, serveOff, quietOff);
      b.Serve(true, repeats, serveOn, quietOn);
      Row(fmt::format("serve, {} files", files), serveOff, serveOn);
      Row(fmt::format("serve, no change, {}", files), quietOff, quietOn);
      std::fflush(stdout);
    }
    b.DropProject();
  }
}

}  // namespace
