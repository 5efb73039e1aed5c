/*
 * Drives PruneToolOutputs over small histories whose tool outputs have exact token estimates, and
 * reads each result back as a grid of replaced flags per message and part. Cases list messages
 * oldest first while the pruner walks them newest first, so each expected grid is worked out from
 * the end.
 */
#include "internal/session/compaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbo::session {
namespace {

// A tool output of `tokens` estimated tokens.
Part output(int64_t tokens, std::string tool = "read") {
  // Content is tokens * 4 bytes, so estimateTokens returns exactly `tokens`; output(50000) is
  // 200000 bytes.
  return Part{.Type = session::PartType::kToolResult,
              .Content = std::string(static_cast<size_t>(tokens * 4), 'x'),
              .ToolID = "call",
              .ToolName = std::move(tool)};
}

Message user(std::vector<Part> parts = {}) {
  return Message{.Role = session::Role::kUser, .Content = "p", .Parts = std::move(parts)};
}

Message assistant() { return Message{.Role = session::Role::kAssistant, .Content = "a"}; }

// Per message, per part: true when the part was replaced.
std::vector<std::vector<bool>> compacted(const std::vector<Message>& msgs) {
  std::vector<std::vector<bool>> out;
  for (const Message& m : msgs) {
    std::vector<bool> row;
    for (const Part& p : m.Parts) {
      // Both the flag and the marker are needed, so a part set up as already compacted also reads
      // as true.
      bool replaced = p.IsCompacted && p.Content == "[compacted]";
      row.push_back(replaced);
    }
    out.push_back(row);
  }
  return out;
}

TEST(PruneToolOutputsTest, EstimateIsBytesOverFour) {
  EXPECT_EQ(estimateTokens(""), 0);
  EXPECT_EQ(estimateTokens("abc"), 0);
  // Integer division floors: 7 bytes give 1, and 3 give 0.
  EXPECT_EQ(estimateTokens("abcdefg"), 1);
  EXPECT_EQ(estimateTokens(std::string(400, 'a')), 100);
}

TEST(PruneToolOutputsTest, Table) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::vector<bool>> want;
  };
  // Already compacted: the pruner stops at it within its message and leaves it as it is, so it
  // shows as true in the grid.
  Part done = output(60000);
  done.IsCompacted = true;
  done.Content = "[compacted]";
  Message summary = assistant();
  summary.IsSummary = true;
  // An error output large enough to cross the window on its own, yet never counted.
  Part failed = output(60000);
  failed.IsError = true;

  // Traced from the end of "running total of exactly 40000": user() is the first turn; the second
  // user's two outputs total 40000, not above the window, so neither is a target; the oldest
  // output raises the total to 70000 and is replaced, since its 30000 clears the minimum.
  std::vector<Case> cases = {
      {"fewer than two user messages", {user({output(90000)}), assistant()}, {{false}, {}}},
      {"20000 then 40000, newest first: the older is replaced",
       {user({output(40000)}), user({output(20000)}), user()},
       {{true}, {false}, {}}},
      {"40000 then 8192: window crossed but gain too small",
       {user({output(8192)}), user({output(40000)}), user()},
       {{false}, {false}, {}}},
      {"running total of exactly 40000 is no target",
       {user({output(30000)}), user({output(20000), output(20000)}), user()},
       {{true}, {false, false}, {}}},
      {"gain of exactly 20000 replaces nothing",
       {user({output(20000)}), user({output(40000)}), user()},
       {{false}, {false}, {}}},
      {"gain just above 20000 replaces",
       {user({output(20001)}), user({output(40000)}), user()},
       {{true}, {false}, {}}},
      {"newest user message and what follows are untouched",
       {user({output(50000)}), user({output(40000)}), assistant(), user({output(90000)})},
       {{true}, {false}, {}, {false}}},
      {"errors and skill outputs are neither counted nor replaced",
       {user({output(50000, "skill"), failed, output(30000)}), user({output(40000)}), user()},
       {{false, false, true}, {false}, {}}},
      {"a compacted part ends the look at its message only",
       {user({output(30000)}), user({output(30000), done, output(50000)}), user()},
       {{true}, {false, true, true}, {}}},
      {"a summary at or before the second-newest user message ends the walk",
       {user({output(90000)}), summary, user({output(40000)}), user()},
       {{false}, {}, {false}, {}}},
      {"a summary after the second-newest user message is skipped",
       {user({output(50000)}), user({output(40000)}), summary, user()},
       {{true}, {false}, {}, {}}},
  };
  // The summary case "at": the second-newest user message is itself one.
  Message userSummary = user({output(50000)});
  // The summary check comes before the part scan, so this message's own 50000 output is never
  // counted.
  userSummary.IsSummary = true;
  cases.push_back({"the second-newest user message being a summary ends the walk",
                   {user({output(90000)}), userSummary, user()},
                   {{false}, {false}, {}}});

  for (const Case& c : cases) {
    std::vector<Message> got = PruneToolOutputs(c.in, true);
    EXPECT_EQ(compacted(got), c.want) << c.name;
  }
}

TEST(PruneToolOutputsTest, OffReturnsListUnchanged) {
  std::vector<Message> in = {user({output(50000)}), user({output(50000)}), user()};
  std::vector<Message> got = PruneToolOutputs(in, false);
  EXPECT_EQ(compacted(got), compacted(in));
  EXPECT_EQ(got[0].Parts[0].Content.size(), 200000u);
}

TEST(PruneToolOutputsTest, ReplacedPartKeepsItsOtherFields) {
  Part p = output(50000);
  p.Title = "big";
  // Only Content and IsCompacted change; the title, tool fields and the message's own text stay as
  // they were.
  std::vector<Message> got = PruneToolOutputs({user({p}), user({output(40000)}), user()}, true);
  const Part& r = got[0].Parts[0];
  EXPECT_EQ(r.Content, "[compacted]");
  EXPECT_TRUE(r.IsCompacted);
  EXPECT_EQ(r.Title, "big");
  EXPECT_EQ(r.ToolID, "call");
  EXPECT_EQ(r.ToolName, "read");
  EXPECT_EQ(got[0].Content, "p");
}

}  // namespace
}  // namespace nimbo::session
