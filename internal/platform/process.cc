#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "internal/platform/fd.h"
#include "internal/platform/mutex.h"

extern char** environ;

namespace nimbo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long the output pipes may stay open after the program itself has
// exited. Past it, whatever still holds them (a backgrounded grandchild) is
// killed with the group, so that "cmd &" cannot make a run hang.
constexpr auto kPipeGrace = std::chrono::milliseconds(250);

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// strconv.Quote-like quoting, so names with odd bytes stay readable.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Empty when `path` is an executable regular file, else the reason.
std::optional<std::string> CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "stat " + path + ": " + ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return ErrnoText(EACCES);
  }
  return std::nullopt;
}

bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// Keeps the first half and the last half of a stream once it outgrows the
// cap, so that a runaway program cannot exhaust memory.
class Capture {
 public:
  explicit Capture(size_t cap) : cap_(cap), head_cap_(cap - cap / 2), tail_cap_(cap / 2) {}

  void Add(std::string_view data) {
    if (cap_ == 0) {
      head_.append(data);
      return;
    }
    total_ += data.size();
    if (head_.size() < head_cap_) {
      size_t n = std::min(head_cap_ - head_.size(), data.size());
      head_.append(data.substr(0, n));
      data.remove_prefix(n);
    }
    if (data.empty()) return;
    tail_.append(data);
    // Trim lazily so that appends stay amortised O(1).
    if (tail_.size() > 2 * tail_cap_ + 4096) tail_.erase(0, tail_.size() - tail_cap_);
  }

  bool Truncated() const { return cap_ != 0 && total_ > cap_; }

  std::string Take() {
    if (tail_.size() > tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
    std::string out = std::move(head_);
    out += tail_;
    return out;
  }

 private:
  size_t cap_;
  size_t head_cap_;
  size_t tail_cap_;
  size_t total_ = 0;
  std::string head_;
  std::string tail_;
};

// Shared with the context's cancel callback, which may run on any thread
// and even after RemoveCallback returned: the kill happens under the lock and
// only while the group leader has not been reaped, so the pid can never
// name a recycled process.
struct KillSwitch {
  explicit KillSwitch(pid_t group) : pgid(group) {}

  platform::Mutex mu;
  const pid_t pgid;
  bool reaped GUARDED_BY(mu) = false;
  bool canceled GUARDED_BY(mu) = false;

  void Kill(bool from_cancel) {
    platform::MutexLock lock(mu);
    if (reaped) return;
    if (from_cancel) canceled = true;
    ::kill(-pgid, SIGKILL);
  }
};

// Variables no child inherits: the API server's token would reach every
// tool (the shell prints it with `env`, and its output lands in session
// files), and with it any local user could drive the server.
constexpr std::string_view kWithheldEnv[] = {"NIMBO_SERVER_TOKEN"};

std::vector<std::string> BuildEnv(const std::vector<std::string>& extra) {
  auto key_of = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (std::find(std::begin(kWithheldEnv), std::end(kWithheldEnv), key_of(kv)) !=
        std::end(kWithheldEnv)) {
      continue;
    }
    bool overridden = false;
    for (const auto& x : extra) {
      if (key_of(x) == key_of(kv)) {
        overridden = true;
        break;
      }
    }
    if (!overridden) env.emplace_back(kv);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < extra.size(); ++j) {
      if (key_of(extra[j]) == key_of(extra[i])) {
        later = true;
        break;
      }
    }
    if (!later) env.push_back(extra[i]);
  }
  return env;
}

std::string SignalText(int sig) {
  const char* s = ::strsignal(sig);
  std::string out = s != nullptr ? s : fmt::format("signal {}", sig);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Writes without letting a reader that went away raise SIGPIPE in this
// process: the signal is blocked for the write and a pending one consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, data, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      struct timespec zero {};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// True once the child has exited; it stays a zombie (not reaped) so that
// its pid, which is also the group id, cannot be reused yet.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (auto why = CheckExecutable(name)) return Fail("exec: " + Quote(name) + ": " + *why);
    return name;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  while (!name.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Empty and relative entries would run whatever the current directory
    // holds under a well-known name.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (!CheckExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

namespace {

// The child with its ends of the pipes closed here: what it reads from
// `in_w` (none without stdin data), its output on `out_r` and `err_r` (none
// when combined).
struct Child {
  pid_t pid = 0;
  Fd in_w, out_r, err_r;
};

Result<Child> Spawn(const Command& cmd, const std::string& exe) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (cmd.stdin_data) {
    if (!MakePipe(in_r, in_w)) return Failf("pipe: {}", ErrnoText(errno));
  } else {
    in_r = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r.valid()) return Failf("open /dev/null: {}", ErrnoText(errno));
  }
  if (!MakePipe(out_r, out_w)) return Failf("pipe: {}", ErrnoText(errno));
  if (!cmd.combine_output && !MakePipe(err_r, err_w)) return Failf("pipe: {}", ErrnoText(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.combine_output ? out_w.get() : err_w.get(), 2);
  // Descriptors other threads opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own group, so that a kill reaches everything the program started; the
  // signal state is reset since this process may block or ignore signals
  // (a caller or a library may have blocked or ignored some).
  sigset_t def, empty;
  sigfillset(&def);
  sigdelset(&def, SIGKILL);
  sigdelset(&def, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  // A new session also makes the child the leader of its own group (pgid ==
  // pid), so killing the group works the same either way.
  short group_flag = cmd.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = BuildEnv(cmd.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  std::vector<char*> argvp;
  argvp.reserve(args.size() + 1);
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("fork/exec {}: {}", exe, ErrnoText(rc));

  return Child{
      .pid = pid, .in_w = std::move(in_w), .out_r = std::move(out_r), .err_r = std::move(err_r)};
}

// Feeds the child's input and collects its output until it has exited and
// its pipes are closed, the deadline has passed or `ks` was pulled (each kill
// then gets a grace period for the pipes). A child still running when the
// wait fails is killed, so that the reap cannot hang; the pipes are closed on
// return.
struct Pumped {
  bool timed_out = false;
};

Pumped Pump(const Command& cmd, Child& child, KillSwitch& ks, Capture& out_cap, Capture& err_cap) {
  const pid_t pid = child.pid;
  Fd& in_w = child.in_w;
  Fd& out_r = child.out_r;
  Fd& err_r = child.err_r;
  Fd pidfd(PidfdOpen(pid));
  const auto start = Clock::now();
  // Plain values rather than optionals: GCC 12 misreads those as
  // uninitialised here.
  const bool has_deadline = cmd.timeout.count() > 0;
  const Clock::time_point deadline = start + cmd.timeout;
  std::optional<Clock::time_point> exited_at;
  std::optional<Clock::time_point> killed_at;
  bool timed_out = false;

  std::string_view to_write = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : "";
  if (in_w.valid() && to_write.empty()) in_w.Reset();
  if (in_w.valid()) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);

  char buf[65536];
  while (out_r.valid() || err_r.valid() || !exited_at) {
    auto now = Clock::now();
    if (has_deadline && !timed_out && now >= deadline) {
      timed_out = true;
      ks.Kill(false);
      if (!killed_at) killed_at = now;
    }
    if (exited_at && !killed_at && now >= *exited_at + kPipeGrace) {
      ks.Kill(false);
      killed_at = now;
    }
    {
      platform::MutexLock lock(ks.mu);
      if (ks.canceled && !killed_at) killed_at = now;
    }
    // Whatever escaped the group (setsid) and still holds a pipe gets a last
    // grace period after the kill; then the pipes are abandoned.
    if (exited_at && killed_at && now >= std::max(*exited_at, *killed_at) + kPipeGrace) break;

    pollfd pfds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_r.valid()) {
      i_out = n;
      pfds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.valid()) {
      i_err = n;
      pfds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (in_w.valid()) {
      i_in = n;
      pfds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (!exited_at && pidfd.valid()) {
      i_pid = n;
      pfds[n++] = {pidfd.get(), POLLIN, 0};
    }

    int wait_ms = -1;
    auto limit_to = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      if (ms < 0) ms = 0;
      if (wait_ms < 0 || ms < wait_ms) wait_ms = static_cast<int>(ms);
    };
    if (has_deadline && !timed_out) limit_to(deadline);
    if (exited_at)
      limit_to((killed_at ? std::max(*exited_at, *killed_at) : *exited_at) + kPipeGrace);
    // Without a pidfd (old kernels) the exit is noticed by polling.
    if (!exited_at && !pidfd.valid()) limit_to(now + std::chrono::milliseconds(10));

    int pr = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      auto drain = [&](int idx, Fd& fd, Capture& cap) {
        if (idx < 0 || pfds[idx].revents == 0) return;
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
          cap.Add(std::string_view(buf, static_cast<size_t>(r)));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.Reset();
        }
      };
      drain(i_out, out_r, out_cap);
      drain(i_err, err_r, err_cap);
      if (i_in >= 0 && pfds[i_in].revents != 0) {
        if (pfds[i_in].revents & (POLLERR | POLLHUP)) {
          in_w.Reset();
        } else {
          ssize_t w = WriteNoSigpipe(in_w.get(), to_write.data(), to_write.size());
          if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_w.Reset();
        }
      }
    }
    if (!exited_at && (!pidfd.valid() || (i_pid >= 0 && pfds[i_pid].revents != 0) ||
                       (!out_r.valid() && !err_r.valid()))) {
      if (HasExited(pid)) exited_at = Clock::now();
    }
  }
  if (!exited_at) ks.Kill(false);  // poll failed: do not wait on a live child
  in_w.Reset();
  out_r.Reset();
  err_r.Reset();

  return {.timed_out = timed_out};
}

// The result of a reaped child from its wait status.
ProcessResult Collect(int status, Capture& out_cap, Capture& err_cap, bool timed_out,
                      bool canceled) {
  ProcessResult res;
  res.truncated = out_cap.Truncated() || err_cap.Truncated();
  res.out = out_cap.Take();
  res.err = err_cap.Take();
  res.timed_out = timed_out;
  res.canceled = canceled && !timed_out;
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
    if (res.exit_code != 0) res.exit_error = Errorf("exit status {}", res.exit_code);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    res.exit_error = Error(text);
  }
  return res;
}

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return Fail("exec: no command");
  if (auto err = ctx.Err()) return Fail(*err);

  auto exe = LookPath(cmd.argv[0]);
  if (!exe) return Fail(exe.error());
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return Failf("chdir {}: {}", cmd.dir, ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Failf("chdir {}: {}", cmd.dir, ErrnoText(ENOTDIR));
  }

  Result<Child> child = Spawn(cmd, *exe);
  if (!child) return Fail(child.error());
  const pid_t pid = child->pid;

  auto ks = std::make_shared<KillSwitch>(pid);
  Context::CallbackId cb = ctx.OnCancel([ks] { ks->Kill(true); });

  Capture out_cap(cmd.max_output), err_cap(cmd.max_output);
  const Pumped pumped = Pump(cmd, *child, *ks, out_cap, err_cap);

  // Reap only after the callback can no longer signal the group id.
  int status = 0;
  {
    platform::MutexLock lock(ks->mu);
    ks->reaped = true;
  }
  ctx.RemoveCallback(cb);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  bool canceled = false;
  {
    platform::MutexLock lock(ks->mu);
    canceled = ks->canceled;
  }
  return Collect(status, out_cap, err_cap, pumped.timed_out, canceled);
}

}  // namespace nimbo::platform
