// The store's listing, its index and its reused encodings against what
// decoding and encoding everything afresh gives: every way of reading a
// store, hand edits and time changes, and whatever else can be put in a
// session directory or where the index lives.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/fake_clock.h"
#include "internal/platform/testing/test_server.h"
#include "internal/platform/time.h"
#include "internal/session/index.h"
#include "internal/session/session.h"

namespace nimbo::session {
namespace {

using platform::Time;

class ScratchDir : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return platform::path::Join({dir_, name}); }
  // An hour ahead, so that files just written count as settled.
  const nimbo::testing::FakeClock ahead_{Time::Now().Add(std::chrono::hours(1))};
  void put(const std::string& name, const std::string& data) const {
    ASSERT_TRUE(platform::WriteFileAtomic(path(name), data));
  }
  // Same file, same inode: what an editor that writes in place leaves.
  void rewriteInPlace(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::trunc | std::ios::binary) << data;
  }
  // A time put back, as rsync -t, tar or a restore leave it.
  static void setTimes(const std::string& p, time_t seconds) {
    setTimes(p, timespec{.tv_sec = seconds, .tv_nsec = 5});
  }
  static void setTimes(const std::string& p, const timespec& at) {
    const timespec t[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  void backdate(time_t seconds = 1700000000) const { setTimes(dir_, seconds); }
  std::string indexFile() const { return platform::path::Join({keptDir_, "index"}); }
  // An index of every directory, its clock an hour ahead so that files just
  // written count as settled and are recorded at once.
  StoreOptions indexed() const {
    return {.indexFile = indexFile(), .indexFrom = 0, .clock = &ahead_};
  }
  // Opens the store once so that it keeps its index.
  StoreOptions warmIndex() const {
    (void)platform::Remove(indexFile());
    const StoreOptions opts = indexed();
    EXPECT_TRUE(NewStore(dir_, opts));
    EXPECT_TRUE(platform::Exists(indexFile()));
    return opts;
  }
  // How many files an open of the directory reads.
  size_t reads(const StoreOptions& opts, DirListing* out = nullptr) const {
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(dfd, 0);
    DirListing l;
    EXPECT_TRUE(ScanDirectory(dir_, dfd, opts, l));
    ::close(dfd);
    const size_t n = l.read;
    if (out != nullptr) *out = std::move(l);
    return n;
  }
  const nimbo::testing::TempDir dirTemp_, keptTemp_;
  const std::string dir_ = dirTemp_.path();
  const std::string keptDir_ = keptTemp_.path();
};

// A session file in the form the store writes.
std::string fileOf(const std::string& id, const std::string& title, int64_t updated) {
  Session s;
  s.ID = id;
  s.Title = title;
  s.Agent = "coder";
  s.UpdatedAt = Time::FromUnix(updated, 0);
  s.Status = StatusType::kIdle;
  s.Messages.push_back(Message{.ID = "m1", .Role = session::Role::kUser, .Content = title});
  return *MarshalSession(s);
}

// What a store shows: the listing (identifier and title, in order) and every
// session's Get title and Export bytes.
struct View {
  std::vector<std::string> list;
  std::map<std::string, std::string> exports;
  bool operator==(const View&) const = default;
};

void PrintTo(const View& v, std::ostream* os) {
  *os << "list:";
  for (const std::string& row : v.list) *os << " " << row;
  for (const auto& [id, e] : v.exports) *os << "\n  " << id << " = " << e.substr(0, e.find('|'));
}

View look(Store& store, bool getFirst, const std::vector<std::string>& ids) {
  View v;
  auto touch = [&] {
    for (const std::string& id : ids) {
      auto s = store.Get(id);
      auto e = store.Export(id);
      v.exports[id] = s && e ? (*s)->Title + "|" + *e : "absent";
    }
  };
  if (getFirst) touch();
  for (const SessionPtr& s : store.List()) v.list.push_back(s->ID + ":" + s->Title);
  if (!getFirst) touch();
  return v;
}

// Every way of reading a store, each on a store freshly opened: first
// touched by Get, by List, walked by ForEachSession, listed by ListInfo.
struct Views {
  View byGet, byList;
  std::vector<std::string> streamed, rows;
};

void allViews(const std::string& dir, const StoreOptions& opts, const std::vector<std::string>& ids,
              Views& v) {
  auto first = NewStore(dir, opts);
  ASSERT_TRUE(first);
  v.byGet = look(**first, true, ids);
  auto second = NewStore(dir, opts);
  ASSERT_TRUE(second);
  v.byList = look(**second, false, ids);
  // The streamed listing and the rows, on stores that decoded nothing yet.
  auto third = NewStore(dir, opts);
  ASSERT_TRUE(third);
  ASSERT_TRUE((*third)->ForEachSession([&](const Session& s) -> nimbo::Status {
    v.streamed.push_back(s.ID + ":" + s.Title);
    return Ok();
  }));
  auto fourth = NewStore(dir, opts);
  ASSERT_TRUE(fourth);
  for (const SessionInfo& r : (*fourth)->ListInfo()) {
    v.rows.push_back(r.ID + ":" + r.Title);
    EXPECT_EQ(r.MessageCount, r.Title == "compact" ? 0u : 1u);  // fileOf gives one
  }
}

void expectViews(const Views& v, const std::vector<std::string>& want) {
  EXPECT_EQ(v.byGet, v.byList);
  EXPECT_EQ(v.byList.list, want);
  EXPECT_EQ(v.streamed, want);
  EXPECT_EQ(v.rows, want);
}

TEST_F(ScratchDir, FirstTouchByGetOrListGivesTheSameStore) {
  const std::string a = "aaaaaaaa", b = "bbbbbbbb", c = "cccccccc", d = "dddddddd";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;  // the listing, newest first
  };
  const std::vector<Case> cases = {
      {"file named unlike its inner id", {{"zzzz.json", fileOf(a, "inner", 10)}}, {a + ":inner"}},
      {"two files, one inner id: the later name wins",
       {{"k1.json", fileOf(a, "first", 10)}, {"k2.json", fileOf(a, "second", 5)}},
       {a + ":second"}},
      {"the later file undecodable: the earlier wins",
       {{"k1.json", fileOf(a, "first", 10)}, {"k2.json", fileOf(a, "broken", 5) + "x"}},
       {a + ":first"}},
      {"the later file in another form still wins",
       {{"k1.json", fileOf(a, "indented", 10)},
        {"k2.json", R"({"id":")" + a + R"(","title":"compact"})"}},
       {a + ":compact"}},
      {"a file named for one id holding another",
       {{b + ".json", fileOf(a, "moved", 10)}, {"x.json", fileOf(b, "own", 20)}},
       {b + ":own", a + ":moved"}},
      {"undecodable, .txt, subdirectory and bad id are skipped",
       {{"bad.json", "{not json"},
        {c + ".txt", fileOf(c, "text", 1)},
        {"short.json", fileOf("abc", "short id", 1)},
        {d + ".json", fileOf(d, "kept", 3)}},
       {d + ":kept"}},
  };
  // Each directory read afresh, and read through the index an earlier open
  // kept.
  for (bool warm : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name + (warm ? ", warm index" : ""));
      ASSERT_TRUE(platform::RemoveAll(dir_));
      ASSERT_TRUE(platform::MkdirAll(path(c + ".json")));  // a directory named like a file
      for (const auto& [name, data] : tc.files) put(name, data);
      const StoreOptions opts = warm ? warmIndex() : StoreOptions{};
      Views v;
      allViews(dir_, opts, {a, b, c, d}, v);
      expectViews(v, tc.want);
    }
  }
}

TEST_F(ScratchDir, TheIndexFollowsChangesMadeAfterItWasKept) {
  const std::string a = "aaaaaaaa", b = "bbbbbbbb", c = "cccccccc";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  // Each line of the index through `edit`, as sed would leave it.
  auto editIndexLines = [&](const std::function<void(std::string&)>& edit) {
    std::vector<std::string> lines = platform::Split(*platform::ReadFile(indexFile()), "\n");
    const std::vector<std::string> before = lines;
    for (std::string& line : lines) edit(line);
    ASSERT_NE(lines, before) << "no line to edit";
    ASSERT_TRUE(platform::WriteFileAtomic(indexFile(), platform::JoinStrings(lines, "\n")));
  };
  const std::vector<Case> cases = {
      {"a file added",
       {{a + ".json", fileOf(a, "one", 10)}},
       [&] { put(b + ".json", fileOf(b, "two", 20)); },
       {b + ":two", a + ":one"}},
      {"a file removed",
       {{a + ".json", fileOf(a, "one", 10)}, {b + ".json", fileOf(b, "two", 20)}},
       [&] { ASSERT_TRUE(platform::Remove(path(b + ".json"))); },
       {a + ":one"}},
      {"a file rewritten in place",
       {{a + ".json", fileOf(a, "one", 10)}},
       [&] { rewriteInPlace(a + ".json", fileOf(a, "edited", 30)); },
       {a + ":edited"}},
      {"a file rewritten in place to hold another identifier",
       {{a + ".json", fileOf(a, "one", 10)}, {"x.json", fileOf(c, "other", 5)}},
       [&] { rewriteInPlace(a + ".json", fileOf(b, "moved", 30)); },
       {b + ":moved", c + ":other"}},
      {"the winner of two rewritten in place to hold another identifier",
       {{"k1.json", fileOf(a, "first", 10)}, {"k2.json", fileOf(a, "second", 5)}},
       [&] { rewriteInPlace("k2.json", fileOf(b, "split", 20)); },
       {b + ":split", a + ":first"}},
      {"a file replaced by one holding another identifier",
       {{a + ".json", fileOf(a, "one", 10)}, {"x.json", fileOf(c, "other", 5)}},
       [&] { put(a + ".json", fileOf(b, "moved", 30)); },
       {b + ":moved", c + ":other"}},
      {"a file rewritten in place to hold another identifier, another added",
       {{a + ".json", fileOf(a, "one", 10)}},
       [&] {
         rewriteInPlace(a + ".json", fileOf(b, "moved", 30));
         put(c + ".json", fileOf(c, "new", 5));
       },
       {b + ":moved", c + ":new"}},
      {"a file in another form rewritten in place",
       {{"k1.json", R"({"id":")" + a + R"(","title":"compact"})"}},
       [&] { rewriteInPlace("k1.json", R"({"id":")" + b + R"(","title":"compact"})"); },
       {b + ":compact"}},
      {"its identifier edited in place, the file's times restored",
       {{a + ".json", fileOf(a, "one", 10)}},
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(path(a + ".json").c_str(), &before), 0);
         rewriteInPlace(a + ".json", fileOf(b, "one", 10));
         setTimes(path(a + ".json"), before.st_mtim);
       },
       {b + ":one"}},
      {"a file added while the directory's time is put back",
       {{a + ".json", fileOf(a, "one", 10)}},
       [&] {
         backdate();
         put(b + ".json", fileOf(b, "two", 20));
         backdate();
       },
       {b + ":two", a + ":one"}},
      {"moved out and back, both directories' times restored",
       {{a + ".json", fileOf(a, "one", 10)}, {b + ".json", fileOf(b, "two", 20)}},
       [&] {
         const std::string away = platform::path::Join({keptDir_, "away.json"});
         backdate();
         ASSERT_EQ(::rename(path(b + ".json").c_str(), away.c_str()), 0);
         ASSERT_EQ(::rename(away.c_str(), path("z.json").c_str()), 0);
         backdate();
         setTimes(keptDir_, 1700000000);
       },
       {b + ":two", a + ":one"}},
      {"a line of the index removed by hand, its count mended",
       {{a + ".json", fileOf(a, "one", 10)}, {b + ".json", fileOf(b, "two", 20)}},
       [&] {
         std::string cut;
         size_t records = 0;
         for (const std::string& line : platform::Split(*platform::ReadFile(indexFile()), "\n")) {
           if (line.empty() || line.find(b) != std::string::npos) continue;
           if (line.starts_with("end ")) {
             cut += fmt::format("end {}\n", records);
             continue;
           }
           records += line.find(".json") != std::string::npos;
           cut.append(line).push_back('\n');
         }
         ASSERT_TRUE(platform::WriteFileAtomic(indexFile(), cut));
       },
       {b + ":two", a + ":one"}},
      {"a line's verdict changed by hand: a session taken for none",
       {{a + ".json", fileOf(a, "one", 10)}, {b + ".json", fileOf(b, "two", 20)}},
       [&] {
         editIndexLines([&](std::string& line) {
           if (line.starts_with("o" + a + " ")) line.replace(0, 9, "-");
         });
       },
       {b + ":two", a + ":one"}},
      {"a line's identifier changed by hand",
       {{a + ".json", fileOf(a, "one", 10)}, {"x.json", fileOf(c, "other", 5)}},
       [&] {
         editIndexLines([&](std::string& line) {
           if (line.starts_with("o" + c + " ") && line.ends_with(" x.json")) {
             line.replace(1, 8, b);
           }
         });
       },
       {a + ":one", c + ":other"}},
      {"the index replaced by garbage",
       {{a + ".json", fileOf(a, "one", 10)}},
       [&] { ASSERT_TRUE(platform::WriteFileAtomic(indexFile(), "nimbo-session-index 2\nx\n")); },
       {a + ":one"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(platform::RemoveAll(dir_));
    ASSERT_TRUE(platform::MkdirAll(dir_));
    for (const auto& [name, data] : tc.files) put(name, data);
    const StoreOptions opts = warmIndex();
    tc.change();
    // A store knows every identifier before it decodes anything.
    for (const std::string& row : tc.want) {
      auto store = NewStore(dir_, opts);
      ASSERT_TRUE(store);
      EXPECT_TRUE((*store)->Get(row.substr(0, 8))) << row;
      EXPECT_TRUE((*store)->Export(row.substr(0, 8))) << row;
    }
    Views warm, cold;
    allViews(dir_, opts, {a, b, c}, warm);
    allViews(dir_, {}, {a, b, c}, cold);
    expectViews(warm, tc.want);
    expectViews(cold, tc.want);
    EXPECT_EQ(warm.byGet, cold.byGet);
  }
}

TEST_F(ScratchDir, TheIndexSparesReadsButNeverTheListing) {
  put("aaaaaaaa.json", fileOf("aaaaaaaa", "one", 10));
  put("bbbbbbbb.json", fileOf("bbbbbbbb", "two", 20));
  put("notes.json", "not a session");
  const StoreOptions opts = indexed();
  EXPECT_EQ(reads(opts), 3u);
  // Every file still the one recorded, the session that is not too.
  EXPECT_EQ(reads(opts), 0u);

  // A file slipped in with the directory's time put back is listed and
  // read; so is one edited in place with its times restored.
  backdate();
  put("cccccccc.json", fileOf("cccccccc", "three", 30));
  backdate();
  struct stat before {};
  ASSERT_EQ(::stat(path("aaaaaaaa.json").c_str(), &before), 0);
  rewriteInPlace("aaaaaaaa.json", fileOf("dddddddd", "one", 10));
  setTimes(path("aaaaaaaa.json"), before.st_mtim);
  DirListing l;
  EXPECT_EQ(reads(opts, &l), 2u);
  EXPECT_EQ(l.own, (std::vector<uint32_t>{0xbbbbbbbb, 0xcccccccc}));
  ASSERT_EQ(l.claims.size(), 1u);
  EXPECT_EQ(l.claims[0].file, "aaaaaaaa.json");
  EXPECT_EQ(l.claims[0].id, "dddddddd");
  auto store = NewStore(dir_, opts);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->Export("dddddddd"));
  EXPECT_FALSE((*store)->Get("aaaaaaaa"));
  EXPECT_TRUE((*store)->Get("cccccccc"));

  // A file changed in the clock tick it was read in could keep the recorded
  // times: what the clock finds that young is read at every open.
  const nimbo::testing::FakeClock epoch(Time::FromUnix(1, 0));
  const StoreOptions young{.indexFile = indexFile(), .indexFrom = 0, .clock = &epoch};
  ASSERT_TRUE(platform::Remove(indexFile()));
  EXPECT_EQ(reads(young), 4u);
  EXPECT_EQ(reads(young), 4u);

  // Small directories keep none, unless a file had to be decoded whole.
  ASSERT_TRUE(platform::Remove(indexFile()));
  ASSERT_TRUE(platform::Remove(path("notes.json")));
  ASSERT_TRUE(NewStore(dir_, {.indexFile = indexFile(), .indexFrom = 100, .clock = opts.clock}));
  EXPECT_FALSE(platform::Exists(indexFile()));
  put("notes.json", "not a session");
  ASSERT_TRUE(NewStore(dir_, {.indexFile = indexFile(), .indexFrom = 100, .clock = opts.clock}));
  EXPECT_TRUE(platform::Exists(indexFile()));
}

// Runs `body` on a thread of its own and fails the test program when it
// has not returned within `limit`: a read that blocks would otherwise hang
// the whole run.
void finishesWithin(std::chrono::seconds limit, const std::function<void()>& body,
                    const std::string& what) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, body] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %llds\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::abort();
  }
}

TEST_F(ScratchDir, HostileEntriesNeverHangAReadNorHideASession) {
  struct Hostile {
    const char* name;
    std::function<void(const std::string& at)> make;
  };
  const std::vector<Hostile> kinds = {
      {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"link to a FIFO",
       [&](const std::string& at) {
         const std::string fifo = platform::path::Join({keptDir_, "fifo"});
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
         ASSERT_EQ(::symlink(fifo.c_str(), at.c_str()), 0);
       }},
      // Opening a device may act by itself (a watchdog, a tape). Opens of
      // these cannot be watched without noise from other processes; the
      // look before any open that the FIFOs show keeps them unopened too.
      {"link to /dev/zero",
       [](const std::string& at) { ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0); }},
      {"link to /dev/null",
       [](const std::string& at) { ASSERT_EQ(::symlink("/dev/null", at.c_str()), 0); }},
      {"link to a directory",
       [](const std::string& at) { ASSERT_EQ(::symlink("/", at.c_str()), 0); }},
      {"2 GB sparse file in our form",
       [](const std::string& at) {
         int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         ASSERT_GE(fd, 0);
         const std::string head = fileOf("cccccccc", "huge", 1).substr(0, 40);
         ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
         ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
         ::close(fd);
       }},
      {"2 GB sparse file of zeros",
       [](const std::string& at) {
         int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
         ::close(fd);
       }},
      {"socket",
       [](const std::string& at) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(at.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
      {"unreadable file",
       [](const std::string& at) {
         ASSERT_TRUE(platform::WriteFileAtomic(at, fileOf("cccccccc", "hidden", 1)));
         ASSERT_EQ(::chmod(at.c_str(), 0), 0);
       }},
  };
  const std::string a = "aaaaaaaa", b = "bbbbbbbb", c = "cccccccc";
  for (const Hostile& kind : kinds) {
    // Permissions do not hold a privileged reader back.
    if (std::string_view(kind.name) == "unreadable file" && ::geteuid() == 0) continue;
    // In the directory under the name a look for "cccccccc" opens, and
    // where the index is kept.
    for (bool asIndex : {false, true}) {
      const std::string what =
          std::string(kind.name) + (asIndex ? " as the index" : " in the directory");
      SCOPED_TRACE(what);
      ASSERT_TRUE(platform::RemoveAll(dir_));
      ASSERT_TRUE(platform::RemoveAll(keptDir_));
      ASSERT_TRUE(platform::MkdirAll(dir_));
      ASSERT_TRUE(platform::MkdirAll(keptDir_));
      put(a + ".json", fileOf(a, "one", 10));
      put("x.json", fileOf(b, "two", 20));
      const std::string at = asIndex ? indexFile() : path(c + ".json");
      kind.make(at);
      // An open of a FIFO wakes whoever waits at its other end: whatever
      // leads to one is watched for opens (inotify follows the link).
      int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      std::unique_ptr<int, void (*)(int*)> closeWatch(&watch, [](int* fd) { ::close(*fd); });
      struct stat st {};
      const bool fifo = ::stat(at.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
      if (fifo) {
        ASSERT_GE(::inotify_add_watch(watch, at.c_str(), IN_OPEN), 0);
      }
      finishesWithin(
          std::chrono::seconds(30),
          [&] {
        // Twice: the second open reads what the first one kept.
            for (int open = 0; open < 2; ++open) {
              auto store = NewStore(dir_, indexed());
              ASSERT_TRUE(store) << store.error().What();
              Store& st = **store;
              std::vector<std::string> listed;
              for (const SessionPtr& s : st.List()) listed.push_back(s->ID);
              EXPECT_EQ(listed, (std::vector<std::string>{b, a}));
              EXPECT_EQ(st.ListInfo().size(), 2u);
              size_t walked = 0;
              EXPECT_TRUE(st.ForEachSession([&](const Session&) -> nimbo::Status {
                ++walked;
                return Ok();
              }));
              EXPECT_EQ(walked, 2u);
              EXPECT_TRUE(st.Export(a));
              EXPECT_TRUE(st.Get(b));
              auto missing = st.Get(c);
              ASSERT_FALSE(missing);
              EXPECT_EQ(missing.error().What(), "session not found: " + c);
              EXPECT_FALSE(st.Export(c));
            }
          },
          what);
      if (fifo) {
        // Removed from the watch when the index is written over it; only
        // opens count.
        alignas(inotify_event) char events[4096];
        bool opened = false;
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
          for (ssize_t i = 0; i < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + i);
            opened |= (e->mask & IN_OPEN) != 0;
            i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          }
        }
        EXPECT_FALSE(opened) << "the FIFO was opened";
      }
      // A fresh store, without any index, agrees.
      auto cold = NewStore(dir_, {});
      ASSERT_TRUE(cold);
      EXPECT_EQ((*cold)->List().size(), 2u);
    }
  }
}

// The store as a store opened with no index, and as decoding every file
// shows it, after hand edits of every kind.
TEST_F(ScratchDir, NoHandEditOrTimeChangeMakesTheIndexAnswerDifferently) {
  const std::vector<std::string> ids = {"11111111", "22222222", "33333333", "44444444", "55555555"};
  std::vector<std::string> names;
  for (const std::string& id : ids) names.push_back(id + ".json");
  for (const char* n : {"x.json", "y.json", "zz.json"}) names.push_back(n);
  const std::string away = platform::path::Join({keptDir_, "away"});
  ASSERT_TRUE(platform::MkdirAll(away));
  std::mt19937 rng(46);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto present = [&] {
    std::vector<std::string> out;
    const auto entries = platform::ReadDir(dir_);
    for (const auto& e : *entries) {
      if (e.name.ends_with(".json")) out.push_back(e.name);
    }
    return out;
  };
  auto title = [&] { return fmt::format("t{}", rng() % 1000); };
  // A session file as the store writes it, or in another form.
  auto content = [&](const std::string& id) {
    Session s = *ParseSession(fileOf(id, title(), static_cast<int64_t>(rng() % 40)));
    if (rng() % 4 != 0) return *MarshalSession(s);
    std::string compact;
    AppendJSON(compact, s, JsonForm::kCompact);
    return compact;
  };
  // Same inode, times restored, and the change time seen to move (on a
  // coarse clock an edit could otherwise fall in the tick of the last one).
  auto editInPlace = [&](const std::string& name, const std::string& data) {
    struct stat before {};
    ASSERT_EQ(::stat(path(name).c_str(), &before), 0);
    for (;;) {
      rewriteInPlace(name, data);
      setTimes(path(name), before.st_mtim);
      struct stat after {};
      ASSERT_EQ(::stat(path(name).c_str(), &after), 0);
      if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
          after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (size_t i = 0; i < 4; ++i) put(names[i], content(ids[i]));

  // What decoding every file gives: the later name wins.
  auto oracle = [&] {
    std::map<std::string, Session> byId;
    const auto entries = platform::ReadDir(dir_);
    for (const auto& e : *entries) {
      if (!e.name.ends_with(".json") || e.is_dir) continue;
      auto data = platform::ReadRegularFile(path(e.name));
      if (!data) continue;
      auto s = ParseSession(*data);
      if (s && ValidID(s->ID)) byId[s->ID] = *s;
    }
    std::vector<Session> all;
    for (auto& [id, s] : byId) all.push_back(s);
    std::sort(all.begin(), all.end(), [](const Session& x, const Session& y) {
      return x.UpdatedAt != y.UpdatedAt ? x.UpdatedAt > y.UpdatedAt : x.ID < y.ID;
    });
    View v;
    for (const Session& s : all) v.list.push_back(s.ID + ":" + s.Title);
    for (const std::string& id : ids) {
      auto it = byId.find(id);
      v.exports[id] =
          it == byId.end() ? "absent" : it->second.Title + "|" + *MarshalSession(it->second);
    }
    return v;
  };

  for (int round = 0; round < 300; ++round) {
    const std::vector<std::string> files = present();
    std::string step;
    switch (rng() % 12) {
      case 0: {  // written anew, as an editor that renames does
        const std::string n = pick(names), id = pick(ids);
        step = "write " + n + " as " + id;
        put(n, content(id));
        break;
      }
      case 1: {
        if (files.empty()) continue;
        const std::string n = pick(files);
        step = "remove " + n;
        ASSERT_TRUE(platform::Remove(path(n)));
        break;
      }
      case 2: {
        if (files.empty()) continue;
        const std::string from = pick(files), to = pick(names);
        step = "rename " + from + " to " + to;
        ASSERT_EQ(::rename(path(from).c_str(), path(to).c_str()), 0);
        break;
      }
      case 3: {  // cp -p
        if (files.empty()) continue;
        const std::string from = pick(files), to = pick(names);
        if (from == to) continue;
        step = "copy " + from + " to " + to;
        struct stat st {};
        ASSERT_EQ(::stat(path(from).c_str(), &st), 0);
        put(to, *platform::ReadFile(path(from)));
        setTimes(path(to), st.st_mtim);
        break;
      }
      case 4: {  // out to another directory, or back, both times restored
        const auto there = *platform::ReadDir(away);
        if (!there.empty() && rng() % 2 == 0) {
          const std::string n = there[rng() % there.size()].name;
          step = "back " + n;
          ASSERT_EQ(::rename(platform::path::Join({away, n}).c_str(), path(pick(names)).c_str()),
                    0);
        } else {
          if (files.empty()) continue;
          const std::string n = pick(files);
          step = "away " + n;
          ASSERT_EQ(::rename(path(n).c_str(), platform::path::Join({away, n}).c_str()), 0);
        }
        backdate();
        setTimes(away, 1700000000);
        break;
      }
      case 5: {  // another identifier, same size
        if (files.empty()) continue;
        const std::string n = pick(files);
        std::string data = *platform::ReadFile(path(n));
        const size_t at = data.find("\"id\"");
        if (at == std::string::npos || data.size() < at + 16) continue;
        const size_t q = data.find('"', at + 4);
        const std::string id = pick(ids);
        step = "edit id of " + n + " to " + id;
        data.replace(data.find('"', q) + 1, 8, id);
        editInPlace(n, data);
        break;
      }
      case 6: {  // another title, another size
        if (files.empty()) continue;
        const std::string n = pick(files);
        std::string data = *platform::ReadFile(path(n));
        const size_t at = data.find("\"title\"");
        if (at == std::string::npos) continue;
        step = "retitle " + n;
        data.insert(data.find('"', data.find(':', at)) + 1, "edited ");
        editInPlace(n, data);
        break;
      }
      case 7: {  // no longer a session, or cut short
        if (files.empty()) continue;
        const std::string n = pick(files);
        step = "spoil " + n;
        std::string data = *platform::ReadFile(path(n));
        editInPlace(n, rng() % 2 == 0 ? data.substr(0, data.size() / 2) : "[1, 2]");
        break;
      }
      case 8: {  // a second "id" later on: no session then
        if (files.empty()) continue;
        const std::string n = pick(files), id = pick(ids);
        std::string data = *platform::ReadFile(path(n));
        const size_t end = data.rfind('}');
        if (end == std::string::npos || data.size() < 2) continue;
        step = "repeat id in " + n + " as " + id;
        data.insert(end, ",\n  \"id\": \"" + id + "\"\n");
        editInPlace(n, data);
        break;
      }
      case 9:
        step = "directory time put back";
        backdate(1700000000 + round);
        break;
      default: {  // the index edited by hand
        auto kept = platform::ReadFile(indexFile());
        if (!kept) continue;
        std::string data = *kept;
        std::vector<std::string> lines = platform::Split(data, "\n");
        std::vector<size_t> records;  // the lines that name a file
        for (size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].ends_with(".json")) records.push_back(i);
        }
        const unsigned how = rng() % 7;
        if (how == 0) {
          step = "index lines dropped";
          std::string out;
          for (const std::string& line : lines) {
            if (!line.empty() && rng() % 3 != 0) out.append(line).push_back('\n');
          }
          data = out;
        } else if (how == 1) {
          step = "index cut short";
          data.resize(data.size() / 2);
        } else if (how == 2) {
          step = "index emptied";
          data.clear();
        } else {
          // One field of one line changed, the record count kept: only a
          // check of the whole content can tell.
          if (records.empty()) continue;
          std::string& line = lines[records[rng() % records.size()]];
          // verdict, inode, size, change time, modification time, message
          // count, name
          std::vector<std::string> f = platform::Split(line, " ");
          ASSERT_EQ(f.size(), 7u) << line;
          if (how == 3) {
            if (f[0] == "-") {
              f[0] = "o" + pick(ids);
            } else if (rng() % 2 == 0) {
              f[0] = "-";
            } else {
              f[0][0] = f[0][0] == 'o' ? 'w' : 'o';
            }
          } else if (how == 4) {
            if (f[0] == "-") continue;
            f[0] = f[0].substr(0, 1) + pick(ids);
          } else if (how == 5) {
            // Another line's value (a file's identity taken for another's),
            // or one off.
            const size_t k = 1 + rng() % 4;
            const std::vector<std::string> other =
                platform::Split(lines[records[rng() % records.size()]], " ");
            f[k] = other[k] != f[k] ? other[k] : std::to_string(std::stoll(f[k]) + 1);
          } else {
            f[6] = pick(names);
          }
          const std::string edited = platform::JoinStrings(f, " ");
          if (edited == line) continue;
          step = "index line \"" + line + "\" edited to \"" + edited + "\"";
          line = edited;
          data = platform::JoinStrings(lines, "\n");
        }
        ASSERT_TRUE(platform::WriteFileAtomic(indexFile(), data));
      }
    }
    SCOPED_TRACE(fmt::format("round {}: {}", round, step));
    const View want = oracle();
    for (bool getFirst : {true, false}) {
      auto warm = NewStore(dir_, indexed());
      auto cold = NewStore(dir_, {});
      ASSERT_TRUE(warm && cold);
      const View w = look(**warm, getFirst, ids), c = look(**cold, getFirst, ids);
      ASSERT_EQ(w, c);
      // Looked up first or listed first, what decoding every file shows.
      ASSERT_EQ(w, want);
    }
  }
}

// A file whose start names one identifier and whose whole content another
// (decoders keep the last of a repeated key) would be found under one name
// by the listing and under the other by a lookup; it is no session for any
// command, whatever the index holds.
TEST_F(ScratchDir, ARepeatedIdentifierMakesAFileNoSession) {
  const std::string a = "aaaaaaaa", b = "bbbbbbbb", c = "cccccccc";
  const std::string ours = fileOf(a, "twice", 10);
  const size_t afterId = ours.find('\n', 2) + 1;  // past the line of "id"
  std::string compact = R"({"id":")" + a + R"(","title":"twice","id":")" + b + R"("})";
  struct Case {
    std::string name, file, data;
  };
  const std::vector<Case> cases = {
      {"in our form, repeated at the end", a + ".json",
       ours.substr(0, ours.rfind('}')) + ",\n  \"id\": \"" + b + "\"\n}"},
      {"in our form, repeated after the first", a + ".json",
       ours.substr(0, afterId) + "  \"id\": \"" + b + "\",\n" + ours.substr(afterId)},
      {"in our form, repeated before the first", a + ".json",
       "{\n  \"id\": \"" + b + "\"," + ours.substr(1)},
      {"in our form, repeated in escapes", "x.json",
       ours.substr(0, afterId) + "  \"\\u0069d\": \"" + b + "\",\n" + ours.substr(afterId)},
      {"in our form, named for the later one", b + ".json",
       ours.substr(0, ours.rfind('}')) + ",\n  \"id\": \"" + b + "\"\n}"},
      {"compact", "x.json", compact},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(platform::RemoveAll(dir_));
    ASSERT_TRUE(platform::MkdirAll(dir_));
    put(tc.file, tc.data);
    put(c + ".json", fileOf(c, "other", 5));
    for (const StoreOptions& opts : {StoreOptions{}, warmIndex()}) {
      // Looked up first on a fresh store, then after a listing.
      for (bool listFirst : {false, true}) {
        auto store = NewStore(dir_, opts);
        ASSERT_TRUE(store);
        Store& st = **store;
        auto listed = [&] {
          std::vector<std::string> ids;
          for (const SessionPtr& s : st.List()) ids.push_back(s->ID);
          return ids;
        };
        if (listFirst) {
          EXPECT_EQ(listed(), std::vector<std::string>{c});
        }
        for (const std::string& id : {a, b}) {
          EXPECT_FALSE(st.Get(id)) << id;
          EXPECT_FALSE(st.Export(id)) << id;
          EXPECT_FALSE(st.GetSessionStats(id)) << id;
          EXPECT_FALSE(st.Delete(id)) << id;
        }
        EXPECT_EQ(listed(), std::vector<std::string>{c});
        ASSERT_EQ(st.ListInfo().size(), 1u);
        EXPECT_EQ(st.ListInfo()[0].ID, c);
        size_t walked = 0;
        EXPECT_TRUE(st.ForEachSession([&](const Session& s) -> nimbo::Status {
          EXPECT_EQ(s.ID, c);
          ++walked;
          return Ok();
        }));
        EXPECT_EQ(walked, 1u);
        EXPECT_TRUE(platform::Exists(path(tc.file)));
      }
    }
  }
}

TEST_F(ScratchDir, SavingOverAFileThatHoldsAnotherSessionKeepsThatSession) {
  // "bbbbbbbb.json" holds session a; writing session b replaces that file.
  put("bbbbbbbb.json", fileOf("aaaaaaaa", "moved", 10));
  put("other.json", fileOf("bbbbbbbb", "own", 20));
  auto store = NewStore(dir_);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->UpdateStatus("bbbbbbbb", StatusType::kBusy));
  auto a = (*store)->Get("aaaaaaaa");
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ((*a)->Title, "moved");
}

TEST_F(ScratchDir, OpeningRemovesOnlyStaleTemporaryFiles) {
  const std::string stale = ".aaaaaaaa.json.tmp-0123456789ab";
  const std::string fresh = ".bbbbbbbb.json.tmp-ba9876543210";
  const std::string foreign = ".notes.tmp-0123456789ab";
  for (const std::string& n : {stale, fresh, foreign}) put(n, "{}");
  const int64_t old = Time::Now().Unix() - 3600;
  for (const std::string& n : {stale, foreign}) {
    struct utimbuf times {
      .actime = old, .modtime = old
    };
    ASSERT_EQ(::utime(path(n).c_str(), &times), 0);
  }
  ASSERT_TRUE(NewStore(dir_));
  EXPECT_FALSE(platform::Exists(path(stale)));
  EXPECT_TRUE(platform::Exists(path(fresh)));
  EXPECT_TRUE(platform::Exists(path(foreign)));
}

// Every message kind the file form has, with text that needs escapes.
std::vector<Message> everyKind() {
  std::vector<Message> out;
  out.push_back({.Role = session::Role::kUser, .Content = "fix <a> & \"b\"\n\ttab \u2028 é"});
  Part use{.Type = session::PartType::kToolUse,
           .ToolID = "call_1",
           .ToolName = "bash",
           .Status = session::CallStatus::kPending};
  use.ToolInput = platform::Json{{"command", "ls"}, {"timeout", 5.0}, {"nested", {{"z", 1.5}}}};
  out.push_back({.Role = session::Role::kAssistant,
                 .Content = "running",
                 .Parts = {Part{.Type = session::PartType::kText, .Content = "running"},
                           Part{.Type = session::PartType::kReasoning, .Content = "think"}, use},
                 .TokensIn = 12,
                 .TokensOut = 3,
                 .Cost = 1e-7,
                 .AgentName = "coder",
                 .FinishReason = session::StopReason::kToolUse});
  out.push_back({.Role = session::Role::kUser,
                 .Parts = {Part{.Type = session::PartType::kToolResult,
                                .Content = "boom",
                                .ToolID = "call_1",
                                .ToolName = "bash",
                                .IsError = true,
                                .Title = "ls"}}});
  Part patch{.Type = session::PartType::kPatch, .Snapshot = "after", .PatchHash = "before"};
  patch.PatchFiles = {"/w/a.go", "/w/b.go"};
  patch.StepTokens = StepTokens{.Input = 1, .Output = 2};
  patch.StepCost = 0.25;
  patch.Metadata = platform::Json{{"k", "v"}};
  out.push_back({.Role = session::Role::kSystem, .Parts = {patch}});
  out.push_back({.Role = session::Role::kAssistant,
                 .IsSummary = true,
                 .ParentMsgID = "p",
                 .Variant = "v",
                 .ModelID = "m",
                 .ProviderID = "x",
                 .Error = MessageError{.Type = "t", .Message = "m", .Code = "c"}});
  return out;
}

TEST_F(ScratchDir, SavesWithReusedEncodingsMatchAFreshEncoding) {
  auto store = NewStore(dir_);
  ASSERT_TRUE(store);
  Store& st = **store;
  auto created = st.Create("coder", "model", "anthropic");
  ASSERT_TRUE(created);
  const std::string id = (*created)->ID;
  auto same = [&](const std::string& step) {
    SCOPED_TRACE(step);
    auto s = st.Get(id);
    ASSERT_TRUE(s);
    auto fresh = MarshalSession(**s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*platform::ReadFile(path(id + ".json")), *fresh);
    auto reread = NewStore(dir_);
    ASSERT_TRUE(reread);
    EXPECT_EQ(*(*reread)->Export(id), *fresh);
  };
  for (Message& m : everyKind()) {
    ASSERT_TRUE(st.AddMessage(id, std::move(m)));
    same("add " + std::string((*st.Get(id))->Messages.back().Role.Text()));
  }
  const std::string second = (*st.Get(id))->Messages[1].ID;
  ASSERT_TRUE(st.UpdateMessage(id, second, [](Message& m) { m.Content = "changed"; }));
  same("update");
  ASSERT_TRUE(st.Compact(id));
  same("compact");
  ASSERT_TRUE(st.SetRevert(id, RevertInfo{.MessageID = second}));
  ASSERT_TRUE(st.CleanupRevert(id));
  same("cleanup");
  ASSERT_EQ((*st.Get(id))->Messages.size(), 1u);
  ASSERT_TRUE(st.AddMessage(id, Message{.Role = session::Role::kUser, .Content = "after the cut"}));
  same("add after cut");

  // A message that cannot be written is refused as before, the file keeps
  // its last good bytes, and once repaired it is written like any other.
  const std::string good = *platform::ReadFile(path(id + ".json"));
  Part bad{.Type = session::PartType::kToolUse};
  bad.ToolInput = platform::Json{{"x", std::nan("")}};
  auto nan = st.AddMessage(id, Message{.Role = session::Role::kAssistant, .Parts = {bad}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().What(), "failed to marshal session: json: unsupported value: NaN");
  EXPECT_EQ(*platform::ReadFile(path(id + ".json")), good);
  ASSERT_TRUE(st.UpdateMessage(id, (*st.Get(id))->Messages.back().ID, [](Message& m) {
    m.Parts[0].ToolInput = {{"x", 1.0}};
  }));
  same("repaired");
}

}  // namespace
}  // namespace nimbo::session
