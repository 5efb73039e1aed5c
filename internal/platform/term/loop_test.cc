#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/term/headless.h"
#include "internal/platform/term/loop.h"
#include "internal/platform/term/program.h"

namespace nimbo::term {
namespace {

using namespace std::chrono_literals;

struct Note {
  std::string text;
};

// Records every message it sees by a short name; Update returns whatever
// command the test queued for the next message.
class Recorder : public Model {
 public:
  Cmd init;
  std::function<Cmd(const Msg&)> on_update;
  std::vector<std::string> seen;
  std::string view = "hello";

  Cmd Init() override { return init; }
  Cmd Update(const Msg& msg) override {
    if (const auto* n = msg.As<Note>()) {
      seen.push_back(n->text);
    } else if (const auto* w = msg.As<WindowSizeMsg>()) {
      seen.push_back("size " + std::to_string(w->width) + "x" + std::to_string(w->height));
    } else if (const auto* k = msg.As<KeyMsg>()) {
      seen.push_back("key " + k->name);
    } else if (msg.Is<TerminateMsg>()) {
      seen.push_back("terminate");
    } else {
      seen.push_back("other");
    }
    return on_update ? on_update(msg) : nullptr;
  }
  std::string View() override { return view; }
};

Cmd Say(std::string text, std::chrono::milliseconds delay = 0ms) {
  return [text, delay] {
    std::this_thread::sleep_for(delay);
    return Msg(Note{text});
  };
}

TEST(Msg, CarriesAnyValueByType) {
  Msg m = Note{"x"};
  ASSERT_NE(m.As<Note>(), nullptr);
  EXPECT_EQ(m.As<Note>()->text, "x");
  EXPECT_EQ(m.As<KeyMsg>(), nullptr);
  Msg copy = m;
  EXPECT_EQ(copy.As<Note>(), m.As<Note>()) << "copies share the value";
  EXPECT_TRUE(Msg().Empty());
}

TEST(Commands, BatchDropsEmptyEntries) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({nullptr, nullptr}));
  Cmd one = Batch({nullptr, Say("a")});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one().Is<Note>()) << "a batch of one is that command";
  EXPECT_FALSE(Sequence({nullptr}));
}

TEST(Headless, FirstMessageIsTheWindowSize) {
  Recorder r;
  r.init = Say("from init", 50ms);
  Headless h(r, 30, 7);
  ASSERT_FALSE(r.seen.empty());
  EXPECT_EQ(r.seen.front(), "size 30x7");
  EXPECT_EQ(h.PlainFrame(), "hello");
  ASSERT_TRUE(h.WaitFor([&] { return r.seen.size() == 2; }, 2s));
  EXPECT_EQ(r.seen[1], "from init");
}

// A view that lets a foreign escape through never gets it to the terminal:
// only our SGR colours pass the loop's last check.
TEST(Headless, OnlyOurColoursReachTheTerminal) {
  Recorder r;
  r.view =
      "\x1b[1mtitle\x1b[0m \x1b]52;c;aGk=\x07\x1b]0;T\x1b\\\n\x1b[2J\xc2\x9b"
      "1;1H\u202Ex\xff";
  Headless h(r, 60, 5);
  EXPECT_EQ(h.Frame(), "\x1b[1mtitle\x1b[0m ␛]52;c;aGk=␇␛]0;T␛\\\n␛[2J␛[1;1H⟨RLO⟩x\xEF\xBF\xBD");
  // The written bytes hold the frame's colours and the screen's own moves.
  EXPECT_EQ(h.Output().find("\x1b]"), std::string::npos);
  EXPECT_EQ(h.Output().find("\x1b[2J\xc2"), std::string::npos);
  EXPECT_EQ(h.Output().find('\x07'), std::string::npos);
}

TEST(Headless, SequenceRunsInOrderAndBatchConcurrently) {
  Recorder r;
  Headless h(r, 80, 24);
  r.seen.clear();
  // The first of the sequence is the slowest; order must hold anyway.
  r.on_update = [](const Msg& m) -> Cmd {
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "s") {
      return Sequence({Say("s1", 80ms), nullptr, Say("s2", 10ms), Say("s3")});
    }
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "b") {
      return Batch({Say("slow", 300ms), Say("fast")});
    }
    return nullptr;
  };
  h.Send(KeyMsg{"s"});
  ASSERT_TRUE(h.WaitFor([&] { return r.seen.size() == 4; }, 3s));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"key s", "s1", "s2", "s3"}));

  r.seen.clear();
  h.Send(KeyMsg{"b"});
  ASSERT_TRUE(h.WaitFor([&] { return r.seen.size() == 3; }, 3s));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"key b", "fast", "slow"}));
}

TEST(Headless, SlowCommandDoesNotBlockUpdate) {
  Recorder r;
  std::promise<void> release;
  auto gate = release.get_future().share();
  r.init = [gate] {
    gate.wait();
    return Msg(Note{"slow done"});
  };
  Headless h(r, 80, 24);
  h.Send(KeyMsg{"x"});
  r.view = "changed";
  h.Send(KeyMsg{"y"});
  EXPECT_EQ(r.seen, (std::vector<std::string>{"size 80x24", "key x", "key y"}));
  EXPECT_EQ(h.PlainFrame(), "changed");
  release.set_value();
  ASSERT_TRUE(h.WaitFor([&] { return r.seen.size() == 4; }, 2s));
}

// A receive loop: each message's Update starts the next command, as the
// interface does with a prompt's queue. Every command runs on the thread
// the first one started: none is started per command.
TEST(Headless, CommandsThatFollowOneAnotherShareOneWorker) {
  Recorder r;
  // Shared: the last command may still run after the loop is gone.
  struct Seen {
    std::mutex mu;
    std::set<pid_t> threads;  // kernel ids: a new thread never has an old one's
  };
  auto seen = std::make_shared<Seen>();
  auto next = [seen]() -> Cmd {
    return [seen] {
      std::lock_guard lock(seen->mu);
      seen->threads.insert(gettid());
      return Msg(Note{"got"});
    };
  };
  r.init = next();
  r.on_update = [&](const Msg& m) -> Cmd { return m.Is<Note>() ? next() : nullptr; };
  {
    Headless h(r, 80, 24);
    ASSERT_TRUE(h.WaitFor([&] { return r.seen.size() > 200; }, 10s));
  }
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->threads.size(), 1u);
}

// Ticks are the loop's own timers: they fire on the UI thread, by due
// time, and a blocked worker does not hold them up.
TEST(Headless, TicksFireOnTheLoopInTheOrderTheyAreDue) {
  Recorder r;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::vector<std::thread::id> fired_on;
  auto tick = [&](std::chrono::milliseconds d, std::string text) {
    return Tick(d, [&fired_on, text](auto) {
      fired_on.push_back(std::this_thread::get_id());
      return Msg(Note{text});
    });
  };
  r.init = Batch({[gate] {
                    gate.wait();
                    return Msg(Note{"released"});
                  },
                  tick(60ms, "late"), tick(20ms, "early"),
                  Sequence({tick(40ms, "step 1"), Say("step 2")})});
  Headless h(r, 80, 24);
  ASSERT_TRUE(h.WaitFor([&] { return r.seen.size() == 5; }, 5s));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"size 80x24", "early", "step 1", "step 2", "late"}));
  ASSERT_EQ(fired_on.size(), 3u);
  for (const auto& id : fired_on) EXPECT_EQ(id, std::this_thread::get_id());
  release.set_value();
  ASSERT_TRUE(h.WaitFor([&] { return r.seen.size() == 6; }, 5s));
}

// An await starts on the UI thread and holds no thread: its message comes
// when whoever got `deliver` calls it, from any thread.
TEST(Headless, AwaitDeliversFromTheThreadThatHasTheMessage) {
  Recorder r;
  std::function<void(Msg)> deliver;
  std::thread::id started_on;
  r.init = Await([&](std::function<void(Msg)> d) {
    started_on = std::this_thread::get_id();
    deliver = std::move(d);
  });
  Headless h(r, 80, 24);
  EXPECT_EQ(started_on, std::this_thread::get_id());
  ASSERT_TRUE(deliver);
  std::thread([d = deliver] { d(Note{"delivered"}); }).join();
  ASSERT_TRUE(h.WaitFor([&] { return r.seen.size() == 2; }, 2s));
  EXPECT_EQ(r.seen.back(), "delivered");

  // Called directly, it waits for its message.
  Cmd direct = Await([](std::function<void(Msg)> d) {
    std::thread([d = std::move(d)] {
      std::this_thread::sleep_for(10ms);
      d(Note{"later"});
    }).detach();
  });
  Msg m = direct();
  ASSERT_TRUE(m.Is<Note>());
  EXPECT_EQ(m.As<Note>()->text, "later");
}

TEST(Headless, QuitStopsDeliveryAndLateCommandsAreDropped) {
  Recorder r;
  r.on_update = [](const Msg& m) -> Cmd {
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "q")
      return Batch({Quit(), Say("late", 100ms)});
    return nullptr;
  };
  {
    Headless h(r, 80, 24);
    h.Send(KeyMsg{"q"});
    h.WaitFor([&] { return h.Quit(); }, 2s);
    EXPECT_TRUE(h.Quit());
    h.Send(KeyMsg{"after"});
  }
  // The late command finishes after the loop is gone and must not crash.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"size 80x24", "key q"}));
}

TEST(FramePacer, DrawsAfterWhatWaitsAndATimersStepWithTheNextMessage) {
  using internal::FramePacer;
  const auto t0 = FramePacer::Clock::time_point() + std::chrono::hours(1);
  struct Step {
    const char* what;
    int at_ms;
    bool timer, pending;
    bool draw;
    std::optional<int> due_ms;  // the frame owed after the step
  };
  const Step steps[] = {
      {"a lone message draws", 0, false, false, true, std::nullopt},
      {"a burst waits while more come", 2, false, true, false, 18},
      {"still within the frame", 10, false, true, false, 18},
      {"the last of the burst draws", 12, false, false, true, std::nullopt},
      {"a timer's step waits", 100, true, false, false, 130},
      {"the next message draws it", 110, false, false, true, std::nullopt},
      {"a burst begins long after the frame", 200, false, true, false, 216},
      {"a burst longer than a frame draws", 217, false, true, true, std::nullopt},
      {"a message", 295, false, false, true, std::nullopt},
      {"a timer's step", 300, true, false, false, 330},
      {"then a burst: the frame's time comes first", 301, false, true, false, 317},
  };
  FramePacer p;
  p.Drawn(t0);
  for (const Step& s : steps) {
    const auto now = t0 + std::chrono::milliseconds(s.at_ms);
    const bool draw = p.Handled(now, s.timer, s.pending);
    EXPECT_EQ(draw, s.draw) << s.what;
    if (draw) p.Drawn(now);
    if (s.due_ms) {
      ASSERT_TRUE(p.DrawBy()) << s.what;
      EXPECT_EQ(*p.DrawBy() - t0, std::chrono::milliseconds(*s.due_ms)) << s.what;
    } else {
      EXPECT_FALSE(p.DrawBy()) << s.what;
    }
  }
}

// Posted messages wait out the quiet time and come together; a pushed one
// (a key) brings everything at once, in order; outside a quiet time a post
// wakes the loop at once. The quiet times are long, so that a loaded
// machine can only make the "at once" cases slower, never the waits shorter.
TEST(MsgQueue, PostedMessagesWaitOutTheQuietTimeAndAPushBringsThemAtOnce) {
  using internal::MsgQueue;
  using namespace std::chrono_literals;
  const auto text = [](const std::optional<Msg>& m) {
    return m && m->Is<KeyMsg>() ? m->As<KeyMsg>()->String() : std::string("none");
  };
  struct Case {
    const char* what;
    bool quiet;          // the consumer holds a quiet time of 2 s
    bool pushLast;       // after two posts, a key is pushed
    bool waitsTheQuiet;  // the first message comes only once the quiet time is over
  };
  const Case cases[] = {
      {"posts in a quiet time wait for its end", true, false, true},
      {"a push in a quiet time brings everything at once", true, true, false},
      {"posts outside a quiet time come at once", false, false, false},
  };
  for (const Case& c : cases) {
    MsgQueue q;
    const auto start = MsgQueue::Clock::now();
    const auto quiet = start + 2s;
    std::thread producer([&] {
      std::this_thread::sleep_for(20ms);
      q.Post(KeyMsg{"a"});
      q.Post(KeyMsg{"b"});
      if (c.pushLast) q.Push(KeyMsg{"c"});
    });
    const auto holds = c.quiet ? std::optional(quiet) : std::nullopt;
    const auto first = q.PopUntil(start + 10s, holds);
    const auto waited = MsgQueue::Clock::now() - start;
    producer.join();
    EXPECT_EQ(text(first), "a") << c.what;
    if (c.waitsTheQuiet) {
      EXPECT_GE(waited, 2s) << c.what;
    } else {
      EXPECT_LT(waited, 2s) << c.what;
    }
    // The rest follows in the order it came, without a wait of its own.
    EXPECT_EQ(text(q.PopUntil(start + 10s, holds)), "b") << c.what;
    if (c.pushLast) {
      EXPECT_EQ(text(q.PopUntil(start + 10s, holds)), "c") << c.what;
    }
    EXPECT_EQ(q.Size(), 0u) << c.what;
  }
}

// A real terminal (a pseudo-terminal pair) for what Run does to the modes.
class PtyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 10;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  // Everything the program wrote, once `done` is ready.
  std::string ReadUntil(std::future<Status>& done) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (done.wait_for(0ms) == std::future_status::ready) return out;
    }
  }
  void Type(std::string_view s) {
    ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(PtyRun, QuitRestoresEveryMode) {
  Recorder r;
  r.on_update = [](const Msg& m) -> Cmd {
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "ctrl+c") return Quit();
    return nullptr;
  };
  auto done = std::async(std::launch::async,
                         [&] { return term::Run(r, {.input_fd = slave_, .output_fd = slave_}); });
  std::this_thread::sleep_for(100ms);
  Type("\x03");
  std::string out = ReadUntil(done);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(r.seen, (std::vector<std::string>{"size 40x10", "key ctrl+c"}));
  struct Mode {
    const char* on;
    const char* off;
  };
  const Mode modes[] = {
      {"\x1b[?1049h", "\x1b[?1049l"}, {"\x1b[?25l", "\x1b[?25h"},
      {"\x1b[?1002h", "\x1b[?1002l"}, {"\x1b[?1006h", "\x1b[?1006l"},
      {"\x1b[?2004h", "\x1b[?2004l"}, {"\x1b[>4;2m", "\x1b[>4m"},
      {"\x1b[>1u", "\x1b[<u"},
  };
  for (const auto& m : modes) {
    size_t on = out.find(m.on);
    size_t off = out.rfind(m.off);
    ASSERT_NE(on, std::string::npos) << ::testing::PrintToString(std::string(m.on));
    ASSERT_NE(off, std::string::npos) << ::testing::PrintToString(std::string(m.off));
    EXPECT_LT(on, off);
  }
  EXPECT_NE(out.find("hello"), std::string::npos);
  termios t{};
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON) << "cooked mode is back";
  EXPECT_TRUE(t.c_lflag & ECHO);
}

TEST_F(PtyRun, ThrowingUpdateRestoresAndFails) {
  Recorder r;
  r.on_update = [](const Msg& m) -> Cmd {
    if (m.Is<KeyMsg>()) throw std::runtime_error("boom");
    return nullptr;
  };
  auto done = std::async(std::launch::async,
                         [&] { return term::Run(r, {.input_fd = slave_, .output_fd = slave_}); });
  std::this_thread::sleep_for(100ms);
  Type("x");
  std::string out = ReadUntil(done);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "panic: boom");
  EXPECT_NE(out.rfind("\x1b[?1049l"), std::string::npos);
  termios t{};
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
}

TEST(Run, RefusesWhatIsNotATerminal) {
  Recorder r;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto st = term::Run(r, {.input_fd = fds[0], .output_fd = fds[1]});
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "stdin is not a terminal");
  EXPECT_TRUE(r.seen.empty());
}

}  // namespace
}  // namespace nimbo::term
