// Large sessions exported, imported and listed a piece at a time: the same
// bytes, rows and errors as reading them whole, without reading them whole.
#include "internal/session/filestream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/testing/fake_clock.h"
#include "internal/platform/testing/test_server.h"
#include "internal/platform/time.h"
#include "internal/session/fileform.h"
#include "internal/session/index.h"
#include "internal/session/session.h"

namespace nimbo::session {
namespace {

using platform::Time;

// A session of about `bytes` in the file: prompts, replies with tool calls,
// tool outputs with text that needs escapes.
Session bigSession(const std::string& id, size_t bytes) {
  Session s{.ID = id,
            .Title = "Loader <fix> & tests",
            .Agent = "coder",
            .Model = "m",
            .Provider = "anthropic",
            .CreatedAt = Time::FromUnix(1765000000, 5, 3600),
            .UpdatedAt = Time::FromUnix(1765000100, 987654321, 3600)};
  s.Summary.emplace();
  s.Summary->TokensIn = 42;
  s.Status = StatusType::kBusy;
  s.Revert = RevertInfo{.MessageID = "00000001", .Snapshot = "abc"};
  std::string out(2000, 'x');
  for (size_t i = 0; i < out.size(); i += 50) out.replace(i, 6, "\t<a>\"\n");
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Message m{.ID = fmt::format("{:08x}", 0x20000000 + i),
              .Role = i % 2 ? session::Role::kAssistant : session::Role::kUser,
              .Content = fmt::format("message {}", i),
              .CreatedAt = Time::FromUnix(1765000000 + i, 0, 3600)};
    if (i % 2) {
      Part use{
          .Type = session::PartType::kToolUse, .ToolID = fmt::format("t{}", i), .ToolName = "view"};
      use.ToolInput = platform::Json{{"path", "/a"}, {"limit", 20.0}, {"nested", {{"k", {1.5}}}}};
      m.Parts = {Part{.Type = session::PartType::kText, .Content = "reading"}, use};
      m.TokensIn = 10;
      m.Cost = 1e-7;
    } else {
      m.Parts = {Part{.Type = session::PartType::kToolResult,
                      .Content = out,
                      .ToolID = fmt::format("t{}", i - 1)}};
    }
    size += out.size() + 600;
    s.Messages.push_back(std::move(m));
  }
  return s;
}

class BigSessions : public ::testing::Test {
 protected:
  std::string in(const std::string& name) const { return platform::path::Join({dir_, name}); }
  std::string put(const std::string& name, const std::string& data) const {
    std::string p = platform::path::Join({out_, name});
    EXPECT_TRUE(platform::WriteFileAtomic(p, data));
    return p;
  }
  std::unique_ptr<Store> open() const {
    auto s = NewStore(dir_, {});
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }

  const nimbo::testing::TempDir dirTemp_, outTemp_;
  const std::string dir_ = dirTemp_.path(), out_ = outTemp_.path();
  // An hour ahead, so that files just written count as settled.
  const nimbo::testing::FakeClock ahead_{Time::Now().Add(std::chrono::hours(1))};
};

// The bytes of `good` with the first `from` replaced once past `after`.
std::string spoil(std::string good, size_t after, std::string_view from, std::string_view to) {
  const size_t at = good.find(from, after);
  EXPECT_NE(at, std::string::npos);
  good.replace(at, from.size(), to);
  return good;
}

TEST_F(BigSessions, ExportStreamsTheFileAsItIsAndRefusesWhatDoesNotRead) {
  const Session s = bigSession("1234abcd", 3 << 20);
  const std::string good = *MarshalSession(s);
  ASSERT_GE(good.size(), static_cast<size_t>(kWalkFrom));
  ASSERT_TRUE(platform::WriteFileAtomic(in("1234abcd.json"), good));

  auto store = open();
  std::string got;
  size_t pieces = 0;
  ASSERT_TRUE(store->ExportTo("1234abcd", [&](std::string_view p) -> nimbo::Status {
    got.append(p);
    ++pieces;
    return Ok();
  }));
  EXPECT_EQ(got, good);
  EXPECT_GT(pieces, 8u) << "written as read, not made whole first";
  EXPECT_EQ(*store->Export("1234abcd"), good);

  // What the walk cannot vouch for goes the whole way, with its answers:
  // a file that does not read is no session, one in another form is
  // exported in ours.
  struct Case {
    const char* name;
    std::string data;
  };
  const size_t middle = good.size() / 2;
  Session gone = s;  // "busy" for a process that no longer runs
  gone.Holder = StatusHolder{.PID = 999999999, .Start = 1};
  const std::vector<Case> cases = {
      {"a message of the wrong kind",
       spoil(good, middle, "\"tokens_in\": 10", "\"tokens_in\": \"x\"")},
      {"a message cut short", good.substr(0, middle)},
      {"busy, its holder gone", *MarshalSession(gone)},
      {"a time that does not parse",
       spoil(good, middle, "\"created_at\": \"2025", "\"created_at\": \"x025")},
      {"a key in other letters", spoil(good, middle, "\"tool_name\"", "\"Tool_Name\"")},
      {"a number written otherwise",
       spoil(good, middle, "\"tokens_in\": 10", "\"tokens_in\": 10.0")},
      {"a tail in another form", spoil(good, 0, "\"status\": \"busy\"", "\"status\" : \"busy\"")},
      {"an identifier given twice",
       spoil(good, good.size() - 200, "\n  \"status\"", "\n  \"id\": \"1234abcd\",\n  \"status\"")},
      // Copied from the file as the session it holds, without it.
      {"white space after it", good + "\n \t\r\n"},
  };
  size_t refused = 0, rewritten = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::WriteFileAtomic(in("1234abcd.json"), c.data));
    auto fresh = open();
    std::string streamed;
    auto st = fresh->ExportTo("1234abcd", [&](std::string_view p) -> nimbo::Status {
      streamed.append(p);
      return Ok();
    });
    auto whole = open()->Export("1234abcd");
    ASSERT_EQ(st.has_value(), whole.has_value());
    if (whole) {
      ++rewritten;
      EXPECT_EQ(streamed, *whole);
      auto parsed = ReadSessionFile(c.data);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(streamed, *MarshalSession(*parsed));
    } else {
      ++refused;
      EXPECT_EQ(st.error().What(), whole.error().What());
      EXPECT_EQ(streamed, "");
    }
  }
  EXPECT_GE(refused, 4u);
  EXPECT_GE(rewritten, 4u);
}

// What `nimbo export` writes (the file and a final newline, or any white
// space an editor leaves) is imported a piece at a time as the file it is:
// the stored file is exactly what importing it whole would store, and its
// export the same bytes again.
TEST_F(BigSessions, AnExportImportsAPieceAtATime) {
  const Session s = bigSession("1234abcd", 3 << 20);
  const std::string good = *MarshalSession(s);
  ASSERT_TRUE(platform::WriteFileAtomic(in("1234abcd.json"), good));
  std::string exported;
  ASSERT_TRUE(open()->ExportTo("1234abcd", [&](std::string_view p) -> nimbo::Status {
    exported.append(p);
    return Ok();
  }));
  ASSERT_EQ(exported, good);
  const std::vector<std::string> ends = {
      std::string(form::kExportEnd), "", " ", "\n\n", "\r\n", " \t\r\n\t \n"};
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(fmt::format("end {}", i));
    const std::string file = put(fmt::format("export{}.json", i), exported + ends[i]);
    auto f = platform::RegularFile::Open(file, kMaxSessionFile);
    ASSERT_TRUE(f);
    auto walked = WalkSessionFile(*f, {});
    ASSERT_TRUE(walked);
    EXPECT_TRUE(walked->checked);
    EXPECT_EQ(walked->length, static_cast<int64_t>(good.size()));
    EXPECT_EQ(walked->messages, s.Messages.size());

    auto store = open();
    auto made = store->ImportFile(file);
    ASSERT_TRUE(made) << made.error().What();
    EXPECT_EQ(made->MessageCount, s.Messages.size());
    Session want = s;
    want.ID = made->ID;
    want.UpdatedAt = made->UpdatedAt;
    const std::string stored = *MarshalSession(want);
    EXPECT_EQ(*platform::ReadFile(in(made->ID + ".json")), stored);
    std::string again;
    ASSERT_TRUE(store->ExportTo(made->ID, [&](std::string_view p) -> nimbo::Status {
      again.append(p);
      return Ok();
    }));
    EXPECT_EQ(again, stored);
    EXPECT_EQ(*store->Export(made->ID), stored);
    // Copied, not decoded: the store reads the session from its file when
    // first asked, so a file changed behind its back since is what it gives
    // (a session decoded on import would be held in memory instead).
    Session changed = want;
    changed.Title = "changed behind the store's back";
    changed.Messages.resize(1);
    ASSERT_TRUE(platform::WriteFileAtomic(in(made->ID + ".json"), *MarshalSession(changed)));
    auto got = store->Get(made->ID);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->Title, changed.Title);
    ASSERT_TRUE(store->Delete(made->ID));
  }
}

TEST_F(BigSessions, ListReadsTheHeadAndCountsTheMessages) {
  const Session s = bigSession("1234abcd", 3 << 20);
  const std::string good = *MarshalSession(s);
  ASSERT_TRUE(platform::WriteFileAtomic(in("1234abcd.json"), good));
  // The body spoilt past the head: still listed, as the head says.
  ASSERT_TRUE(platform::WriteFileAtomic(
      in("2234abcd.json"), spoil(spoil(good, 0, "1234abcd", "2234abcd"), good.size() / 2,
                                 "\"tokens_in\": 10", "\"tokens_in\": [[[")));
  // Small files are decoded as before.
  Session small = s;
  small.ID = "3234abcd";
  small.Messages.resize(3);
  ASSERT_TRUE(platform::WriteFileAtomic(in("3234abcd.json"), *MarshalSession(small)));

  auto rows = open()->ListInfo();
  ASSERT_EQ(rows.size(), 3u);
  for (const SessionInfo& r : rows) {
    SCOPED_TRACE(r.ID);
    EXPECT_EQ(r.Title, s.Title);
    EXPECT_EQ(r.Agent, "coder");
    EXPECT_EQ(r.UpdatedAt, s.UpdatedAt);
    EXPECT_EQ(r.MessageCount, r.ID == "3234abcd" ? 3 : s.Messages.size());
  }
  // The rows alone: the spoilt session itself is still not one.
  EXPECT_FALSE(open()->Get("2234abcd"));

  // With an index, the counts of large files are kept in it, and the next
  // listing takes them from there.
  const std::string index = platform::path::Join({out_, "index"});
  const StoreOptions indexed{.indexFile = index, .indexFrom = 0, .clock = &ahead_};
  auto rowsOf = [&] {
    auto st = NewStore(dir_, indexed);
    EXPECT_TRUE(st);
    std::map<std::string, size_t> counts;
    for (const SessionInfo& r : (*st)->ListInfo()) counts[r.ID] = r.MessageCount;
    return counts;
  };
  const std::map<std::string, size_t> want = {
      {"1234abcd", s.Messages.size()}, {"2234abcd", s.Messages.size()}, {"3234abcd", 3}};
  EXPECT_EQ(rowsOf(), want);
  const std::string kept = *platform::ReadFile(index);
  EXPECT_NE(kept.find(fmt::format(" {} 1234abcd.json\n", s.Messages.size())), std::string::npos)
      << kept;
  EXPECT_EQ(rowsOf(), want);
  EXPECT_EQ(*platform::ReadFile(index), kept);
}

// A row from the head alone agrees with the whole file: a member missing
// from the head may be given after the list, where decoding the whole file
// reads it, so only a head as we write it gives one.
TEST_F(BigSessions, HeadGivesOnlyARowTheWholeFileAgreesWith) {
  Session s{.ID = "1234abcd",
            .Title = "t",
            .Agent = "coder",
            .UpdatedAt = Time::FromUnix(1765000100, 0, 3600)};
  s.Messages = {Message{.ID = "00000001", .Role = session::Role::kUser, .Content = "hi"}};
  const std::string good = *MarshalSession(s);
  // The member on the line that starts with `key`, moved after the list.
  auto moved = [&](std::string_view key) {
    const size_t at = good.find(fmt::format("\n  \"{}\": ", key));
    EXPECT_NE(at, std::string::npos) << key;
    const size_t end = good.find('\n', at + 1);
    std::string member = good.substr(at, end - at);
    std::string out = good;
    out.erase(at, member.size());
    return spoil(out, 0, "\n  \"status\"", member + "\n  \"status\"");
  };
  struct Case {
    const char* name;
    std::string data;
    bool listed;  // a row is owed
  };
  const std::vector<Case> cases = {
      {"as we write it", good, true},
      {"the title after the list", moved("title"), false},
      {"the agent after the list", moved("agent"), false},
      {"the time after the list", moved("updated_at"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = ParseSession(c.data);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Title, s.Title);
    EXPECT_EQ(whole->Agent, s.Agent);
    EXPECT_EQ(whole->UpdatedAt, s.UpdatedAt);
    auto f = platform::RegularFile::Open(put("head.json", c.data), kMaxSessionFile);
    ASSERT_TRUE(f);
    auto row = ReadSessionHead(*f);
    ASSERT_TRUE(row || !c.listed);
    if (!row) continue;
    EXPECT_EQ(row->ID, whole->ID);
    EXPECT_EQ(row->Title, whole->Title);
    EXPECT_EQ(row->Agent, whole->Agent);
    EXPECT_EQ(row->UpdatedAt, whole->UpdatedAt);
    EXPECT_EQ(row->MessageCount, 1u);
  }
}

TEST_F(BigSessions, ImportCopiesAFileInOurFormAndRefusesOthersAsBefore) {
  Session s = bigSession("1234abcd", 3 << 20);
  const std::string good = *MarshalSession(s);
  const std::string file = put("export.json", good);
  {
    auto store = open();
    auto made = store->ImportFile(file);
    ASSERT_TRUE(made) << made.error().What();
    EXPECT_NE(made->ID, "1234abcd");
    EXPECT_EQ(made->Title, s.Title);
    EXPECT_EQ(made->MessageCount, s.Messages.size());
    // As Import would have stored it: the new identifier and time, the rest
    // (a "busy" status, the summary, the marker) as given.
    Session want = s;
    want.ID = made->ID;
    want.UpdatedAt = made->UpdatedAt;
    EXPECT_EQ(*platform::ReadFile(in(made->ID + ".json")), *MarshalSession(want));
    auto back = store->Get(made->ID);
    ASSERT_TRUE(back);
    EXPECT_EQ(**back, want);
    EXPECT_EQ(store->ListInfo().size(), 1u);
    // Taken by the next open as any other file.
    auto again = open()->Get(made->ID);
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, want);
  }

  // Files the walk does not vouch for: imported, or refused, as Import does
  // with their bytes, with the same message.
  const size_t middle = good.size() / 2;
  const std::vector<std::string> others = {
      spoil(good, middle, "\"tokens_in\": 10", "\"tokens_in\": \"x\""),
      good.substr(0, middle),
      spoil(good, middle, "\"tool_name\"", "\"TOOL_NAME\""),
      spoil(good, middle, "\"tool_id\"", "\"tool_id\": 1, \"x\""),
      good + "x",
  };
  for (size_t i = 0; i < others.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = put(fmt::format("other{}.json", i), others[i]);
    auto streamed = open()->ImportFile(path);
    auto whole = open()->Import(others[i]);
    ASSERT_EQ(streamed.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(streamed.error().What(), whole.error().What());
      continue;
    }
    auto read = open()->Get(streamed->ID);
    ASSERT_TRUE(read);
    Session want = **whole;
    want.ID = streamed->ID;
    want.UpdatedAt = (*read)->UpdatedAt;
    EXPECT_EQ(**read, want);
  }
  // An import given up half-way leaves no temporary file behind.
  auto names = platform::ReadDir(dir_);
  ASSERT_TRUE(names);
  for (const platform::FileInfo& e : *names) {
    EXPECT_TRUE(e.name.ends_with(".json") && e.name.size() == 13) << e.name;
  }
  EXPECT_EQ(open()->ImportFile(put("absent", "")).has_value(), open()->Import("").has_value());
  auto missing = open()->ImportFile(platform::path::Join({out_, "nothing.json"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            platform::ReadFile(platform::path::Join({out_, "nothing.json"})).error().What());
}

}  // namespace
}  // namespace nimbo::session
