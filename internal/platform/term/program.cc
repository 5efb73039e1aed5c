#include "internal/platform/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "internal/platform/cluster.h"
#include "internal/platform/fd.h"
#include "internal/platform/signals.h"
#include "internal/platform/term/input.h"
#include "internal/platform/term/loop.h"

namespace nimbo::term {

namespace {

// Modes we set, and the sequence that undoes them in reverse order. The
// kitty keyboard request (CSI > 1 u) pushes a flag set that CSI < u pops;
// terminals that know neither form ignore both.
constexpr char kMouseOn[] = "\x1b[?1002h\x1b[?1006h";
constexpr char kMouseOff[] = "\x1b[?1006l\x1b[?1002l";
constexpr char kKeysOn[] = "\x1b[?2004h\x1b[>4;2m\x1b[>1u";
constexpr char kKeysOff[] = "\x1b[<u\x1b[>4m\x1b[?2004l";
constexpr char kAltOn[] = "\x1b[?1049h";
constexpr char kAltOff[] = "\x1b[?1049l";
// The screen shows the cursor where the model wants it; it starts hidden.
// Leaving resets the colours and any scroll region a frame cut short left.
constexpr char kCursorHide[] = "\x1b[?25l";
constexpr char kCursorShow[] = "\x1b[0m\x1b[r\x1b[?25h";

// What a crash handler needs, set up before the terminal is changed; a
// handler may only make async-signal-safe calls (write, tcsetattr).
struct CrashState {
  std::atomic<bool> armed{false};
  int in_fd = -1;
  int out_fd = -1;
  termios saved{};
  char restore[128] = {};
  size_t restore_len = 0;
};
CrashState g_crash;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, 100);
        continue;
      }
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void OnCrash(int sig) {
  if (g_crash.armed.exchange(false)) {
    WriteAll(g_crash.out_fd, g_crash.restore, g_crash.restore_len);
    tcsetattr(g_crash.in_fd, TCSAFLUSH, &g_crash.saved);
  }
  // SA_RESETHAND put the default action back; raise it again.
  raise(sig);
}

// What a terminal in its ordinary (cooked) mode did to the bytes typed
// before raw mode: with ICRNL, Enter's CR became LF. Enter is taken back;
// a ctrl+j typed then cannot be told from it.
void UndoLineTranslation(const termios& cooked, std::string& bytes) {
  if (!(cooked.c_iflag & ICRNL) || (cooked.c_iflag & (INLCR | IGNCR))) return;
  for (char& c : bytes) {
    if (c == '\n') c = '\r';
  }
}

struct Terminal {
  int in = 0;
  int out = 1;
  termios saved{};
  bool raw = false;
  std::string restore;
  // Bytes that were waiting when raw mode began (cooked: see
  // UndoLineTranslation).
  std::string typed_ahead;

  Status Enter(const ProgramOptions& o) {
    in = o.input_fd;
    out = o.output_fd;
    if (!isatty(in)) return Fail("stdin is not a terminal");
    if (!isatty(out)) return Fail("stdout is not a terminal");
    if (tcgetattr(in, &saved) != 0) return Failf("tcgetattr: {}", std::strerror(errno));
    std::string on;
    if (o.alt_screen) on += kAltOn;
    on += kCursorHide;
    if (o.mouse_cell_motion) on += kMouseOn;
    on += kKeysOn;
    restore = kKeysOff;
    if (o.mouse_cell_motion) restore += kMouseOff;
    restore += kCursorShow;
    if (o.alt_screen) restore += kAltOff;

    std::memcpy(&g_crash.saved, &saved, sizeof saved);
    g_crash.in_fd = in;
    g_crash.out_fd = out;
    g_crash.restore_len = std::min(restore.size(), sizeof g_crash.restore);
    std::memcpy(g_crash.restore, restore.data(), g_crash.restore_len);
    g_crash.armed = true;
    for (int s : kCrashSignals) {
      struct sigaction sa {};
      sa.sa_handler = OnCrash;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      sigaction(s, &sa, nullptr);
    }

    termios t = saved;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // TCSANOW, not TCSAFLUSH: what was typed before the screen opened is
    // the user's and stays to be read.
    if (tcsetattr(in, TCSANOW, &t) != 0) {
      Leave();
      return Failf("tcsetattr: {}", std::strerror(errno));
    }
    raw = true;
    // What is waiting now came through the ordinary mode's translation.
    for (;;) {
      pollfd pfd{in, POLLIN, 0};
      if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) break;
      char buf[4096];
      const ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      typed_ahead.append(buf, static_cast<size_t>(n));
      if (n < static_cast<ssize_t>(sizeof buf)) break;
    }
    WriteAll(out, on.data(), on.size());
    return Ok();
  }

  // What is still unread on the way out (keys, mouse reports, answers
  // that came late) was meant for the interface, not for the shell that
  // reads the terminal next: it goes.
  void Leave() {
    if (!g_crash.armed.exchange(false)) return;
    for (int s : kCrashSignals) signal(s, SIG_DFL);
    WriteAll(out, restore.data(), restore.size());
    if (raw) tcsetattr(in, TCSAFLUSH, &saved);
    raw = false;
  }

  WindowSizeMsg Size() const {
    winsize ws{};
    if (ioctl(out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return {ws.ws_col, ws.ws_row};
    }
    return {80, 24};
  }
};

struct InputErrorMsg {
  std::string text;
};
struct ResizeMsg {};
struct SignalMsg {
  int signal;
};

// How long answers owed are awaited at all: past this a terminal that does
// not answer is taken not to, and ESC is an alt prefix again. Answers that
// come later whole are still read as answers.
constexpr auto kReportsDeadline = std::chrono::seconds(5);

// Reads the terminal and posts what it decodes. The decoder's wait (the
// escape wait, the report wait, or the paste gap in a paste) is the poll's
// time-out, so an idle reader sleeps in poll without a timer, and Flush
// comes only after that long without a byte. `typed`, read before, is
// decoded first, with the `owedBefore` answers it may hold or precede;
// `owedAfter` are asked for next. They are awaited until the deadline.
class Reader {
 public:
  Reader(int fd, std::chrono::milliseconds wait, std::shared_ptr<internal::MsgQueue> q,
         std::string_view typed, int owedBefore, int owedAfter)
      : fd_(fd), decoder_(wait), queue_(std::move(q)) {
    decoder_.ExpectReports(owedBefore);
    for (auto& m : decoder_.Feed(typed)) queue_->Push(std::move(m));
    decoder_.ExpectReports(owedAfter);
    if (decoder_.ReportsOwed() > 0) {
      reportsUntil_ = std::chrono::steady_clock::now() + kReportsDeadline;
    }
    if (int p[2]; pipe2(p, O_CLOEXEC) == 0) {
      stopRead_ = platform::Fd(p[0]);
      stopWrite_ = platform::Fd(p[1]);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Reader() {
    if (stopWrite_.valid()) {
      char b = 0;
      (void)!write(stopWrite_.get(), &b, 1);
    }
    thread_.join();
  }

 private:
  void Run() {
    char buf[4096];
    for (;;) {
      if (reportsUntil_ && decoder_.ReportsOwed() == 0) reportsUntil_.reset();
      auto pending = decoder_.Pending();
      int timeout = pending ? static_cast<int>(pending->count()) : -1;
      bool overdue = false;
      if (reportsUntil_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *reportsUntil_ - std::chrono::steady_clock::now());
        const int ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
        if (timeout < 0 || ms < timeout) {
          timeout = ms;
          overdue = true;
        }
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      int n = poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        queue_->Push(InputErrorMsg{std::string("poll: ") + std::strerror(errno)});
        return;
      }
      if (fds[1].revents != 0) return;
      if (n == 0 && overdue) {
        decoder_.StopExpectingReports();
        reportsUntil_.reset();
        continue;
      }
      if (n == 0) {
        for (auto& m : decoder_.Flush()) queue_->Push(std::move(m));
        continue;
      }
      ssize_t r = read(fd_, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A closed terminal reads as end of input (or EIO once it has hung
      // up), often before its SIGHUP arrives: either way the user has gone,
      // and the interface ends as it does on SIGHUP, not as a failure.
      if (r == 0 || (r < 0 && errno == EIO)) {
        queue_->Push(SignalMsg{SIGHUP});
        return;
      }
      if (r < 0) {
        queue_->Push(InputErrorMsg{std::string("read input: ") + std::strerror(errno)});
        return;
      }
      for (auto& m : decoder_.Feed(std::string_view(buf, static_cast<size_t>(r)))) {
        queue_->Push(std::move(m));
      }
    }
  }

  int fd_;
  InputDecoder decoder_;
  std::shared_ptr<internal::MsgQueue> queue_;
  std::optional<std::chrono::steady_clock::time_point> reportsUntil_;
  platform::Fd stopRead_, stopWrite_;
  std::thread thread_;
};

}  // namespace

Status Run(Model& model, const ProgramOptions& options) {
  Terminal term;
  if (auto st = term.Enter(options); !st) return st;
  int out = term.out;
  internal::Loop loop(model, [out](std::string_view b) { WriteAll(out, b.data(), b.size()); });
  auto queue = loop.Queue();
  Status result = Ok();
  {
    platform::SignalWatcher signals({SIGWINCH, SIGTERM, SIGHUP, SIGINT}, [queue](int sig) {
      if (sig == SIGWINCH) {
        queue->Push(ResizeMsg{});
      } else {
        queue->Push(SignalMsg{sig});
      }
    });
    // How wide the terminal draws the emoji sequences terminals disagree
    // on: asked before the first frame, answered whenever the answers come
    // (they are taken from the input as they arrive, not waited for). On
    // the alternate screen only, where the first frame clears the samples,
    // from the second row, where no answer reads as a key, and with room
    // for the widest sample drawn code point by code point. The reader
    // awaits the answers from before they are asked for, so none can
    // arrive unawaited.
    WindowSizeMsg size = term.Size();
    int reports[platform::kWidthSamples] = {};
    int reported = -1;  // answers taken; -1: none awaited
    const bool probe = options.alt_screen && size.height >= 2 && size.width >= 8;
    std::string typed = options.typed_ahead + term.typed_ahead;
    UndoLineTranslation(term.saved, typed);
    Reader reader(term.in, options.escape_wait, queue, typed, options.reports_owed,
                  probe ? platform::kWidthSamples : 0);
    if (probe) {
      const std::string ask = platform::WidthProbe(2);
      WriteAll(out, ask.data(), ask.size());
      reported = 0;
    }
    try {
      loop.Resize(size.width, size.height);
      loop.Init();
      loop.Dispatch(size);
      loop.Render();
      internal::FramePacer pacer;
      pacer.Drawn(std::chrono::steady_clock::now());
      while (!loop.Quitting()) {
        bool fromTimer = false;
        auto m = loop.Next(pacer.DrawBy(), &fromTimer, pacer.QuietUntil());
        if (!m) {
          if (loop.Closed()) break;
          loop.Render();  // the frame owed is due
          pacer.Drawn(std::chrono::steady_clock::now());
          continue;
        }
        if (const auto* e = m->As<InputErrorMsg>()) {
          result = Fail(e->text);
          break;
        }
        if (const auto* r = m->As<CursorReportMsg>()) {
          if (reported >= 0) reports[reported++] = r->col;
          if (reported == platform::kWidthSamples) {
            reported = -1;
            const auto widths = platform::WidthsFromReports(reports);
            if (widths && *widths != platform::CurrentTerminalWidths()) {
              platform::SetTerminalWidths(*widths);
              // Every row drawn so far was measured otherwise.
              loop.screen().Invalidate();
              loop.Dispatch(size);
            }
          }
        } else if (m->Is<ResizeMsg>()) {
          size = term.Size();
          loop.Resize(size.width, size.height);
          loop.Dispatch(size);
        } else if (const auto* s = m->As<SignalMsg>()) {
          loop.Dispatch(TerminateMsg{s->signal});
          break;
        } else {
          loop.Dispatch(*m);
        }
        if (loop.Quitting()) break;
        const auto now = std::chrono::steady_clock::now();
        if (pacer.Handled(now, fromTimer, loop.Pending())) {
          loop.Render();
          pacer.Drawn(now);
        }
      }
    } catch (const std::exception& e) {
      result = Failf("panic: {}", e.what());
    } catch (...) {
      result = Fail("panic: unknown exception");
    }
  }
  term.Leave();
  return result;
}

}  // namespace nimbo::term
