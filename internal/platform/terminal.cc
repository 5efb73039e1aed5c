#include "internal/platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/mutex.h"

namespace nimbo::platform {

namespace {

// While a hidden read runs, these signals first restore the terminal. A
// handler may only touch plain globals: the one below is the state of the
// process's one hidden read, whose mutex keeps to one at a time.
constexpr std::array<int, 4> kRestoreSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct HiddenRead {
  volatile sig_atomic_t echo_off = 0;
  int tty_fd = -1;
  termios saved_termios{};
  struct sigaction old_actions[kRestoreSignals.size()];
  // Not GUARDED_BY: the signal handler reads the members above without it.
  platform::Mutex mu;
};
HiddenRead g_hidden;

void RestoreHandlers() {
  for (size_t i = 0; i < kRestoreSignals.size(); ++i) {
    sigaction(kRestoreSignals[i], &g_hidden.old_actions[i], nullptr);
  }
}

// Echo back on, the previous dispositions back, and the signal sent again
// so it takes the course it would have taken without us (usually the end
// of the process, with a usable terminal left behind).
void RestoreTerminalOnSignal(int sig) {
  if (g_hidden.echo_off) {
    tcsetattr(g_hidden.tty_fd, TCSANOW, &g_hidden.saved_termios);
    g_hidden.echo_off = 0;
  }
  RestoreHandlers();
  raise(sig);
}

LineRead readLine(int fd, bool stop_on_restore_signal) {
  LineRead r;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      r.line += c;
      continue;
    }
    if (n == 0) {
      if (r.line.empty()) r.error = Error("EOF");
      break;
    }
    if (errno == EINTR) {
      // A signal of ours was handled elsewhere (its old handler ran) and the
      // terminal is back to echo: this read is over.
      if (stop_on_restore_signal && !g_hidden.echo_off) {
        r.error = Error("interrupted");
        break;
      }
      continue;
    }
    r.error = Error(ErrnoText(errno));
    break;
  }
  if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
  return r;
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

Result<std::string> ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return Fail("EOF");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

LineRead ReadLineFd(int fd) { return readLine(fd, /*stop_on_restore_signal=*/false); }

Result<std::string> ReadHiddenLine(int fd, std::ostream& out, std::string_view prompt) {
  out << prompt;
  out.flush();
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return Fail(ErrnoText(errno));

  platform::MutexLock lock(g_hidden.mu);
  g_hidden.tty_fd = fd;
  g_hidden.saved_termios = saved;
  struct sigaction act {};
  act.sa_handler = RestoreTerminalOnSignal;
  sigemptyset(&act.sa_mask);
  for (int sig : kRestoreSignals) sigaddset(&act.sa_mask, sig);
  // No SA_RESTART: a signal whose old handler lets the process live ends
  // the read instead of leaving it waiting with echo back on.
  act.sa_flags = 0;
  for (size_t i = 0; i < kRestoreSignals.size(); ++i) {
    sigaction(kRestoreSignals[i], &act, &g_hidden.old_actions[i]);
  }

  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW, not TCSAFLUSH: lines typed ahead stay for the reads after this.
  if (tcsetattr(fd, TCSANOW, &hidden) != 0) {
    const int err = errno;
    RestoreHandlers();
    return Fail(ErrnoText(err));
  }
  g_hidden.echo_off = 1;

  LineRead r = readLine(fd, /*stop_on_restore_signal=*/true);

  if (g_hidden.echo_off) {
    g_hidden.echo_off = 0;
    tcsetattr(fd, TCSANOW, &saved);
  }
  RestoreHandlers();
  out << "\n";
  out.flush();
  if (r.error) return Fail(*r.error);
  return std::move(r.line);
}

}  // namespace nimbo::platform
