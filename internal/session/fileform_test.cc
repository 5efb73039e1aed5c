// The facts of fileform.h held to what the writer writes: a reader that
// counts on one of them while the writer writes otherwise would refuse
// every file (the light paths lost) or take a wrong one.
#include "internal/session/fileform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/session/codec.h"

namespace nimbo::session {
namespace {

using platform::Time;

TEST(FileForm, TheWriterWritesTheFormItsReadersCountOn) {
  Session base{.ID = "1a2b3c4d",
               .Title = "t \"quoted\"\n",
               .Agent = "coder",
               .CreatedAt = Time::FromUnix(1765000000, 0, 0),
               .UpdatedAt = Time::FromUnix(1765000100, 5, 3600)};
  base.Summary.emplace();
  Message deep{.ID = "00000002", .Role = Role::kAssistant, .Content = "line\nbreak"};
  Part use{.Type = PartType::kToolUse, .ToolID = "t1", .ToolName = "read"};
  use.ToolInput = platform::Json{{"nested", {{"list", {1.5, {{"k", "v"}}}}}}};
  deep.Parts = {Part{.Type = PartType::kText, .Content = "x"}, use};
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool nullMessages = false;
  };
  const std::vector<Case> cases = {
      {"no messages", {}},
      {"a null list", {}, true},
      {"one message", {Message{.ID = "00000001", .Role = Role::kUser, .Content = "hi"}}},
      {"messages with parts nested deeper",
       {Message{.ID = "00000001", .Role = Role::kUser, .Content = "hi"}, deep, deep}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = base;
    s.Messages = c.messages;
    s.NullMessages = c.nullMessages;
    const std::string file = *MarshalSession(s);

    ASSERT_TRUE(file.starts_with(form::kIdPrefix));
    EXPECT_EQ(form::IdOfHead(std::string_view(file).substr(0, form::kIdHeadSize)), s.ID);
    EXPECT_TRUE(file.ends_with(form::kSessionClose)) << "no final newline";
    EXPECT_EQ(form::TrimTrailingSpace(file), file);

    const size_t key = file.find(form::kListKey);
    if (c.nullMessages) {
      // No list to walk: such a file is read whole.
      EXPECT_EQ(key, std::string::npos);
      continue;
    }
    ASSERT_NE(key, std::string::npos);
    EXPECT_EQ(file[key - 1], ',');
    EXPECT_EQ(file.find(form::kListKey, key + 1), std::string::npos);
    size_t at = key + form::kListKey.size();
    if (c.messages.empty()) continue;
    // Each message as EncodeFileMessage writes it alone, on lines of its
    // own, the first close after its opening its end.
    for (size_t i = 0; i < s.Messages.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(file.compare(at, form::kMessageOpenLine.size(), form::kMessageOpenLine), 0);
      ASSERT_TRUE(std::string_view(form::kMessageOpenLine).starts_with(form::kMessageOpen));
      std::string alone;
      ASSERT_TRUE(EncodeFileMessage(s.Messages[i], alone));
      const size_t from = at + form::kMessageOpen.size() - 1;
      EXPECT_EQ(file.compare(from, alone.size(), alone), 0);
      const size_t close = file.find(form::kMessageClose, at + form::kMessageOpen.size());
      ASSERT_NE(close, std::string::npos);
      EXPECT_EQ(close + form::kMessageClose.size(), from + alone.size());
      Message back;
      EXPECT_TRUE(DecodeFileMessage(alone, back));
      EXPECT_EQ(back, s.Messages[i]);
      at = from + alone.size();
      if (i + 1 < s.Messages.size()) {
        ASSERT_EQ(file[at], ',');
        ++at;
      }
    }
    EXPECT_EQ(file.compare(at, form::kListClose.size(), form::kListClose), 0);
  }
}

TEST(FileForm, OnlyJsonWhiteSpaceAfterTheSessionIsLeftOut) {
  struct Case {
    std::string bytes;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {"{}\n", "{}"},
      {"{}\n \t\r\n\n", "{}"},
      {"{} x\n", "{} x"},
      {"{}\f", "{}\f"},  // not white space to JSON
      {"{}\xc2\xa0", "{}\xc2\xa0"},
      {" \n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form::TrimTrailingSpace(c.bytes), c.kept) << c.bytes;
    // As the decoders read it: the same session, or none, either way.
    EXPECT_EQ(ParseSession(c.bytes).has_value(), ParseSession(c.kept).has_value()) << c.bytes;
  }
  EXPECT_FALSE(form::IdOfHead("{\n  \"id\": \"1a2b3c4d"));
  EXPECT_FALSE(form::IdOfHead("{\n  \"id\": \"1a2b3c4d\","));
  EXPECT_FALSE(form::IdOfHead("{\n \"id\": \"1a2b3c4d\"\""));
  EXPECT_EQ(form::IdOfHead("{\n  \"id\": \"1a2b3c4d\""), "1a2b3c4d");
}

}  // namespace
}  // namespace nimbo::session
