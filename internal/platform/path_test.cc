/*
 * Table tests for the path helpers, each case passing one input through a function and comparing
 * exact strings, so a change to cleaning, joining or matching rules shows up as a named failing
 * case. Abs is compared with a join on WorkingDir, so the test holds in any directory, and Match
 * marks malformed patterns apart from plain mismatches.
 */
#include "internal/platform/path.h"

#include <gtest/gtest.h>

#include "internal/platform/file.h"

namespace nimbo::platform::path {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"a//b", "a/b"},
      {"./abc", "abc"},
      {"abc/./def", "abc/def"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"a/../../b", "../b"},
      {"../../abc", "../../abc"},
      {"/abc/..", "/"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc//./../def", "def"},
      {"..a/.b", "..a/.b"},
  };
  // Includes ".." chains that must survive ("../../abc"), roots that swallow ".." ("/../abc" gives
  // "/abc") and names that only start with dots ("..a/.b"), which stay as they are.
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinBaseDirExt) {
  // The doubled slash from "a" and "/b" is merged by the final Clean, and the empty middle part
  // adds no separator.
  EXPECT_EQ(Join({"a", "", "/b"}), "a/b");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"/", "a", "../b"}), "/b");
  EXPECT_EQ(Join({"a/", "b/"}), "a/b");

  struct Case {
    const char* in;
    const char* base;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"a", "a", ".", ""},
      {"a/b/", "b", "a/b", ""},
      {"/a/b.txt", "b.txt", "/a", ".txt"},
      {".png", ".png", ".", ".png"},
      {"a.b/c", "c", "a.b", ""},
      {"x.tar.gz", "x.tar.gz", ".", ".gz"},
      {"dir/.", ".", "dir", "."},
      {"/x/../y/z", "z", "/y", ""},
  };
  // Base and Ext don't clean, so "dir/." has base "." and extension ".", while Dir cleans and
  // gives "dir".
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
}

TEST(PathTest, AbsAndIsAbs) {
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_EQ(Abs("/a/./b/.."), "/a");
  // The relative path is cleaned first, so "sub/../f" is expected to land directly on "f" under
  // the working directory.
  EXPECT_EQ(Abs("sub/../f"), Join({WorkingDir(), "f"}));
}

TEST(PathTest, Rel) {
  struct Case {
    const char* base;
    const char* targ;
    // A null want marks an input pair for which Rel must fail.
    const char* want;  // nullptr: error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "b", nullptr},
  };
  // Error cases cover a base with a ".." that the target does not share and a mix of one absolute
  // and one relative path.
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.targ);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base << " " << c.targ;
    } else {
      ASSERT_TRUE(got) << c.base << " " << c.targ << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.targ;
    }
  }
  // The message quotes the arguments as given, target first, not their cleaned forms.
  EXPECT_EQ(Rel("/a", "b").error().What(), "Rel: can't make b relative to /a");
}

TEST(PathTest, Within) {
  struct Case {
    const char* dir;
    const char* p;
    bool want;
  } cases[] =
      {
          {"/a/b", "/a/b", true},   {"/a/b", "/a/b/c", true},
          {"/a/b", "/a/bc", false},  // whole components
          {"/a/b", "/a", false},    {"/a/b", "/a/c/b", false},
          {"/", "/x", true},        {"/", "/", true},
      };
  // Cases include a sibling that shares the prefix as a plain string ("/a/bc") and a root that
  // contains itself.
  for (const auto& c : cases) EXPECT_EQ(Within(c.dir, c.p), c.want) << c.dir << " " << c.p;
}

TEST(PathTest, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    // Set only for malformed patterns, where Match must fail rather than return false.
    bool bad = false;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abe", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"a[!a]b", "a!b", true},  // "!" is not negation here
      {"*x", "xxx", true},
      {"a?", "a/", false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[a-", "a", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"a[", "a", false, true},
      {"\\", "a", false, true},
      {"*x[", "yy", false, true},  // malformed tail found after a mismatch
      {"[]a]", "]", false, true},
      {"[\\-]", "-", true},
      {"[a-\\z]", "k", true},
  };
  // Some bad patterns pair with a name that already fails ("*x[" against "yy"), proving that
  // syntax is still checked after a mismatch.
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got) << c.pattern;
      // Every malformed pattern yields the same message.
      EXPECT_EQ(got.error().What(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got) << c.pattern << ": " << got.error().What();
      EXPECT_EQ(*got, c.match) << c.pattern << " vs " << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbo::platform::path
