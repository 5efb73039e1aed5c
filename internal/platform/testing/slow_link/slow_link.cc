// A slow link between a terminal and a program, for the interface's tests.
//
// Runs the program on a pseudo-terminal of its own and passes the bytes
// both ways, but holds back the terminal's answers to queries (cursor
// position reports "ESC [ row ; col R", device attributes "ESC [ ? ... c")
// as a slow remote link does, while what the user types passes at once, in
// between them. Answers stay in their order among themselves.
//
//   nimbo_slow_link MODE MS program [args...]
//
// MODE "delay" holds each answer whole for MS milliseconds; "split-esc"
// passes its ESC at once and the rest MS later; "split-mid" passes it up to
// its first ";" at once and the rest MS later. "batch" passes the answers at
// once but the program's output in bursts: what it writes within MS
// milliseconds of the burst's first byte reaches the terminal in one write,
// as several frames do from a loaded or remote program. Exits with the
// program's status.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_resized = 0;

void OnWinch(int) { g_resized = 1; }

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

enum class Fit { kNo, kPrefix, kWhole };

// Whether `s` (which begins with ESC) is an answer, could begin one, or
// cannot be one.
Fit Answer(std::string_view s) {
  if (s.size() == 1) return Fit::kPrefix;
  if (s[1] != '[') return Fit::kNo;
  if (s.size() == 2) return Fit::kPrefix;
  if (s[2] == '?') {
    for (size_t i = 3; i < s.size(); ++i) {
      const char c = s[i];
      if (c == 'c' && i + 1 == s.size() && i > 3) return Fit::kWhole;
      if (!(c >= '0' && c <= '9') && c != ';') return Fit::kNo;
    }
    return Fit::kPrefix;
  }
  bool semi = false;
  for (size_t i = 2; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    if (c == 'R' && i + 1 == s.size() && semi && s[i - 1] != ';') return Fit::kWhole;
    if (c == ';' && !semi && i > 2) {
      semi = true;
    } else if (!digit) {
      return Fit::kNo;
    }
  }
  return Fit::kPrefix;
}

struct Held {
  Clock::time_point at;
  std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s delay|split-esc|split-mid|batch MS program [args...]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto wait = std::chrono::milliseconds(std::atoi(argv[2]));

  winsize ws{};
  if (ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) ws = {24, 80, 0, 0};
  termios saved{};
  const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::perror("forkpty");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    std::perror("exec");
    _exit(127);
  }
  if (tty) {
    termios raw = saved;
    cfmakeraw(&raw);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  struct sigaction sa {};
  sa.sa_handler = OnWinch;
  sigaction(SIGWINCH, &sa, nullptr);

  std::deque<Held> held;  // answers' parts still to pass, in order
  std::string seq;        // an ESC sequence from the terminal being looked at
  Clock::time_point lastRelease = Clock::now();
  const bool batch = mode == "batch";
  std::string burst;  // the program's output still to pass, in batch mode
  Clock::time_point burstAt;

  auto hold = [&](const std::string& answer) {
    if (batch) {
      WriteAll(master, answer);
      return;
    }
    size_t now = 0;
    if (mode == "split-esc") now = 1;
    if (mode == "split-mid") now = std::min(answer.find_first_of(";?") + 1, answer.size() - 1);
    const Clock::time_point first = std::max(Clock::now(), lastRelease);
    if (now > 0) held.push_back({first, answer.substr(0, now)});
    lastRelease = first + wait;
    held.push_back({lastRelease, answer.substr(now)});
  };
  // One byte from the terminal.
  auto take = [&](char c) {
    if (seq.empty()) {
      if (c == '\x1b') {
        seq = c;
      } else {
        WriteAll(master, std::string_view(&c, 1));
      }
      return;
    }
    seq += c;
    switch (Answer(seq)) {
      case Fit::kWhole:
        hold(seq);
        seq.clear();
        break;
      case Fit::kPrefix:
        break;
      case Fit::kNo:
        // A key's sequence: it passes as it came.
        WriteAll(master, seq);
        seq.clear();
        break;
    }
  };

  char buf[4096];
  for (;;) {
    if (g_resized) {
      g_resized = 0;
      if (ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0) ioctl(master, TIOCSWINSZ, &ws);
    }
    while (!held.empty() && held.front().at <= Clock::now()) {
      WriteAll(master, held.front().bytes);
      held.pop_front();
    }
    if (!burst.empty() && burstAt <= Clock::now()) {
      WriteAll(STDOUT_FILENO, burst);
      burst.clear();
    }
    int timeout = -1;
    auto until = [&](Clock::time_point at) {
      const int ms =
          std::max(0, static_cast<int>(
                          std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count()));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (!held.empty()) until(held.front().at);
    if (!burst.empty()) until(burstAt);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master, POLLIN, 0}};
    const int n = poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[1].revents != 0) {
      const ssize_t r = read(master, buf, sizeof buf);
      if (r <= 0) break;  // the program has gone
      if (batch) {
        if (burst.empty()) burstAt = Clock::now() + wait;
        burst.append(buf, static_cast<size_t>(r));
      } else {
        WriteAll(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(r)));
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; ++i) take(buf[i]);
      // A key's sequence comes whole in one read; what is left open here
      // (an Esc pressed alone) is no answer.
      if (!seq.empty() && Answer(seq) == Fit::kPrefix && seq.size() < 3) {
        WriteAll(master, seq);
        seq.clear();
      }
    }
  }
  WriteAll(STDOUT_FILENO, burst);
  if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
