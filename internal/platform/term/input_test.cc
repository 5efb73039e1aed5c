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
    } else {
      out.push_back("?");
    }
  }
  return out;
}

// Feeds each chunk as one read, then lets the escape timer run out.
std::vector<std::string> Decode(const std::string& term, const std::vector<std::string>& reads) {
  InputDecoder d(term);
  std::vector<Msg> all;
  for (const auto& r : reads) {
    auto got = d.Feed(r);
    all.insert(all.end(), got.begin(), got.end());
  }
  auto rest = d.Flush();
  all.insert(all.end(), rest.begin(), rest.end());
  return Describe(all);
}

class KeyDecoding : public ::testing::TestWithParam<std::string> {};

TEST_P(KeyDecoding, NamesKeysFromBytes) {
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
      {"\x1b" "1", "alt+1"},
      {"\x1b" "9", "alt+9"},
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(GetParam(), {c.bytes}), std::vector<std::string>{"key:" + c.name})
        << "bytes " << ::testing::PrintToString(c.bytes);
  }
}

TEST_P(KeyDecoding, GroupsAndSplits) {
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
      {"esc then a key at once is alt+key", {"\x1b" "a"}, {"key:alt+a"}},
      {"esc then a key in the next read is alt+key", {"\x1b", "a"}, {"key:alt+a"}},
      {"a sequence split across reads", {"\x1b[", "1;5", "D"}, {"key:ctrl+left"}},
      {"keys around a paste",
       {"a\x1b[200~one\r\ntwo\rthree\x1b[201~b"},
       {"key:a", "paste:one\ntwo\nthree", "key:b"}},
      {"a paste split across reads, markers cut",
       {"\x1b[20", "0~x\x1b[A\ry", "\r", "\nz\x1b[2", "01~"},
       {"paste:x\x1b[A\ny\nz"}},
      {"an empty paste", {"\x1b[200~\x1b[201~"}, {"paste:"}},
      {"left press and release at the origin", {"\x1b[<0;1;1M\x1b[<0;1;1m"},
       {"mouse:0,0,1,0", "mouse:0,0,1,1"}},
      {"motion with the left button held", {"\x1b[<32;10;5M"}, {"mouse:9,4,1,2"}},
      {"wheel up and down", {"\x1b[<64;3;7M\x1b[<65;3;7M"}, {"mouse:2,6,4,0", "mouse:2,6,5,0"}},
      {"a mouse report split across reads", {"\x1b[<0;12", "0;40M"}, {"mouse:119,39,1,0"}},
      {"a right press with ctrl", {"\x1b[<18;2;2M"}, {"mouse:1,1,3,0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(GetParam(), c.reads), c.want) << c.what;
  }
}

TEST_P(KeyDecoding, LoneEscWaitsOnlyForTheTimer) {
  InputDecoder d(GetParam(), std::chrono::milliseconds(25));
  EXPECT_TRUE(d.Feed("\x1b").empty());
  ASSERT_TRUE(d.Pending().has_value());
  EXPECT_EQ(d.Pending()->count(), 25);
  EXPECT_EQ(Describe(d.Flush()), std::vector<std::string>{"key:esc"});
  EXPECT_FALSE(d.Pending().has_value());
  // Nothing held: no timer at all.
  EXPECT_EQ(Describe(d.Feed("q")), std::vector<std::string>{"key:q"});
  EXPECT_FALSE(d.Pending().has_value());
  // A paste never ends on the timer, however long it takes.
  EXPECT_TRUE(d.Feed("\x1b[200~abc").empty());
  EXPECT_FALSE(d.Pending().has_value());
  EXPECT_TRUE(d.Flush().empty());
  EXPECT_EQ(Describe(d.Feed("\x1b[201~")), std::vector<std::string>{"paste:abc"});
}

INSTANTIATE_TEST_SUITE_P(Terms, KeyDecoding,
                         ::testing::Values("xterm-256color", "tmux-256color"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace nimbo::term
