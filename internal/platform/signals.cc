#include "internal/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace nimbo::platform {
namespace {

// One self-pipe for the process; a handler may only do async-signal-safe
// work. So it stays two plain descriptors, made once and never closed: an
// owner going out of scope could close them while a handler on another
// thread writes, or the number could be reused for another file by then.
int g_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_pipe[1] >= 0) (void)!write(g_pipe[1], &b, 1);
  errno = saved;
}

void MakePipe() {
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace

void BlockWatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : signals_(signals), on_signal_(std::move(on_signal)) {
  static const bool made = (MakePipe(), true);  // once, concurrent callers wait
  (void)made;
  sigemptyset(&set_);
  for (int s : signals_) sigaddset(&set_, s);
  pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    return;
  }
  Fd stop_read(stop[0]);
  stop_fd_ = Fd(stop[1]);
  for (int s : signals_) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(s, &sa, nullptr);
  }
  thread_ = std::thread([this, stop_read = std::move(stop_read)] {
    // Started with the maker's mask: the one thread that takes them.
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    for (;;) {
      pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents & POLLIN) {
        unsigned char b;
        while (read(g_pipe[0], &b, 1) == 1) {
          if (on_signal_) on_signal_(b);
        }
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  // From here on the signals take their default course, as without a
  // watcher; one blocked meanwhile takes it once the mask is restored.
  for (int s : signals_) signal(s, SIG_DFL);
  if (stop_fd_.valid()) {
    char b = 0;
    (void)!write(stop_fd_.get(), &b, 1);
    stop_fd_.Reset();
  }
  if (thread_.joinable()) thread_.join();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace nimbo::platform
