/*
 * Runs both edit tools end to end through ToolDef::Execute in a temporary directory, reading each
 * file back after every call. Covered are replacement and path resolution, ambiguity and
 * replace_all, input checks, unreadable targets, a failed write, kept file modes, multiedit
 * ordering and partial failure, CRLF preservation, and the schemas. Comparing inodes before and
 * after a call shows whether the file was rewritten at all.
 */
#include "internal/tool/edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/tool/fuzzymatch.h"

namespace nimbo::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class EditToolsTest : public ::testing::Test {
 protected:
  // An error value fails the test and gives an empty ToolResult, so the checks that follow fail on
  // content.
  ToolResult Run(const ToolDef& def, const Json& input) {
    auto r = def.Execute(Context(), {.WorkDir = dir_.path()}, input);
    EXPECT_TRUE(r) << def.Name << " returned an error value";
    return r ? *r : ToolResult{};
  }
  ToolResult Edit(const Json& input) { return Run(edit_, input); }
  ToolResult MultiEdit(const Json& input) { return Run(multi_, input); }

  // Fails the test when the file cannot be stat'ed, naming the relative path.
  struct stat Stat(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(stat(dir_.Join(rel).c_str(), &st), 0) << rel;
    return st;
  }
  // Files are replaced by rename, so an unchanged inode means "not written".
  ino_t Inode(const std::string& rel) { return Stat(rel).st_ino; }

  testing::TempDir dir_;
  ToolDef edit_ = EditTool();
  ToolDef multi_ = MultiEditTool();
};

// "src/./a.txt" is resolved against the directory, and the message names the cleaned absolute
// path.
TEST_F(EditToolsTest, EditReplacesAndNamesResolvedPath) {
  dir_.Write("src/a.txt", "alpha\nbeta\ngamma\n");
  ToolResult r =
      Edit(Json{{"path", "src/./a.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Edited " + dir_.Join("src/a.txt") + ": replaced 1 lines with 1 lines");
  EXPECT_EQ(dir_.Read("src/a.txt"), "alpha\nBETA\ngamma\n");

  // Absolute paths are used as given; the counts are those of the model's
  // texts, and a missing new_string deletes the match.
  r = Edit(Json{{"path", dir_.Join("src/a.txt")}, {"old_string", "alpha\nBETA\n"}});
  // Deleting "alpha\nBETA\n" reports 3 lines, counting the empty piece after its trailing break,
  // and a missing new_string counts as 1 line.
  EXPECT_EQ(r.Output, "Edited " + dir_.Join("src/a.txt") + ": replaced 3 lines with 1 lines");
  EXPECT_EQ(dir_.Read("src/a.txt"), "gamma\n");
}

// The file indents with two tabs and old_string with four spaces. A fuzzy replacer matches the
// whole line anyway, and the new text replaces it exactly as given, so the tabs become spaces.
TEST_F(EditToolsTest, EditFuzzyMatchInsertsTextAsGiven) {
  dir_.Write("f.py", "def f():\n\t\treturn 1\n");
  ToolResult r =
      Edit(Json{{"path", "f.py"}, {"old_string", "    return 1"}, {"new_string", "    return 2"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(dir_.Read("f.py"), "def f():\n    return 2\n");
}

// "x = 1" occurs twice, so a plain edit is refused as ambiguous with the file content and inode
// unchanged. replace_all then rewrites both occurrences.
TEST_F(EditToolsTest, EditOnceOrEverywhere) {
  dir_.Write("t.txt", "x = 1\ny = 2\nx = 1\n");
  const std::string path = dir_.Join("t.txt");
  ino_t before = Inode("t.txt");

  ToolResult r = Edit(Json{{"path", "t.txt"}, {"old_string", "x = 1"}, {"new_string", "x = 3"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Error in " + path + ": " + std::string(kMultipleMatchesMessage));
  EXPECT_EQ(dir_.Read("t.txt"), "x = 1\ny = 2\nx = 1\n");
  EXPECT_EQ(Inode("t.txt"), before);

  r = Edit(Json{
      {"path", "t.txt"}, {"old_string", "x = 1"}, {"new_string", "x = 3"}, {"replace_all", true}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Edited " + path + ": replaced 1 lines with 1 lines");
  EXPECT_EQ(dir_.Read("t.txt"), "x = 3\ny = 2\nx = 3\n");

  r = Edit(Json{{"path", "t.txt"}, {"old_string", "nothing"}, {"new_string", "z"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Error in " + path + ": oldString not found in content");
}

// Every one of these inputs gives the same answer: null arguments, missing keys, non-string
// values, and an empty path or old_string. The file stays as it was.
TEST_F(EditToolsTest, EditRequiresPathAndOldString) {
  dir_.Write("a.txt", "abc");
  const std::vector<Json> inputs = {
      Json(),  // no arguments at all
      Json::object(),
      Json{{"path", 7}, {"old_string", "a"}},
      Json{{"path", nullptr}, {"old_string", "a"}},
      Json{{"path", "a.txt"}},
      Json{{"path", "a.txt"}, {"old_string", ""}},
      Json{{"path", "a.txt"}, {"old_string", true}},
      Json{{"path", ""}, {"old_string", "a"}},
  };
  for (const Json& in : inputs) {
    ToolResult r = Edit(in);
    EXPECT_TRUE(r.IsError) << in.dump();
    EXPECT_EQ(r.Output, "Error: path and old_string are required") << in.dump();
  }
  EXPECT_EQ(dir_.Read("a.txt"), "abc");
}

// A directory, a FIFO and a missing file each fail with their own read error. multiedit with an
// empty edits list still reads the file, so it reports the same errors.
TEST_F(EditToolsTest, UnreadableFiles) {
  ASSERT_EQ(mkdir(dir_.Join("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir_.Join("pipe").c_str(), 0644), 0);
  struct Case {
    std::string rel, want;
  };
  const std::vector<Case> cases = {
      {"missing.txt",
       "Error reading file: open " + dir_.Join("missing.txt") + ": no such file or directory"},
      {"sub", "Error reading file: read " + dir_.Join("sub") + ": is a directory"},
      // Reading a FIFO would wait for a writer forever.
      {"pipe", "Error reading file: " + dir_.Join("pipe") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    ToolResult r = Edit(Json{{"path", c.rel}, {"old_string", "a"}, {"new_string", "b"}});
    EXPECT_TRUE(r.IsError) << c.rel;
    EXPECT_EQ(r.Output, c.want);
    r = MultiEdit(Json{{"path", c.rel}, {"edits", Json::array()}});
    EXPECT_TRUE(r.IsError) << c.rel;
    EXPECT_EQ(r.Output, c.want);
  }
}

// old_string is the trimmed process name the file holds, so the match succeeds and only the write
// back can fail.
TEST_F(EditToolsTest, WriteFailure) {
  // A file whose directory takes no new entries: the replacement file cannot
  // be created. /proc holds such files even for root.
  std::string path = "/proc/self/comm";
  auto content = platform::ReadFile(path);
  if (!content || content->empty()) GTEST_SKIP() << "no /proc/self/comm";
  std::string name(platform::TrimSpace(*content));
  for (const ToolDef* def : {&edit_, &multi_}) {
    Json input{{"path", path}, {"old_string", name}, {"new_string", "Z"}};
    // The same pair is wrapped as a one-element edits list for multiedit.
    if (def == &multi_) input = Json{{"path", path}, {"edits", Json::array({input})}};
    ToolResult r = Run(*def, input);
    EXPECT_TRUE(r.IsError) << def->Name;
    EXPECT_THAT(r.Output, StartsWith("Error writing file: ")) << def->Name;
    // A failed write replaces the "Applied" summary instead of being appended to it.
    EXPECT_THAT(r.Output, ::testing::Not(HasSubstr("Applied"))) << def->Name;
  }
}

// Both tools rewrite a file with mode 0750, and its permission bits must come through unchanged.
TEST_F(EditToolsTest, BothToolsKeepTheFileMode) {
  dir_.Write("run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(chmod(dir_.Join("run.sh").c_str(), 0750), 0);
  ToolResult r = Edit(Json{{"path", "run.sh"}, {"old_string", "old"}, {"new_string", "new"}});
  ASSERT_FALSE(r.IsError) << r.Output;
  r = MultiEdit(
      Json{{"path", "run.sh"}, {"edits", {{{"old_string", "new"}, {"new_string", "newer"}}}}});
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(dir_.Read("run.sh"), "#!/bin/sh\necho newer\n");
  EXPECT_EQ(Stat("run.sh").st_mode & 07777, 0750u);
}

// Builds the edits array from (old, new) pairs in the given order.
Json Edits(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::array();
  for (const auto& [o, n] : pairs) out.push_back({{"old_string", o}, {"new_string", n}});
  return out;
}

// The middle edit fails, yet the first and third still apply and are written. Since some applied,
// the result is not an error and lists the failure as "Edit 2".
TEST_F(EditToolsTest, MultiEditAppliesInOrderAndListsFailures) {
  dir_.Write("m.txt", "one\ntwo\nthree\n");
  const std::string path = dir_.Join("m.txt");
  ToolResult r = MultiEdit(
      Json{{"path", "m.txt"}, {"edits", Edits({{"one", "1"}, {"missing", "x"}, {"three", "3"}})}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output,
            "Applied 2/3 edits to " + path + "\nErrors:\nEdit 2: oldString not found in content");
  EXPECT_EQ(dir_.Read("m.txt"), "1\ntwo\n3\n");

  // Later edits see what earlier ones inserted.
  r = MultiEdit(
      Json{{"path", "m.txt"}, {"edits", Edits({{"two", "deux\nzwei"}, {"zwei", "dos"}})}});
  // The second edit matched "zwei", which exists only because the first edit inserted it.
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Applied 2/2 edits to " + path);
  EXPECT_EQ(dir_.Read("m.txt"), "1\ndeux\ndos\n3\n");
}

// None of these calls may write the file, so after all four its content and inode are still the
// original ones.
TEST_F(EditToolsTest, MultiEditNothingAppliedLeavesFileAlone) {
  dir_.Write("m.txt", "a a\nb\n");
  const std::string path = dir_.Join("m.txt");
  ino_t before = Inode("m.txt");
  struct Case {
    std::string name;
    Json edits;
    std::string want;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"every edit fails", Edits({{"zzz", "y"}, {"a", "c"}}),
       "Applied 0/2 edits to " + path +
           "\nErrors:\nEdit 1: oldString not found in content\nEdit 2: " +
           std::string(kMultipleMatchesMessage),
       true},
      {"empty list", Json::array(), "Applied 0/0 edits to " + path, false},
      {"null list", Json(), "Applied 0/0 edits to " + path, false},
      // An empty old_string goes through the chain: never a unique match.
      {"missing keys give empty texts", Json::array({Json::object()}),
       "Applied 0/1 edits to " + path +
           "\nErrors:\nEdit 1: " + std::string(kMultipleMatchesMessage),
       true},
  };
  for (const auto& c : cases) {
    ToolResult r = MultiEdit(Json{{"path", "m.txt"}, {"edits", c.edits}});
    EXPECT_EQ(r.IsError, c.is_error) << c.name;
    EXPECT_EQ(r.Output, c.want) << c.name;
  }
  EXPECT_EQ(dir_.Read("m.txt"), "a a\nb\n");
  EXPECT_EQ(Inode("m.txt"), before);
}

// Every case is refused, and no call may touch the file.
TEST_F(EditToolsTest, MultiEditInputErrors) {
  dir_.Write("m.txt", "abc");
  struct Case {
    std::string name;
    Json input;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"no arguments", Json(), "Error: path is required"},
      {"path not a text", Json{{"path", 1}, {"edits", Json::array()}}, "Error: path is required"},
      {"no edits key", Json{{"path", "m.txt"}}, "Error: edits array is required"},
      {"edits an object", Json{{"path", "m.txt"}, {"edits", Json::object()}},
       "Error parsing edits: "},
      {"element not an object", Json{{"path", "m.txt"}, {"edits", Json::array({1})}},
       "Error parsing edits: "},
      {"field of the wrong type",
       Json{{"path", "m.txt"}, {"edits", Json::array({{{"old_string", 5}}})}},
       "Error parsing edits: "},
      // Input faults are reported before the file is read.
      {"missing file with bad edits", Json{{"path", "nope"}, {"edits", "x"}},
       "Error parsing edits: "},
  };
  for (const auto& c : cases) {
    ToolResult r = MultiEdit(c.input);
    EXPECT_TRUE(r.IsError) << c.name;
    EXPECT_THAT(r.Output, StartsWith(c.want_prefix)) << c.name;
    // A parse error must carry a description after its prefix, not just the prefix.
    if (c.want_prefix == "Error parsing edits: ") {
      EXPECT_GT(r.Output.size(), c.want_prefix.size()) << c.name << ": no description";
    }
  }
  EXPECT_EQ(dir_.Read("m.txt"), "abc");
}

// Line feeds in a replacement become CRLF when every break in the matched region is CRLF. A region
// without breaks follows the file's first line ending.
TEST_F(EditToolsTest, CRLFFilesKeepTheirEndings) {
  const std::string file = "one\r\n  two\r\nthree\r\nfour\r\n";
  struct Case {
    const char* name;
    std::string old_string, new_string, want;
  };
  // Trimmed case: the region "  two\r\nthree\r" has one break, a CRLF, so the breaks in
  // "TWO\nTHREE\nMORE" become CRLF. Since the region ends in "\r", one more "\r" is added, and the
  // file's own "\n" after the region completes the last CRLF.
  const std::vector<Case> cases = {
      {"trimmed-line match, plain breaks", "two\nthree", "TWO\nTHREE\nMORE",
       "one\r\nTWO\r\nTHREE\r\nMORE\r\nfour\r\n"},
      {"exact CRLF match", "two\r\nthree", "2\r\n3", "one\r\n  2\r\n3\r\nfour\r\n"},
      {"within one line", "thr", "T\nH", "one\r\n  two\r\nT\r\nHee\r\nfour\r\n"},
      // As in a plain file, the break after the region stays: an empty line.
      {"lines emptied", "two\nthree", "", "one\r\n\r\nfour\r\n"},
  };
  for (const Case& c : cases) {
    dir_.Write("crlf.txt", file);
    ToolResult r = Edit(
        Json{{"path", "crlf.txt"}, {"old_string", c.old_string}, {"new_string", c.new_string}});
    EXPECT_FALSE(r.IsError) << c.name << ": " << r.Output;
    EXPECT_EQ(dir_.Read("crlf.txt"), c.want) << c.name;
  }
  dir_.Write("crlf.txt", file);
  ToolResult r =
      MultiEdit(Json{{"path", "crlf.txt"},
                     {"edits", Json::array({{{"old_string", "one\ntwo"}, {"new_string", "1\n2"}},
                                            {{"old_string", "four"}, {"new_string", "4\n5"}}})}});
  // "four" has no break, but the file uses CRLF, so "4\n5" is written as "4\r\n5".
  EXPECT_EQ(dir_.Read("crlf.txt"), "1\r\n2\r\nthree\r\n4\r\n5\r\n") << r.Output;
  // A plain file stays plain.
  dir_.Write("lf.txt", "a\nb\n");
  (void)Edit(Json{{"path", "lf.txt"}, {"old_string", "a"}, {"new_string", "x\ny"}});
  // A file with plain breaks gets the replacement's breaks unchanged.
  EXPECT_EQ(dir_.Read("lf.txt"), "x\ny\nb\n");
}

// Checks the names, the required keys and the nested item schema that the model is shown.
TEST_F(EditToolsTest, Definitions) {
  EXPECT_EQ(edit_.Name, "edit");
  EXPECT_EQ(edit_.Parameters["required"], Json::array({"path", "old_string", "new_string"}));
  EXPECT_EQ(edit_.Parameters["properties"]["replace_all"]["type"], "boolean");
  EXPECT_EQ(multi_.Name, "multiedit");
  EXPECT_EQ(multi_.Parameters["required"], Json::array({"path", "edits"}));
  const Json& items = multi_.Parameters["properties"]["edits"]["items"];
  EXPECT_EQ(items["type"], "object");
  EXPECT_EQ(items["required"], Json::array({"old_string", "new_string"}));
  EXPECT_FALSE(items.contains("description"));
}

}  // namespace
}  // namespace nimbo::tool
