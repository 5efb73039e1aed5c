/*
 * Tests the display sanitisers against their contract. Table cases check the marks Sanitize writes
 * for C0 and C1 controls, invalid UTF-8 and bidi controls, and check that IsSanitized agrees with
 * it. A sweep puts each kind of unit at every offset of a fixed-length run. SanitizeStyled cases
 * check that only complete SGR sequences pass. The StreamSanitizer tests feed texts split at every
 * pair of cut points and require the same output as sanitising the whole text at once, in both
 * line-end modes.
 */
#include "internal/platform/sanitize.h"

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

TEST(SanitizeTest, ControlsMadeVisible) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain", "hello, 世界", "hello, 世界"},
      {"newline and tab kept", "a\n\tb", "a\n\tb"},
      {"OSC 52 clipboard", "\x1b]52;c;aGk=\x07", "␛]52;c;aGk=␇"},
      {"OSC window title", "\x1b]0;pwned\x1b\\", "␛]0;pwned␛\\"},
      {"CSI cursor move", "\x1b[2J\x1b[H", "␛[2J␛[H"},
      {"SGR is foreign in plain text", "\x1b[31mred", "␛[31mred"},
      {"carriage return", "100%\rdone", "100%␍done"},
      {"CR LF in text laid out in cells", "a\r\nb", "a␍\nb"},
      {"NUL and backspace", std::string_view("a\0b\x08", 4), "a␀b␈"},
      {"DEL", "x\x7fy", "x␡y"},
      {"C1 CSI in UTF-8",
       "\xc2\x9b"
       "31m",
       "␛[31m"},
      {"C1 OSC in UTF-8",
       "\xc2\x9d"
       "0;t\xc2\x9c",
       "␛]0;t␛\\"},
      {"U+00A0 is not C1",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      // Bytes that are not UTF-8: one replacement each, never raw.
      {"stray C1 byte",
       "a\x9b"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"overlong ESC", "\xc0\x9b", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"other invalid bytes", "\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut character before text", "\xe4\xb8x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"surrogate", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"U+FFFD itself kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // Trojan Source: the line shows its overrides and isolates.
      {"right-to-left override", "if (a\u202E } \u2066x\u2069", "if (a⟨RLO⟩ } ⟨LRI⟩x⟨PDI⟩"},
      {"every bidi control", "\u202A\u202B\u202C\u202D\u2067\u2068",
       "⟨LRE⟩⟨RLE⟩⟨PDF⟩⟨LRO⟩⟨RLI⟩⟨FSI⟩"},
      {"marks around them kept", "\u200E\u2065\u206A", "\u200E\u2065\u206A"},
      {"joiner in an emoji sequence kept", "👨\u200D👩\u200D👧", "👨\u200D👩\u200D👧"},
  };
  // Four checks per case: the expected output; IsSanitized true exactly when the output equals the
  // input; the output itself passes IsSanitized; and sanitising a second time changes nothing,
  // because the marks written are ordinary printable characters.
  for (const auto& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.want) << c.name;
    EXPECT_EQ(IsSanitized(c.in), c.in == c.want) << c.name;
    EXPECT_TRUE(IsSanitized(Sanitize(c.in))) << c.name;
    EXPECT_EQ(Sanitize(Sanitize(c.in)), Sanitize(c.in)) << c.name;
  }
}

// Long runs of plain text are passed in blocks: a control anywhere in one
// is still found.
TEST(SanitizeTest, ControlsFoundAtEveryOffset) {
  struct Case {
    std::string_view unit, shown;
  } cases[] = {{"\x1b", "␛"},
               {"\x1f", "␟"},
               {"\x7f", "␡"},
               {"\xc2\x9b", "␛["},
               {"\xff", "\xEF\xBF\xBD"},
               {"\u202E", "⟨RLO⟩"},
               {" ", " "},
               {"~", "~"}};
  for (const Case& c : cases) {
    for (size_t at = 0; at <= 24; ++at) {
      // 'a' repeated `at` times, the unit, then 'b' repeated 24 − at times. For example, at = 3
      // gives "aaa", the unit and 21 'b'. With `at` running from 0 to 24, the unit sits at every
      // offset, from the first byte to the last.
      const std::string in = std::string(at, 'a') + std::string(c.unit) + std::string(24 - at, 'b');
      EXPECT_EQ(Sanitize(in),
                std::string(at, 'a') + std::string(c.shown) + std::string(24 - at, 'b'))
          << c.shown << " at " << at;
      // Only the space and "~" units come out as they went in, so only those inputs count as
      // already sanitised.
      EXPECT_EQ(IsSanitized(in), c.unit == c.shown);
    }
  }
}

TEST(SanitizeTest, StyledTextKeepsOnlyItsSGR) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"our colours", "\x1b[1;38;5;141mhi\x1b[0m \x1b[38:2::1:2:3mx\x1b[m",
       "\x1b[1;38;5;141mhi\x1b[0m \x1b[38:2::1:2:3mx\x1b[m"},
      {"OSC between colours", "\x1b[1m\x1b]0;t\x07\x1b[0m", "\x1b[1m␛]0;t␇\x1b[0m"},
      {"cursor move", "\x1b[2;1H", "␛[2;1H"},
      {"private mode", "\x1b[?1049h", "␛[?1049h"},
      {"lone ESC at the end", "a\x1b", "a␛"},
      {"ESC [ at the end", "a\x1b[", "a␛["},
      {"unfinished SGR", "\x1b[31", "␛[31"},
      {"C1 CSI",
       "\xc2\x9b"
       "2J",
       "␛[2J"},
      {"bidi and bad bytes", "\u202E\xff", "⟨RLO⟩\xEF\xBF\xBD"},
  };
  // IsSanitizedStyled is tied to SanitizeStyled the same way IsSanitized is tied to Sanitize: true
  // exactly when nothing changes.
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeStyled(c.in), c.want) << c.name;
    EXPECT_EQ(IsSanitizedStyled(c.in), c.in == c.want) << c.name;
  }
}

TEST(SanitizeTest, StreamedPiecesShowAsTheWholeText) {
  // The text mixes a three-byte character, a bidi override, a four-byte character, an OSC ended by
  // BEL, a CR LF, a C1 CSI and a lone invalid byte. Cuts therefore land inside multi-byte
  // sequences and between CR and LF.
  const std::string text =
      "a\xe4\xb8\xad\u202E\xf0\x9f\x98\x80\x1b]0;t\x07\r\n\xc2\x9b"
      "b\xff";
  const std::string whole = Sanitize(text);
  // With cut1 ≤ cut2 over all offsets, every split into three pieces is tried, empty pieces
  // included. The default sanitizer shows CR before LF as "␍\n", like Sanitize, so `whole` is the
  // reference.
  for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
      StreamSanitizer s;
      std::string got = s.Feed(text.substr(0, cut1));
      got += s.Feed(text.substr(cut1, cut2 - cut1));
      got += s.Feed(text.substr(cut2));
      got += s.Finish();
      EXPECT_EQ(got, whole) << cut1 << " " << cut2;
    }
  }
  // A character never finished is shown as replaced.
  StreamSanitizer s;
  // The two lead bytes are held, since the rest of the character may still come.
  EXPECT_EQ(s.Feed("x\xe4\xb8"), "x");
  // Finish shows each held byte as its own U+FFFD, as Sanitize does for a cut sequence.
  EXPECT_EQ(s.Finish(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A terminal written as a stream: CR LF only ends the line and passes; a
// lone CR, after which the rest overwrites the line, stays visible. Split
// anywhere, the pieces show as the text whole, so a CR that ends a piece
// waits for the next piece's first byte.
TEST(SanitizeTest, StreamKeepsCrLfAndShowsALoneCr) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"CRLF line ends", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"a lone CR", "100%\rdone\r\n", "100%␍done\r\n"},
      {"CR CR LF", "a\r\r\nb", "a␍\r\nb"},
      {"LF CR", "a\n\rb", "a\n␍b"},
      {"a CR at the very end", "a\r", "a␍"},
      {"a CR before an escape", "a\r\x1b[2K", "a␍␛[2K"},
      {"CRLF among controls", "\x1b]0;t\x07\r\n\xc2\x9b\r", "␛]0;t␇\r\n␛[␍"},
      {"CRLF after a cut character", "\xe4\xb8\xad\r\n\xe4\xb8\r\n",
       "中\r\n\xEF\xBF\xBD\xEF\xBF\xBD\r\n"},
  };
  // Each case is checked whole, then under every three-piece split with kKeepCrLf, and every split
  // must give the same output.
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeKeepingCrLf(c.in), c.want) << c.name;
    for (size_t cut1 = 0; cut1 <= c.in.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= c.in.size(); ++cut2) {
        StreamSanitizer s(LineEnds::kKeepCrLf);
        std::string got = s.Feed(c.in.substr(0, cut1));
        got += s.Feed(c.in.substr(cut1, cut2 - cut1));
        got += s.Feed(c.in.substr(cut2));
        got += s.Finish();
        EXPECT_EQ(got, c.want) << c.name << " cut at " << cut1 << " " << cut2;
      }
    }
  }
  // What a CR ending a piece is shows with the next byte.
  StreamSanitizer s(LineEnds::kKeepCrLf);
  // The CR ends the piece, so it is held.
  EXPECT_EQ(s.Feed("a\r"), "a");
  // The held CR and the LF pass as "\r\n"; the new trailing CR is held in turn.
  EXPECT_EQ(s.Feed("\nb\r"), "\r\nb");
  // A byte other than LF proves the held CR was lone, so it shows as "␍" before the "c".
  EXPECT_EQ(s.Feed("c"), "␍c");
  // Nothing is held after "c", so Finish adds nothing.
  EXPECT_EQ(s.Finish(), "");
}

}  // namespace
}  // namespace nimbo::platform
