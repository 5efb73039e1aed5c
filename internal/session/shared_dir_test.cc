// Stores of several processes on one session directory. A store stands for
// a process here (its own memory, its own descriptors and so its own
// locks); the cases that need true parallelism or a process's death fork
// one.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/session/session.h"

namespace nimbo::session {
namespace {

using ::testing::HasSubstr;

class SharedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::MakeTempDir("shared-dir-test");
    ASSERT_TRUE(d) << d.error().What();
    root_ = *d;
    dir_ = platform::path::Join({root_, "sessions"});
    locks_ = platform::path::Join({root_, "locks"});
  }
  void TearDown() override { (void)platform::RemoveAll(root_); }

  std::unique_ptr<Store> open() const {
    auto s = NewStore(dir_, {.lockDir = locks_});
    EXPECT_TRUE(s) << s.error().What();
    return s ? std::move(*s) : nullptr;
  }
  std::string file(const std::string& id) const {
    return platform::path::Join({dir_, id + ".json"});
  }
  // The session as a store opened now reads it from its file.
  Session onDisk(const std::string& id) const {
    auto s = open()->Get(id);
    EXPECT_TRUE(s) << s.error().What();
    return s ? **s : Session{};
  }
  static std::vector<std::string> contents(const Session& s) {
    std::vector<std::string> out;
    for (const Message& m : s.Messages) out.push_back(m.Content);
    return out;
  }
  // Polls `done` for up to `limit`; true when it held in time.
  static bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string root_, dir_, locks_;
};

// Each store changes the session after the other has: every change is kept,
// the tool calls one store counted in memory only included, and both
// stores then read what the file holds.
TEST_F(SharedDirTest, ChangesOfEitherStoreAreAllKept) {
  auto a = open(), b = open();
  const std::string id = (*a->Create("coder", "m", "p"))->ID;
  ASSERT_TRUE(b->Get(id));  // b holds it in memory from here on
  ASSERT_TRUE(a->AddMessage(id, Message{.Role = Role::kUser, .Content = "a1", .TokensIn = 1}));
  b->IncrementToolCalls(id);
  ASSERT_TRUE(b->AddMessage(id, Message{.Role = Role::kAssistant, .Content = "b1", .TokensIn = 2}));
  ASSERT_TRUE(a->UpdateTitle(id, "named by a"));
  ASSERT_TRUE(b->UpdateModel(id, "p2", "m2"));
  ASSERT_TRUE(a->AddMessage(id, Message{.Role = Role::kUser, .Content = "a2", .TokensIn = 4}));

  const Session want = onDisk(id);
  EXPECT_EQ(contents(want), (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(want.Title, "named by a");
  EXPECT_EQ(want.Model, "m2");
  EXPECT_EQ(want.Summary->TokensIn, 7);
  EXPECT_EQ(want.Summary->ToolCalls, 1);
  for (Store* s : {a.get(), b.get()}) {
    EXPECT_EQ(**s->Get(id), want);
    EXPECT_EQ(*s->Export(id), *MarshalSession(want));
  }
}

// A session one store deleted: the other store's next change of it, of any
// kind, fails with "session not found" and writes nothing, and the session
// is gone from that store too.
TEST_F(SharedDirTest, ADeletedSessionIsNeverWrittenBack) {
  struct Case {
    const char* name;
    std::function<nimbo::Status(Store&, const std::string& id, const std::string& msg)> change;
  };
  const std::vector<Case> cases = {
      {"AddMessage",
       [](Store& s, const std::string& id, const std::string&) {
         return s.AddMessage(id, Message{.Role = Role::kUser, .Content = "late"});
       }},
      {"UpdateStatus", [](Store& s, const std::string& id,
                          const std::string&) { return s.UpdateStatus(id, StatusType::kIdle); }},
      {"UpdateMessage",
       [](Store& s, const std::string& id, const std::string& msg) {
         return s.UpdateMessage(id, msg, [](Message& m) { m.Content = "edited"; });
       }},
      {"UpdateTitle",
       [](Store& s, const std::string& id, const std::string&) { return s.UpdateTitle(id, "t"); }},
      {"UpdateModel", [](Store& s, const std::string& id,
                         const std::string&) { return s.UpdateModel(id, "p", "m"); }},
      {"SetRevert",
       [](Store& s, const std::string& id, const std::string& msg) {
         return s.SetRevert(id, RevertInfo{.MessageID = msg});
       }},
      {"CleanupRevert",
       [](Store& s, const std::string& id, const std::string&) { return s.CleanupRevert(id); }},
      {"Compact",
       [](Store& s, const std::string& id, const std::string&) -> nimbo::Status {
         auto n = s.Compact(id);
         if (!n) return Fail(n.error());
         return Ok();
       }},
      {"Fork",
       [](Store& s, const std::string& id, const std::string&) -> nimbo::Status {
         auto f = s.Fork(id, 0);
         if (!f) return Fail(f.error());
         return Ok();
       }},
  };
  auto a = open(), b = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = (*a->Create("coder", "m", "p"))->ID;
    ASSERT_TRUE(a->AddMessage(id, Message{.Role = Role::kUser, .Content = "hi"}));
    const std::string msg = (*a->Get(id))->Messages[0].ID;
    ASSERT_TRUE(b->Get(id));
    ASSERT_TRUE(a->Delete(id));
    const size_t before = platform::ReadDir(dir_)->size();

    nimbo::Status st = c.change(*b, id, msg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorCode::kNotFound)) << st.error().What();
    EXPECT_EQ(st.error().What(), "session not found: " + id);
    EXPECT_FALSE(platform::Exists(file(id)));
    EXPECT_EQ(platform::ReadDir(dir_)->size(), before);
    EXPECT_FALSE(b->Get(id));
    EXPECT_FALSE(b->UpdateStatus(id, StatusType::kBusy));
    EXPECT_FALSE(platform::Exists(file(id)));
  }
}

// A long-running store's listings show what other stores made and lose
// what they deleted, within a second; a lookup sees another store's change
// at once.
TEST_F(SharedDirTest, ListingsFollowTheDirectory) {
  auto a = open(), b = open();
  const std::string kept = (*a->Create("coder", "m", "p"))->ID;
  ASSERT_EQ(a->List().size(), 1u);
  ASSERT_EQ(a->ListInfo().size(), 1u);

  auto ids = [](const std::vector<SessionPtr>& all) {
    std::set<std::string> out;
    for (const SessionPtr& s : all) out.insert(s->ID);
    return out;
  };
  auto infoIds = [](const std::vector<SessionInfo>& all) {
    std::set<std::string> out;
    for (const SessionInfo& s : all) out.insert(s.ID);
    return out;
  };
  auto walked = [&] {
    std::set<std::string> out;
    EXPECT_TRUE(a->ForEachSession([&](const Session& s) -> nimbo::Status {
      out.insert(s.ID);
      return Ok();
    }));
    return out;
  };
  const std::string made = (*b->Create("coder", "m", "p"))->ID;
  const std::set<std::string> both = {kept, made};
  EXPECT_TRUE(within(std::chrono::milliseconds(1000), [&] { return ids(a->List()) == both; }));
  EXPECT_EQ(infoIds(a->ListInfo()), both);
  EXPECT_EQ(walked(), both);

  ASSERT_TRUE(b->AddMessage(made, Message{.Role = Role::kUser, .Content = "from b"}));
  EXPECT_EQ(contents(**a->Get(made)), std::vector<std::string>{"from b"});

  ASSERT_TRUE(b->Delete(kept));
  const std::set<std::string> left = {made};
  EXPECT_TRUE(within(std::chrono::milliseconds(1000), [&] { return ids(a->List()) == left; }));
  EXPECT_EQ(infoIds(a->ListInfo()), left);
  EXPECT_EQ(walked(), left);
  EXPECT_FALSE(a->Get(kept));
  EXPECT_FALSE(platform::Exists(file(kept)));
}

// Listings that look at the directory while this store makes and forks
// sessions never take one made meanwhile for one removed elsewhere.
TEST_F(SharedDirTest, FollowingTheDirectoryKeepsWhatThisStoreMakesMeanwhile) {
  auto store = open();
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done) {
      (void)store->List();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> made;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    auto c = store->Create("coder", "m", "p");
    if (!c) {
      ADD_FAILURE() << c.error().What();
      break;
    }
    made.push_back((*c)->ID);
    auto f = store->Fork((*c)->ID, 0);
    if (!f) {
      ADD_FAILURE() << "a fork of the session just made: " << f.error().What();
      break;
    }
    made.push_back((*f)->ID);
  }
  done = true;
  lister.join();
  for (const std::string& id : made) {
    EXPECT_TRUE(store->Get(id)) << id;
    EXPECT_TRUE(store->AddMessage(id, Message{.Role = Role::kUser, .Content = "still here"})) << id;
  }
  EXPECT_EQ(store->List().size(), made.size());
}

// Two processes writing one session at the same time: every message of
// both is in the file, none lost to the other's write.
TEST_F(SharedDirTest, TwoProcessesWritingAtOnceLoseNothing) {
  const std::string id = (*open()->Create("coder", "m", "p"))->ID;
  constexpr int kEach = 60;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    auto s = NewStore(dir_, {.lockDir = locks_});
    if (!s || !(*s)->Get(id)) ::_exit(2);
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    for (int i = 0; i < kEach; ++i) {
      if (!(*s)->AddMessage(id,
                            Message{.Role = Role::kUser, .Content = fmt::format("child {}", i)})) {
        ::_exit(4);
      }
    }
    ::_exit(0);
  }
  ::close(go[0]);
  auto mine = open();
  ASSERT_TRUE(mine->Get(id));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(
        mine->AddMessage(id, Message{.Role = Role::kUser, .Content = fmt::format("parent {}", i)}));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::vector<std::string> got = contents(onDisk(id));
  EXPECT_EQ(got.size(), size_t{2 * kEach});
  const std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), size_t{2 * kEach});
  // Each process's own messages keep their order.
  for (const char* who : {"parent", "child"}) {
    int next = 0;
    for (const std::string& c : got) {
      if (c.starts_with(who)) {
        EXPECT_EQ(c, fmt::format("{} {}", who, next++));
      }
    }
    EXPECT_EQ(next, kEach) << who;
  }
  EXPECT_EQ(contents(**mine->Get(id)), got);
}

// A turn holds its session across stores: another store's turn is refused
// at once, naming the holder, while turns of the holding store still wait
// their turn in order; once the holder lets go the other store's turn runs.
TEST_F(SharedDirTest, ATurnHeldByAnotherStoreIsRefusedNamingIt) {
  auto a = open(), b = open();
  const std::string id = (*a->Create("coder", "m", "p"))->ID;
  EXPECT_FALSE(b->Turns().HeldElsewhere(id));

  Result<Turn> first = a->Turns().Begin(Context::Background(), id);
  ASSERT_TRUE(first) << first.error().What();
  first->MarkBusy();
  EXPECT_FALSE(a->Turns().HeldElsewhere(id));  // held here, not elsewhere

  const std::string want =
      fmt::format("session {} is busy: a turn runs in another process (pid {}", id, ::getpid());
  std::optional<Error> held = b->Turns().HeldElsewhere(id);
  ASSERT_TRUE(held);
  EXPECT_THAT(held->What(), HasSubstr(want));
  EXPECT_TRUE(held->Is(ErrorCode::kBusy));
  const auto t0 = std::chrono::steady_clock::now();
  Result<Turn> refused = b->Turns().Begin(Context::Background(), id);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().What(), HasSubstr(want));
  EXPECT_THAT(refused.error().What(), HasSubstr("session_test"));  // the holder's command
  EXPECT_TRUE(refused.error().Is(ErrorCode::kBusy));
  EXPECT_EQ(b->Turns().Pending(id), 0);

  // The holding store's second turn waits for the first.
  std::thread second([&] {
    Result<Turn> t = a->Turns().Begin(Context::Background(), id);
    EXPECT_TRUE(t) << t.error().What();
  });
  ASSERT_TRUE(within(std::chrono::milliseconds(5000), [&] { return a->Turns().Pending(id) == 2; }));
  EXPECT_TRUE(b->Turns().HeldElsewhere(id));
  first->End();
  second.join();
  EXPECT_EQ(a->Turns().Pending(id), 0);
  EXPECT_EQ(onDisk(id).Status, StatusType::kIdle);

  EXPECT_FALSE(b->Turns().HeldElsewhere(id));
  Result<Turn> now = b->Turns().Begin(Context::Background(), id);
  ASSERT_TRUE(now) << now.error().What();
  EXPECT_TRUE(a->Turns().HeldElsewhere(id));
  EXPECT_FALSE(a->Turns().Begin(Context::Background(), id));
  now->End();
  // Nothing of the lock is left behind.
  EXPECT_TRUE(platform::ReadDir(locks_)->empty());
}

// A process killed in the middle of its turn (kill -9) never blocks a
// later turn: the kernel lets its lock go with it.
TEST_F(SharedDirTest, AKilledHolderNeverBlocksALaterTurn) {
  const std::string id = (*open()->Create("coder", "m", "p"))->ID;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto s = NewStore(dir_, {.lockDir = locks_});
    if (!s) ::_exit(2);
    Result<Turn> turn = (*s)->Turns().Begin(Context::Background(), id);
    if (!turn || !(*s)->AddMessage(id, Message{.Role = Role::kUser, .Content = "cut short"})) {
      ::_exit(3);
    }
    turn->MarkBusy();
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  auto store = open();
  Result<Turn> refused = store->Turns().Begin(Context::Background(), id);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().What(), HasSubstr(fmt::format("(pid {}", pid)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  Result<Turn> turn = store->Turns().Begin(Context::Background(), id);
  ASSERT_TRUE(turn) << turn.error().What();
  ASSERT_TRUE(store->AddMessage(id, Message{.Role = Role::kUser, .Content = "next"}));
  turn->MarkBusy();
  EXPECT_EQ(onDisk(id).Status, StatusType::kBusy);
  turn->End();
  const Session s = onDisk(id);
  EXPECT_EQ(s.Status, StatusType::kIdle);
  EXPECT_EQ(contents(s), (std::vector<std::string>{"cut short", "next"}));
}

}  // namespace
}  // namespace nimbo::session
