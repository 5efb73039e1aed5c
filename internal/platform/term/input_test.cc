#include "internal/platform/term/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbo::term {
namespace {

// One line per message: "key:<name>", "paste:<text>", "mouse:x,y,button,action".
std::vector<std::string> Describe(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (const auto* k = m.As<KeyMsg>()) {
      out.push_back("key:" + k->name);
    } else if (const auto* p = m.As<PasteMsg>()) {
      out.push_back("paste:" + p->text);
    } else if (const auto* mo = m.As<MouseMsg>()) {
      out.push_back("mouse:" + std::to_string(mo->x) + "," + std::to_string(mo->y) + "," +
                    std::to_string(static_cast<int>(mo->button)) + "," +
                    std::to_string(static_cast<int>(mo->action)));
    } else if (const auto* r = m.As<CursorReportMsg>()) {
      out.push_back("report:" + std::to_string(r->row) + "," + std::to_string(r->col));
    } else {
      out.push_back("?");
    }
  }
  return out;
}

// Feeds each chunk as one read, then lets the escape timer run out.
std::vector<std::string> Decode(const std::vector<std::string>& reads) {
  InputDecoder d;
  std::vector<Msg> all;
  for (const auto& r : reads) {
    auto got = d.Feed(r);
    all.insert(all.end(), got.begin(), got.end());
  }
  auto rest = d.Flush();
  all.insert(all.end(), rest.begin(), rest.end());
  return Describe(all);
}

TEST(KeyDecoding, NamesKeysFromBytes) {
  struct Case {
    std::string bytes;
    std::string name;
  };
  const Case cases[] = {
      {"\r", "enter"},
      {"\n", "ctrl+j"},
      {"\x1b", "esc"},
      {"\t", "tab"},
      {"\x1b[Z", "shift+tab"},
      {"\x1b[9;2u", "shift+tab"},
      {"\x1b[27u", "esc"},
      {"\x1b[91;5u", "ctrl+["},
      {"\x1b[27;5;9~", "ctrl+tab"},
      {"\x1b[9;5u", "ctrl+tab"},
      {"\x1b[27;6;9~", "ctrl+shift+tab"},
      {"\x1b[9;6u", "ctrl+shift+tab"},
      {"\x7f", "backspace"},
      {"\x1b[A", "up"},
      {"\x1bOA", "up"},
      {"\x1b[B", "down"},
      {"\x1b[D", "left"},
      {"\x1b[C", "right"},
      {"\x1b[1;5D", "ctrl+left"},
      {"\x1b[1;5C", "ctrl+right"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\x1b[1~", "home"},
      {"\x1b[4~", "end"},
      {"\x1b[3~", "delete"},
      {"\x03", "ctrl+c"},
      {"\x0e", "ctrl+n"},
      {"\x13", "ctrl+s"},
      {"\x0c", "ctrl+l"},
      {"\x0b", "ctrl+k"},
      {"\x10", "ctrl+p"},
      {"\x1d", "ctrl+]"},
      {"\x1b[80;6u", "ctrl+shift+p"},
      {"\x1b[112;6u", "ctrl+shift+p"},
      {"\x1b[27;6;80~", "ctrl+shift+p"},
      {"\x1b\r", "alt+enter"},
      {"\x1b[13;3u", "alt+enter"},
      {"\x1b[27;3;13~", "alt+enter"},
      {"\x1b"
       "1",
       "alt+1"},
      {"\x1b"
       "9",
       "alt+9"},
      {"\x1b[49;3u", "alt+1"},
      {" ", " "},
      {"J", "J"},
      {"\x1b[74;2u", "J"},
      {"\x1b[106;2u", "J"},
      {"\x1b[27;2;74~", "J"},
      {"\x1b[99;5u", "ctrl+c"},
      {"\x1b[27;5;99~", "ctrl+c"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {std::string("\0", 1), "ctrl+@"},
      {"\x08", "ctrl+h"},
      {"\x1b\x7f", "alt+backspace"},
      {"\x1b\x01", "ctrl+alt+a"},
      {"\x1b\x1b", "alt+esc"},
      {"\x1b\x1b[A", "alt+up"},
      {"\x1b[1;3A", "alt+up"},
      {"\x1b[1;2P", "shift+f1"},
      {"\x1bOP", "f1"},
      {"\x1b[15~", "f5"},
      {"\x1b[24;5~", "ctrl+f12"},
      {"\x1b[2~", "insert"},
      {"\x1bOM", "enter"},
      {"\x1b[13;2u", "shift+enter"},
      {"\x1b[127;5u", "ctrl+backspace"},
      {"\x1b[97:65;2u", "A"},  // kitty's alternate key after ":"
      {"\x1b[[A", "f1"},         // the Linux console
      {"\x1b[7~", "home"},       // rxvt
      {"\x1b[2^", "ctrl+insert"},
      {"\x1bOa", "ctrl+up"},
      {"\x1b[b", "shift+down"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode({c.bytes}), std::vector<std::string>{"key:" + c.name})
        << "bytes " << ::testing::PrintToString(c.bytes);
  }
}

// Sequences that are no key of ours, malformed ones among them (several
// made an earlier decoder crash, return a key it never filled in, or hold
// input without bound), become nothing, and what follows them decodes.
TEST(KeyDecoding, BytesThatAreNoKeyBecomeNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> want;  // before the "x" that follows
  };
  const Case cases[] = {
      {"private marker before a cursor final", "\x1b[?Z", {}},
      {"private marker before an arrow", "\x1b[?A", {}},
      {"intermediate before an arrow", "\x1b[!B", {}},
      {"intermediate after a parameter", "\x1b[1$D", {}},
      {"every marker and intermediate", "\x1b[<A\x1b[=F\x1b[>H\x1b[ P\x1b[/~\x1b[1;2 Z", {}},
      {"8-bit CSI is no UTF-8", "\x9b?Z", {"key:?", "key:Z"}},
      {"key code left out", "\x1b[;u", {}},
      {"surrogate and too large code points", "\x1b[55296u\x1b[1114112u\x1b[27;5;1114112~", {}},
      {"C1 code point", "\x1b[155u\xc2\x9b", {}},
      {"huge parameter", "\x1b[99999999999999999999A", {}},
      {"too many parameters", "\x1b[" + std::string(40, ';') + "A", {}},
      {"overlong sequence", "\x1b[" + std::string(1000, '1') + "A", {}},
      {"OSC ended by BEL", "\x1b]0;title\x07", {}},
      {"OSC ended by ST", "\x1b]11;rgb:0000/0000/0000\x1b\\", {}},
      {"DCS reply", "\x1bP>|xterm(390)\x1b\\", {}},
      {"APC reply", "\x1b_Gi=1;OK\x1b\\", {}},
      {"device attributes reply", "\x1b[?62;22c", {}},
      {"kitty flags reply", "\x1b[?1u", {}},
      {"focus in and out", "\x1b[I\x1b[O", {}},
      {"X10 mouse report", "\x1b[M !!", {}},
      {"urxvt mouse report", "\x1b[32;1;1M", {}},
      {"SGR mouse without a number", "\x1b[<0;;1M", {}},
      {"bytes that are no UTF-8", "\xff\xfe\xc0\x80\xed\xa0\x80", {}},
      {"a character cut by a key", "\xe4\xb8", {}},
      {"an unknown SS3 key", "\x1bOj", {}},
      {"a sequence cut by a control", "\x1b[1;5\x03", {"key:ctrl+c"}},
      {"a string cut by another sequence", "\x1b]0;t\x1b[A", {"key:up"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = c.want;
    want.push_back("key:x");
    EXPECT_EQ(Decode({c.bytes + "x"}), want) << c.what;
  }
}

// What is held stays bounded however long a sequence or paste runs, and no
// byte is read twice: a mouse report that never ends, fed in reads, costs
// the same per byte as any input.
TEST(KeyDecoding, HeldInputIsBounded) {
  InputDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[<").empty());
  const std::string zeros(4096, '0');
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(d.Feed(zeros).empty());
    ASSERT_LE(d.HeldBytes(), InputDecoder::kMaxSequence);
  }
  EXPECT_EQ(Describe(d.Feed(";1;1Mx")), std::vector<std::string>{"key:x"});
  EXPECT_EQ(d.HeldBytes(), 0u);

  // An OSC string holds nothing of its own.
  EXPECT_TRUE(d.Feed("\x1b]52;c;").empty());
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(d.Feed(zeros).empty());
  EXPECT_EQ(d.HeldBytes(), 0u);
  EXPECT_EQ(Describe(d.Feed("\x07y")), std::vector<std::string>{"key:y"});

  // A paste past the limit keeps its first kMaxPaste bytes.
  const std::string chunk(1 << 20, 'p');
  EXPECT_TRUE(d.Feed("\x1b[200~").empty());
  for (size_t n = 0; n < InputDecoder::kMaxPaste + 2 * chunk.size(); n += chunk.size()) {
    EXPECT_TRUE(d.Feed(chunk).empty());
  }
  EXPECT_LE(d.HeldBytes(), InputDecoder::kMaxPaste);
  std::vector<Msg> end = d.Feed("\x1b[201~z");
  ASSERT_EQ(end.size(), 2u);
  ASSERT_TRUE(end[0].Is<PasteMsg>());
  EXPECT_EQ(end[0].As<PasteMsg>()->text.size(), InputDecoder::kMaxPaste);
  EXPECT_TRUE(end[0].As<PasteMsg>()->cut) << "the receiver must learn that the paste is not whole";
  EXPECT_EQ(d.HeldBytes(), 0u);
  // One that just fits is whole.
  EXPECT_TRUE(d.Feed("\x1b[200~").empty());
  for (size_t n = 0; n < InputDecoder::kMaxPaste; n += chunk.size())
    EXPECT_TRUE(d.Feed(chunk).empty());
  end = d.Feed("\x1b[201~");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].As<PasteMsg>()->text.size(), InputDecoder::kMaxPaste);
  EXPECT_FALSE(end[0].As<PasteMsg>()->cut);
}

// The reads a terminal's bytes arrive in never change what they mean.
TEST(KeyDecoding, SplitsNeverChangeTheMessages) {
  const std::string input =
      "a\xc3\xa9\x1b[1;5D\x1bOA\x1b[<0;12;40M\x1b[200~p\x1b[A\r\nq\x1b[201\x1b[201~"
      "\x1b]0;t\x07\x1b[27;5;9~\x1b[97;5u\x1b\x1b[B\x1bx\x1b[?Z\xf0\x9f\x98\x80\x1bP1\x1b\\!";
  const std::vector<std::string> whole = Decode({input});
  ASSERT_EQ(whole.size(), 12u) << ::testing::PrintToString(whole);
  for (size_t i = 0; i <= input.size(); ++i) {
    for (size_t j = i; j <= input.size(); ++j) {
      ASSERT_EQ(Decode({input.substr(0, i), input.substr(i, j - i), input.substr(j)}), whole)
          << i << " " << j;
    }
  }
}

TEST(KeyDecoding, GroupsAndSplits) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"typed text is one key per character", {"h\xc3\xa9!"}, {"key:h", "key:\xc3\xa9", "key:!"}},
      {"a character split across reads", {"\xe4", "\xb8", "\xad"}, {"key:\xe4\xb8\xad"}},
      {"a kitty functional key is no text", {"\x1b[57399ux"}, {"key:x"}},
      {"an emoji split across reads", {"\xf0\x9f", "\x98\x80x"}, {"key:\xf0\x9f\x98\x80", "key:x"}},
      {"esc then a key at once is alt+key",
       {"\x1b"
        "a"},
       {"key:alt+a"}},
      {"esc then a key in the next read is alt+key", {"\x1b", "a"}, {"key:alt+a"}},
      {"a sequence split across reads", {"\x1b[", "1;5", "D"}, {"key:ctrl+left"}},
      {"keys around a paste",
       {"a\x1b[200~one\r\ntwo\rthree\x1b[201~b"},
       {"key:a", "paste:one\ntwo\nthree", "key:b"}},
      {"a paste split across reads, markers cut",
       {"\x1b[20", "0~x\x1b[A\ry", "\r", "\nz\x1b[2", "01~"},
       {"paste:x\x1b[A\ny\nz"}},
      {"an empty paste", {"\x1b[200~\x1b[201~"}, {"paste:"}},
      {"left press and release at the origin",
       {"\x1b[<0;1;1M\x1b[<0;1;1m"},
       {"mouse:0,0,1,0", "mouse:0,0,1,1"}},
      {"motion with the left button held", {"\x1b[<32;10;5M"}, {"mouse:9,4,1,2"}},
      {"wheel up and down", {"\x1b[<64;3;7M\x1b[<65;3;7M"}, {"mouse:2,6,4,0", "mouse:2,6,5,0"}},
      {"a mouse report split across reads", {"\x1b[<0;12", "0;40M"}, {"mouse:119,39,1,0"}},
      {"a right press with ctrl", {"\x1b[<18;2;2M"}, {"mouse:1,1,3,0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.reads), c.want) << c.what;
  }
}

TEST(KeyDecoding, LoneEscWaitsOnlyForTheTimer) {
  InputDecoder d(std::chrono::milliseconds(25), std::chrono::milliseconds(1500));
  EXPECT_TRUE(d.Feed("\x1b").empty());
  ASSERT_TRUE(d.Pending().has_value());
  EXPECT_EQ(d.Pending()->count(), 25);
  EXPECT_EQ(Describe(d.Flush()), std::vector<std::string>{"key:esc"});
  EXPECT_FALSE(d.Pending().has_value());
  // Nothing held: no timer at all.
  EXPECT_EQ(Describe(d.Feed("q")), std::vector<std::string>{"key:q"});
  EXPECT_FALSE(d.Pending().has_value());
  // A paste waits the paste gap, not the escape wait; when that runs out
  // the paste is delivered with what came, and nothing is held.
  EXPECT_TRUE(d.Feed("\x1b[200~abc").empty());
  ASSERT_TRUE(d.Pending().has_value());
  EXPECT_EQ(d.Pending()->count(), 1500);
  EXPECT_EQ(Describe(d.Flush()), std::vector<std::string>{"paste:abc"});
  EXPECT_FALSE(d.Pending().has_value());
  EXPECT_EQ(d.HeldBytes(), 0u);
  // Its end marker, come too late, is no key.
  EXPECT_TRUE(d.Feed("\x1b[201~").empty());
  // Introducers alone when the timer runs out are the alt keys that send them.
  for (std::string_view intro : {"[", "O", "]", "P"}) {
    EXPECT_TRUE(d.Feed("\x1b" + std::string(intro)).empty());
    EXPECT_EQ(Describe(d.Flush()), std::vector<std::string>{"key:alt+" + std::string(intro)});
  }
  // A sequence cut short for good is dropped.
  EXPECT_TRUE(d.Feed("\x1b[1;").empty());
  EXPECT_TRUE(d.Flush().empty());
  EXPECT_EQ(Describe(d.Feed("k")), std::vector<std::string>{"key:k"});
}

// Reads with the time since the one before, fed as the reader thread does:
// when the wait Pending names passes before a read, Flush comes first.
struct TimedRead {
  std::chrono::milliseconds after;
  std::string bytes;
};

std::vector<std::string> DecodeTimed(const std::vector<TimedRead>& reads, int owed = 0) {
  InputDecoder d;
  d.ExpectReports(owed);
  std::vector<Msg> all;
  auto take = [&](std::vector<Msg> got) { all.insert(all.end(), got.begin(), got.end()); };
  for (const auto& r : reads) {
    if (auto w = d.Pending(); w && r.after >= *w) take(d.Flush());
    take(d.Feed(r.bytes));
  }
  take(d.Flush());
  EXPECT_FALSE(d.Pending().has_value());
  EXPECT_EQ(d.HeldBytes(), 0u);
  return Describe(all);
}

// A paste ends at its end marker, or when no byte of it has come for the
// paste gap; a stray start marker once held every later key, ctrl+c
// included, up to the paste cap.
TEST(KeyDecoding, OpenPasteEndsAfterAnIdleGap) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<TimedRead> reads;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a lone start marker, then keys after the gap",
       {{milliseconds(0), "\x1b[200~"}, {milliseconds(2500), "ab\x03"}},
       {"paste:", "key:a", "key:b", "key:ctrl+c"}},
      {"an open paste is delivered once, then keys",
       {{milliseconds(0), "\x1b[200~one\r\ntwo"},
        {milliseconds(300), " three"},
        {milliseconds(5000), "x"},
        {milliseconds(5000), "\x1b"},
        {milliseconds(5000), "y"}},
       {"paste:one\ntwo three", "key:x", "key:esc", "key:y"}},
      {"an esc after a stray start marker stays a key",
       {{milliseconds(0), "\x1b[200~a"}, {milliseconds(100), "\x1b"}, {milliseconds(2500), "b"}},
       {"paste:a", "key:esc", "key:b"}},
      {"a cut end marker left by the gap is no key",
       {{milliseconds(0), "\x1b[200~a\x1b[20"}, {milliseconds(2500), "b"}},
       {"paste:a", "key:b"}},
      {"a paste in bursts under the gap stays one paste",
       {{milliseconds(0), "\x1b[200~one"},
        {milliseconds(1500), "\rtwo"},
        {milliseconds(1900), "\r"},
        {milliseconds(1000), "\x1b[2"},
        {milliseconds(1000), "01~z"}},
       {"paste:one\ntwo\n", "key:z"}},
      {"the escape wait passing inside a paste ends nothing",
       {{milliseconds(0), "\x1b[200~a\x1b"},
        {milliseconds(100), "[A\x1b"},
        {milliseconds(100), "[201~"}},
       {"paste:a\x1b[A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeTimed(c.reads), c.want) << c.what;
  }
}

// The answers to the start-up probe over a slow link: each may come in
// pieces, with keys typed meanwhile passed between them. They are taken as
// answers and the keys as themselves; none of their bytes becomes typed
// text or an alt key.
TEST(KeyDecoding, AnswersOwedAreReadWholeWhateverTheSplits) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    int owed;
    std::vector<TimedRead> reads;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"split after ESC",
       1,
       {{milliseconds(0), "\x1b"}, {milliseconds(300), "[2;3R"}},
       {"report:2,3"}},
      {"split after ESC, a key typed between",
       1,
       {{milliseconds(0), "\x1b"}, {milliseconds(100), "x"}, {milliseconds(200), "[2;3R"}},
       {"key:x", "report:2,3"}},
      {"split mid-sequence",
       1,
       {{milliseconds(0), "\x1b[2;"}, {milliseconds(400), "3R"}},
       {"report:2,3"}},
      {"split mid-sequence, keys typed between",
       1,
       {{milliseconds(0), "\x1b[2"}, {milliseconds(100), "x\r"}, {milliseconds(100), ";13R"}},
       {"key:x", "key:enter", "report:2,13"}},
      {"five answers each split, a key between two",
       5,
       {{milliseconds(0), "\x1b"},
        {milliseconds(300), "[2;3R\x1b"},
        {milliseconds(300), "[2;5R\x1b[2"},
        {milliseconds(300), ";2R\x1b"},
        {milliseconds(50), "y"},
        {milliseconds(250), "[2;2R\x1b[2;"},
        {milliseconds(300), "3R"},
        // All have come: a lone ESC is the key after the escape wait again,
        // and ESC with a key is its alt form.
        {milliseconds(50), "\x1b"},
        {milliseconds(50), "\x1bz"}},
       {"report:2,3", "report:2,5", "report:2,2", "key:y", "report:2,2", "report:2,3", "key:esc",
        "key:alt+z"}},
      {"device attributes split",
       1,
       {{milliseconds(0), "\x1b[?6"}, {milliseconds(500), "2;22cq"}},
       {"key:q"}},
      {"device attributes split after ESC, a key between",
       2,
       {{milliseconds(0), "\x1b"}, {milliseconds(10), "q"}, {milliseconds(500), "[?1;2c\x1b[2;4R"}},
       {"key:q", "report:2,4"}},
      {"keys in sequences still read whole or split",
       1,
       {{milliseconds(0), "\x1b[1;5D\x1b[1;5"}, {milliseconds(300), "C"}},
       {"key:ctrl+left", "key:ctrl+right"}},
      {"Esc pressed while an answer is owed is the key after the report wait",
       1,
       {{milliseconds(0), "\x1b"}, {milliseconds(2000), "a"}},
       {"key:esc", "key:a"}},
      {"a report's start whose rest never comes is nothing",
       1,
       {{milliseconds(0), "\x1b["}, {milliseconds(2000), "a\x1b[2;"}, {milliseconds(2000), "b"}},
       {"key:a", "key:b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeTimed(c.reads, c.owed), c.want) << c.what;
  }
}

TEST(KeyDecoding, ReportsOwedCountDownAndCanBeGivenUp) {
  InputDecoder d;
  d.ExpectReports(2);
  EXPECT_EQ(Describe(d.Feed("\x1b[2;3R")), std::vector<std::string>{"report:2,3"});
  EXPECT_EQ(d.ReportsOwed(), 1);
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(d.Pending(), InputDecoder::kReportWait);
  // Typed into it: the ESC is set aside, the key is itself.
  EXPECT_EQ(Describe(d.Feed("k")), std::vector<std::string>{"key:k"});
  EXPECT_EQ(d.HeldBytes(), 1u);
  // Overdue: nothing is awaited, what was set aside goes, alt keys are back.
  d.StopExpectingReports();
  EXPECT_EQ(d.HeldBytes(), 0u);
  EXPECT_FALSE(d.Pending().has_value());
  EXPECT_EQ(Describe(d.Feed("\x1bk")), std::vector<std::string>{"key:alt+k"});
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(d.Pending()->count(), 25);
}

}  // namespace
}  // namespace nimbo::term
