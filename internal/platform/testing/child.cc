/*
 * Runs a program under test with its standard output and error sent through pipes or, when asked,
 * pseudo-terminals, and collects both on a reader thread. The constructor creates the ends, spawns
 * the program, drops the writing ends and starts Read, which appends what arrives to out_ and err_
 * under mu_. Out, Err and WaitForOut read those buffers while the program runs. Wait reaps the
 * program and joins the reader, so what it wrote is complete once Wait returns; the destructor
 * kills an unreaped program first.
 */
#include "internal/platform/testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace nimbo::testing {
namespace {

// The two ends standard output or error goes through: read is the test's,
// write the child's.
struct Ends {
  platform::Fd read, write;
};

// On failure `ends` is left untouched and the constructor spawns nothing.
bool OutputEnds(bool terminal, Ends& ends) {
  int fds[2];
  if (!terminal) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
  } else if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) {
    return false;
  }
  ends.read = platform::Fd(fds[0]);
  ends.write = platform::Fd(fds[1]);
  // The terminal end is made raw, so output arrives as written, with no "\n" turned into "\r\n";
  // openpty does not set close-on-exec, so it is set here by hand.
  if (terminal) {
    termios t{};
    tcgetattr(fds[1], &t);
    cfmakeraw(&t);
    tcsetattr(fds[1], TCSANOW, &t);
    for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return true;
}

}  // namespace

Child::Child(Options o) : out_limit_(o.out_limit) {
  Ends out, err;
  if (o.argv.empty() || !OutputEnds(o.terminal, out) || !OutputEnds(o.terminal, err)) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.write.get(), 2);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  std::vector<char*> argv, env;
  for (auto& a : o.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : o.env) env.push_back(e.data());
  env.push_back(nullptr);
  // argv[0] is taken as a path with no PATH search, and the program sees only o.env as its
  // environment; the reader still starts when spawning fails and ends once the closed writing ends
  // read as the end.
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // Only the child keeps the writing ends, so its exit reads as the end.
  out.write.Reset();
  err.write.Reset();
  reader_ = std::thread(&Child::Read, this, std::move(out.read), std::move(err.read));
}

Child::~Child() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (reader_.joinable()) reader_.join();
}

void Child::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int Child::Wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  return Reaped(status);
}

int Child::Wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // -2 means the limit passed or waitpid failed, so the program is still unreaped.
    if (r < 0 || std::chrono::steady_clock::now() >= until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Reaped(status);
}

int Child::Reaped(int status) {
  waited_ = true;
  if (reader_.joinable()) reader_.join();
  // A program ended by a signal, such as the destructor's SIGKILL, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Child::Out() const {
  platform::MutexLock l(mu_);
  return out_;
}

std::string Child::Err() const {
  platform::MutexLock l(mu_);
  return err_;
}

bool Child::WaitForOut(std::string_view text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Child::Read(platform::Fd out, platform::Fd err) {
  platform::Fd* ends[2] = {&out, &err};
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A terminal whose other end is closed reads as EIO.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      bool done = n <= 0;
      if (!done) {
        platform::MutexLock l(mu_);
        std::string& to = i == 0 ? out_ : err_;
        // Output is capped at out_limit_: with 8 bytes kept and a limit of 10, a read of 4096
        // keeps 2 and closes the output end; error is not capped.
        const size_t room = i == 0 ? out_limit_ - out_.size() : SIZE_MAX;
        to.append(buf, std::min(static_cast<size_t>(n), room));
        done = i == 0 && out_.size() >= out_limit_;
      }
      if (done) {
        ends[i]->Reset();
        // A negative descriptor makes poll skip this entry.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace nimbo::testing
