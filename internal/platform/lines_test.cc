/*
 * Tests the splitter against the scanner rules. Each case is fed at several chunk sizes and also
 * through SplitLines, and all must give the same lines. Further tests cover a "\r\n" split across
 * chunks, lines handed out as views into the chunk, the length limit (including early refusal and
 * a failure that persists), a handler's error stopping the splitter, and SSEData's reading of
 * "data:" lines.
 */
#include "internal/platform/lines.h"

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

using Lines = std::vector<std::string>;

// Feeds `text` in pieces of `step` bytes and collects the lines.
Result<Lines> FeedInSteps(std::string_view text, size_t step, size_t max = kMaxLineBytes) {
  Lines out;
  LineSplitter s(
      [&](std::string_view line) -> Status {
        out.emplace_back(line);
        return Ok();
      },
      max);
  for (size_t i = 0; i < text.size(); i += step) {
    if (auto st = s.Feed(text.substr(i, step)); !st) return Fail(st.error());
  }
  if (auto st = s.Finish(); !st) return Fail(st.error());
  return out;
}

TEST(LinesTest, ScannerRulesAtEveryChunking) {
  struct Case {
    std::string text;
    Lines want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // last line without newline is kept
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // only one "\r" is dropped
      {"a\rb\n", {"a\rb"}},
      {"last\r", {"last"}},
      {"\n\nx\n\n", {"", "", "x", ""}},
      {"event: ping\ndata: {\"a\":1}\n\n", {"event: ping", "data: {\"a\":1}", ""}},
  };
  for (const auto& c : cases) {
    // Step 1 puts every "\r" and "\n" in its own Feed; step 1000 sends each text as a single
    // chunk.
    for (size_t step : {1, 2, 3, 5, 1000}) {
      auto got = FeedInSteps(c.text, step);
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want) << "step " << step << " text " << c.text;
    }
    auto whole = SplitLines(c.text);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, c.want);
  }
}

TEST(LinesTest, CRLFSplitBetweenChunks) {
  Lines out;
  LineSplitter s([&](std::string_view line) -> Status {
    out.emplace_back(line);
    return Ok();
  });
  // "first\r" stays in pending_; the "\n" of the next chunk completes it, and Emit drops the "\r".
  ASSERT_TRUE(s.Feed("first\r"));
  ASSERT_TRUE(s.Feed("\nsec"));
  ASSERT_TRUE(s.Feed("ond\r"));
  ASSERT_TRUE(s.Feed("\n"));
  ASSERT_TRUE(s.Finish());
  EXPECT_EQ(out, (Lines{"first", "second"}));
}

TEST(LinesTest, WholeLinesAreViewsIntoTheChunk) {
  std::string chunk = "one\ntwo\nta";
  std::vector<const char*> starts;
  LineSplitter s([&](std::string_view line) -> Status {
    starts.push_back(line.data());
    return Ok();
  });
  ASSERT_TRUE(s.Feed(chunk));
  // Finish is not called, so the tail "ta" stays pending and only two lines are seen.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], chunk.data());
  // Offset 4 is just past "one\n".
  EXPECT_EQ(starts[1], chunk.data() + 4);
}

TEST(LinesTest, TooLongLine) {
  const size_t max = 16;
  std::string ok_line(max, 'x');
  // With step 7 the third chunk completes a 17-byte line of 16 'x' and "\r", which is within max_
  // + 1; once the "\r" is dropped it fits exactly.
  auto fits = FeedInSteps(ok_line + "\r\n" + ok_line, 7, max);
  ASSERT_TRUE(fits) << fits.error().What();
  EXPECT_EQ(*fits, (Lines{ok_line, ok_line}));

  std::string long_line(max + 1, 'y');
  // These cover a terminated long line, an unterminated one refused by Feed or Finish, and one
  // between valid lines.
  for (const std::string& text : {long_line + "\n", long_line, "a\n" + long_line + "\nb\n"}) {
    for (size_t step : {1, 4, 100}) {
      auto got = FeedInSteps(text, step, max);
      ASSERT_FALSE(got) << text << " step " << step;
      EXPECT_EQ(got.error().What(), "bufio.Scanner: token too long");
    }
  }

  // A runaway line is refused before it has all arrived, without growing
  // the buffer past the limit.
  LineSplitter s([](std::string_view) -> Status { return Ok(); }, max);
  ASSERT_TRUE(s.Feed(std::string(max, 'z')));
  // The pending 16 bytes grow to 32 with no newline, which is over max_ + 1 = 17, so Stop fails at
  // once.
  EXPECT_FALSE(s.Feed(std::string(max, 'z')));
  EXPECT_FALSE(s.Feed("\n"));  // the failure sticks
}

TEST(LinesTest, HandlerErrorStops) {
  int calls = 0;
  LineSplitter s([&](std::string_view line) -> Status {
    ++calls;
    if (line == "stop") return Fail("stopped here");
    return Ok();
  });
  auto st = s.Feed("a\nstop\nb\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "stopped here");
  // "b" never reaches the handler: the calls were "a" and "stop".
  EXPECT_EQ(calls, 2);
  // Finish returns the stored error without calling the handler again.
  EXPECT_FALSE(s.Finish());
  EXPECT_EQ(calls, 2);
}

TEST(LinesTest, SSEData) {
  struct Case {
    std::string_view line;
    bool is_data;
    std::string_view value;
  } cases[] = {
      {"data: {\"x\":1}", true, "{\"x\":1}"},
      {"data:{\"x\":1}", true, "{\"x\":1}"},
      {"data:  two", true, " two"},
      {"data:", true, ""},
      {"event: message_start", false, ""},
      {": comment", false, ""},
      {" data: x", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string_view v = "unset";
    EXPECT_EQ(SSEData(c.line, v), c.is_data) << c.line;
    if (c.is_data) {
      EXPECT_EQ(v, c.value) << c.line;
    }
  }
}

}  // namespace
}  // namespace nimbo::platform
