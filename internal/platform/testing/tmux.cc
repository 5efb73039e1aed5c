/*
 * Runs a test program inside a private tmux server by calling the tmux binary for every action.
 * Start builds a socket name unique to the process and the call, makes a temporary directory
 * holding the server's config file, and creates one detached session named by kTarget. Every later
 * call goes through Tmux, which passes that socket and config file, so all commands reach the same
 * server. Sending keys, pasting, resizing and capturing are single tmux commands, while the Wait
 * methods poll Capture or Query every 20 ms until a match or the deadline. Destruction kills the
 * server and deletes the directory unless the object was moved from.
 */
#include "internal/platform/testing/tmux.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/platform/file.h"
#include "internal/platform/process.h"

namespace nimbo::testing {

namespace {

// Numbers sessions within this process, so two Start calls never share a socket name, even from
// different threads. The pid part of the name keeps processes apart.
std::atomic<int> g_counter{0};
// Session name given to new-session and used as the -t target of every pane command. Start creates
// only this one session per server, so a fixed name is enough.
constexpr char kTarget[] = "t";

// The server's own settings: keep a dead pane so its status can be read,
// pass extended key forms through, and never size the window to a client.
constexpr char kConfig[] =
    "set -g remain-on-exit on\n"
    "set -g default-terminal tmux-256color\n"
    "set -s extended-keys on\n"
    "set -s escape-time 0\n"
    "set -g status off\n"
    "set -g history-limit 0\n";

}  // namespace

// Looks only at PATH. It neither runs tmux nor checks its version.
bool TmuxSession::Available() { return platform::LookPath("tmux").has_value(); }

std::vector<std::string> TmuxSession::WithStatusLine(const std::vector<std::string>& argv) {
  // argv becomes the inner shell's positional parameters. The trailing "sh" fills $0, so "$@"
  // expands to exactly argv with each word kept whole. $? is the program's status, and sleep 30
  // keeps the pane alive so the final output stays readable. Example: {"./demo", "-v"} gives sh -c
  // '...' sh ./demo -v.
  std::vector<std::string> out = {"sh", "-c", "\"$@\"; echo \"exit status $?\"; sleep 30", "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::optional<int> TmuxSession::WaitStatusLine(std::chrono::milliseconds timeout) const {
  constexpr std::string_view kMark = "exit status ";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string screen = Capture();
    // The first match on screen wins. atoi reads the digits after the mark and stops at the first
    // non-digit, so "exit status 130" gives 130.
    if (size_t at = screen.find(kMark); at != std::string::npos) {
      return std::atoi(screen.c_str() + at + kMark.size());
    }
    // The deadline is checked after a capture, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::string> TmuxSession::Tmux(const std::vector<std::string>& args) const {
  // Every command names this session's socket and config file, so it reaches only this session's
  // server. The 10 second timeout bounds each tmux call.
  platform::Command c{.argv = {"tmux", "-L", socket_, "-f", tmpdir_ + "/tmux.conf"},
                      .timeout = std::chrono::seconds(10)};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  auto r = platform::RunProcess(Context::Background(), c);
  if (!r) return Fail(r.error());
  // A failing tmux exit becomes an error that carries the subcommand name and tmux's stderr.
  if (r->exit_error) {
    return Failf("tmux {}: {}: {}", args.empty() ? "" : args[0], r->exit_error->What(), r->err);
  }
  return std::move(r->out);
}

Result<TmuxSession> TmuxSession::Start(const std::vector<std::string>& argv, int width, int height,
                                       const std::vector<std::string>& env) {
  TmuxSession s;
  // For example, "nimbo-4242-0" for the first session of process 4242.
  s.socket_ = "nimbo-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  std::string base = std::filesystem::temp_directory_path() / (s.socket_ + "-XXXXXX");
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  // mkdtemp needs a writable, NUL-terminated template ending in XXXXXX; it replaces that suffix
  // and creates the directory, hence the vector copy.
  if (!mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  s.tmpdir_ = tmpl.data();
  // The config must exist before the first tmux command, because every call passes it with -f.
  if (auto st = platform::WriteFileAtomic(s.tmpdir_ + "/tmux.conf", kConfig, 0644); !st) {
    return Fail(st.error());
  }
  std::vector<std::string> args = {
      "new-session",         "-d", "-s", kTarget, "-x", std::to_string(width), "-y",
      std::to_string(height)};
  for (const auto& e : env) {
    args.push_back("-e");
    args.push_back(e);
  }
  // -- ends tmux's own options, so a program name starting with a dash is still taken as the
  // command.
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  // On failure s is destroyed with socket_ already set, so its destructor runs kill-server and
  // removes the directory.
  if (auto r = s.Tmux(args); !r) return Fail(r.error());
  return s;
}

// Clearing the source's fields makes its destructor see an empty socket_ and leave the server
// alone.
TmuxSession::TmuxSession(TmuxSession&& o) noexcept
    : socket_(std::move(o.socket_)), tmpdir_(std::move(o.tmpdir_)) {
  o.socket_.clear();
  o.tmpdir_.clear();
}

TmuxSession& TmuxSession::operator=(TmuxSession&& o) noexcept {
  // Swapping hands this object's old server to o, whose destructor then kills it and removes its
  // directory.
  std::swap(socket_, o.socket_);
  std::swap(tmpdir_, o.tmpdir_);
  return *this;
}

TmuxSession::~TmuxSession() {
  // Start always sets socket_, so an empty one marks a moved-from object. Failures of kill-server
  // are ignored.
  if (socket_.empty()) return;
  (void)Tmux({"kill-server"});
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing inside the destructor.
  std::filesystem::remove_all(tmpdir_, ec);
}

Status TmuxSession::SendKeys(const std::vector<std::string>& keys) {
  // Each entry is a separate key-name argument, so {"C-c"} sends Ctrl-C rather than the letters.
  std::vector<std::string> args = {"send-keys", "-t", kTarget};
  args.insert(args.end(), keys.begin(), keys.end());
  if (auto r = Tmux(args); !r) return Fail(r.error());
  return Ok();
}

Status TmuxSession::SendLiteral(const std::string& text) {
  // -l sends the characters instead of looking up key names, and -- keeps text starting with a
  // dash from being read as an option.
  if (auto r = Tmux({"send-keys", "-t", kTarget, "-l", "--", text}); !r) return Fail(r.error());
  return Ok();
}

Status TmuxSession::Paste(const std::string& text, bool raw) {
  // Through a file: a command line of tmux holds some 16 KiB at most.
  const std::string file = tmpdir_ + "/paste";
  if (auto st = platform::WriteFileAtomic(file, text); !st) return Fail(st.error());
  if (auto r = Tmux({"load-buffer", "-b", "nimbo", file}); !r) return Fail(r.error());
  // -p wraps the text in bracketed-paste codes only when the program enabled them. -d deletes the
  // named buffer afterwards.
  std::vector<std::string> paste = {"paste-buffer", "-p", "-d", "-b", "nimbo", "-t", kTarget};
  if (raw) paste.push_back("-r");
  if (auto r = Tmux(paste); !r) return Fail(r.error());
  return Ok();
}

Status TmuxSession::Resize(int width, int height) {
  if (auto r = Tmux({"resize-window", "-t", kTarget, "-x", std::to_string(width), "-y",
                     std::to_string(height)});
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

std::string TmuxSession::Capture(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", kTarget};
  if (escapes) args.push_back("-e");
  auto r = Tmux(args);
  // A failed capture reads as an empty screen, so the waiting loops keep polling rather than
  // stopping.
  return r ? *r : "";
}

bool TmuxSession::WaitForText(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Capture().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string TmuxSession::Query(const std::string& format) const {
  auto r = Tmux({"display-message", "-p", "-t", kTarget, format});
  if (!r) return "";
  std::string s = *r;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::optional<int> TmuxSession::WaitExit(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // remain-on-exit in kConfig keeps the dead pane, so pane_dead and its status stay readable
    // after the program ends.
    if (Query("#{pane_dead}") == "1") {
      std::string status = Query("#{pane_dead_status}");
      // An empty pane_dead_status is reported as -1, the value the header gives for a program
      // killed by a signal.
      if (status.empty()) return -1;
      return std::atoi(status.c_str());
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// atoi yields 0 when the query fails and returns "".
int TmuxSession::Pid() const { return std::atoi(Query("#{pane_pid}").c_str()); }

}  // namespace nimbo::testing
