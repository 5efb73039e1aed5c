#include "internal/platform/strings.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

using Strings = std::vector<std::string>;

TEST(StringsTest, TrimSpaceIsUnicodeAware) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\u00a0nbsp\u00a0", "nbsp"},
      {"\u3000全角\u3000", "全角"},
      {"\u2003\u0085a\u2029", "a"},
      {"\u200bzero width stays\u200b", "\u200bzero width stays\u200b"},  // not White_Space
      {" \xff ", "\xff"},            // an invalid byte is not space
      {"x\u3000\x80", "x\u3000\x80"},  // nor is a stray continuation byte
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, Fields) {
  EXPECT_EQ(Fields("  a b\u00a0c\u3000\td  "), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(Fields(" \n "), Strings{});
  EXPECT_EQ(Fields("x\xff y"), (Strings{"x\xff", "y"}));
}

TEST(StringsTest, CaseMapping) {
  EXPECT_EQ(ToLower("HeLLo ÀÉÎ ΣΑΣ"), "hello àéî σασ");
  EXPECT_EQ(ToUpper("straße ǆ"), "STRAßE Ǆ");  // simple mapping: ß has no single upper form
  EXPECT_EQ(ToUpper("abc é"), "ABC É");
  EXPECT_EQ(ToLower("A\xff"
                    "B\xe2\x82"),
            "a\xff"
            "b\xe2\x82");  // invalid bytes kept
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("Straße", "STRAßE"));
  EXPECT_TRUE(EqualFold("ß", "ẞ"));  // capital sharp s folds to ß
  EXPECT_TRUE(EqualFold("\u212a", "k"));  // KELVIN SIGN folds to k
  EXPECT_TRUE(EqualFold("\u017f", "S"));  // LONG S folds to s
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

TEST(StringsTest, SplitLikeGo) {
  EXPECT_EQ(Split("", ","), Strings{""});
  EXPECT_EQ(Split("a,b,,c,", ","), (Strings{"a", "b", "", "c", ""}));
  EXPECT_EQ(Split("a--b", "--"), (Strings{"a", "b"}));
  EXPECT_EQ(Split("aé\xff", ""), (Strings{"a", "é", "\xff"}));
  EXPECT_EQ(Split("", ""), Strings{});
  EXPECT_EQ(JoinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceAll("aé", "", "-"), "-a-é-");
  EXPECT_EQ(Trim("xxhixx", "x"), "hi");
  EXPECT_EQ(Trim("«hi»", "«»"), "hi");
  EXPECT_EQ(Trim("xxx", "x"), "");
  EXPECT_EQ(TrimPrefix("prefix-rest", "prefix-"), "rest");
  EXPECT_EQ(TrimSuffix("file.json", ".json"), "file");
  EXPECT_EQ(Repeat("ab", 3), "ababab");
}

TEST(StringsTest, ValidUTF8) {
  struct Case {
    std::string_view in;
    std::string_view want;
    size_t runes;
  } cases[] = {
      {"plain", "plain", 5},
      {"héllo", "héllo", 5},
      {"a\xffz", "a\uFFFDz", 3},
      {"a\xff\xfe\xfdz", "a\uFFFDz", 5},        // a run of bad bytes: one U+FFFD
      {"\xe2\x82", "\uFFFD", 2},                // truncated sequence
      {"\xc0\xaf", "\uFFFD", 2},                // overlong "/"
      {"\xed\xa0\x80", "\uFFFD", 3},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD", 4},        // past U+10FFFF
      {"\xff"
       "a\xff",
       "\uFFFD"
       "a\uFFFD",
       3},  // runs apart stay apart
      {"\uFFFD", "\uFFFD", 1},                  // a real U+FFFD is valid
      {"😀\xf0\x9f", "😀\uFFFD", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want);
    EXPECT_EQ(RuneCount(c.in), c.runes);
  }
}

TEST(StringsTest, DisplayWidth) {
  EXPECT_EQ(DisplayWidth("abc"), 3);
  EXPECT_EQ(DisplayWidth("日本語"), 6);
  EXPECT_EQ(DisplayWidth("e\u0301"), 1);  // combining accent takes no cell
  EXPECT_EQ(DisplayWidth(""), 0);
}

TEST(StringsTest, CutUTF8KeepsWholeCharacters) {
  struct Case {
    std::string_view in;
    size_t n;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"a\xc3\xa9z", 2, "a"},                // é would be split
      {"a\xc3\xa9z", 3, "a\xc3\xa9"},
      {"\xf0\x9f\x98\x80x", 3, ""},          // inside a four-byte character
      {"a\x80\x80\x80\x80z", 4, "a\x80\x80\x80"},  // stray continuation bytes are bytes
  };
  for (const Case& c : cases) EXPECT_EQ(CutUTF8(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(StringsTest, DecodeAndAppendRune) {
  size_t n = 0;
  EXPECT_EQ(DecodeRune("€x", &n), U'€');
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(DecodeRune("", &n), 0xFFFDu);
  EXPECT_EQ(n, 0u);
  std::string out;
  AppendRune(out, U'😀');
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "😀\uFFFD");
}

TEST(StringsTest, ASCIIFoldAndTrim) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("Host", "Hosts"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));            // 0x5b and 0x7b differ by the case bit
  EXPECT_FALSE(EqualFoldASCII("\xc3\x84", "\xc3\xa4"));  // Ä and ä: not folded here
  EXPECT_TRUE(EqualFold("\xc3\x84", "\xc3\xa4"));
  EXPECT_EQ(TrimASCIISpace(" \t chunked \r\n"), "chunked");
  EXPECT_EQ(TrimASCIISpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space kept
  EXPECT_EQ(TrimASCIISpace(" \t\r\n"), "");
}

TEST(StringsTest, UnquoteGitName) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  };
  for (const Case& c : std::vector<Case>{
           {"\"plain.txt\"", "plain.txt"},
           {"\"\\303\\274ber\"",
            "\xc3\xbc"
            "ber"},
           {"\"\xc3\xbc"
            "ber\"",
            "\xc3\xbc"
            "ber"},  // quotepath off: UTF-8 as it is
           {"\"we\\\"ird \\\\ name\"", "we\"ird \\ name"},
           {"\"tab\\there\\n\\a\\b\\f\\r\\v\"", "tab\there\n\a\b\f\r\v"},
           {"\"\\000\\377\"", std::string("\0\xff", 2)},
           {"\"a/x\"\t2024-01-01", std::nullopt},  // text after the name
           {"plain.txt", std::nullopt},
           {"\"bad\\qescape\"", std::nullopt},
           {"\"short\\30\"", std::nullopt},
           {"\"past byte\\400\"", std::nullopt},
           {"\"not octal\\38x\"", std::nullopt},
           {"\"dangling\\\"", std::nullopt},
           {"\"unclosed", std::nullopt},
           {"\"", std::nullopt},
       }) {
    EXPECT_EQ(UnquoteGitName(c.in), c.want) << c.in;
  }
  // A caller that reads on after the name gets what follows the quote.
  std::string_view rest;
  EXPECT_EQ(UnquoteGitName("\"a/x\"\t2024-01-01", &rest), "a/x");
  EXPECT_EQ(rest, "\t2024-01-01");
  EXPECT_EQ(UnquoteGitName("\"a/\\q\"\tdate", &rest), std::nullopt);
}

}  // namespace
}  // namespace nimbo::platform
