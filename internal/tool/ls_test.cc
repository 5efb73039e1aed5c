/*
 * Tests the ls tool through its Execute function on a temporary directory. They fix the exact tree
 * drawing, including bytewise order, connectors and prefixes, skipped directories, symlinks shown
 * as files and the depth cutoff. They also cover the empty and failure messages, the 100-entry
 * limit and the unit table of formatSize.
 */
#include "internal/tool/ls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::StartsWith;

class LsToolTest : public ::testing::Test {
 protected:
  // With no work_dir given, the temporary directory is used, so relative paths land inside it.
  ToolResult Ls(const Json& input, std::string work_dir = "") {
    if (work_dir.empty()) work_dir = dir_.path();
    auto r = def_.Execute(Context(), {.WorkDir = work_dir}, input);
    EXPECT_TRUE(r) << "ls returned an error value";
    return r ? *r : ToolResult{};
  }

  testing::TempDir dir_;
  ToolDef def_ = LsTool();
};

TEST_F(LsToolTest, DrawsTree) {
  // 1536 bytes shows as 1.5KB, while 1023 bytes below stays in plain bytes.
  dir_.Write("b.txt", std::string(1536, 'b'));
  dir_.Write("Z.md", "zz");  // bytewise: upper case sorts first
  dir_.Write("src/main.cc", std::string(1023, 'm'));
  dir_.Write("src/lib/util.cc", "u");
  dir_.Write("src/lib/deep/too_deep.cc", "t");
  dir_.Write("node_modules/x.js", "x");
  dir_.Write(".vscode/settings.json", "{}");
  dir_.Write("vendor", "a file named like an ignored directory");
  // The link points at src but is listed as a 3-byte entry with no children, because links are
  // never followed.
  ASSERT_EQ(symlink("src", dir_.Join("link").c_str()), 0);

  ToolResult r = Ls(Json::object());
  EXPECT_FALSE(r.IsError);
  // .vscode is not in the ignored set and is listed, while node_modules is dropped. deep/ sits at
  // the default depth limit, so it shows without its file.
  EXPECT_EQ(r.Output, "Directory: " + dir_.path() +
                          "\n\n"
                          "├── .vscode/\n"
                          "│   └── settings.json  2B\n"
                          "├── Z.md  2B\n"
                          "├── b.txt  1.5KB\n"
                          "├── link  3B\n"
                          "├── src/\n"
                          "│   ├── lib/\n"
                          "│   │   ├── deep/\n"
                          "│   │   └── util.cc  1B\n"
                          "│   └── main.cc  1023B\n"
                          "└── vendor  38B");

  // The depth 1.9 is cut to 1, so only the direct entries of src show and lib/ appears without
  // children.
  ToolResult shallow = Ls(Json{{"path", "src"}, {"depth", 1.9}});
  EXPECT_EQ(shallow.Output, "Directory: " + dir_.Join("src") +
                                "\n\n"
                                "├── lib/\n"
                                "└── main.cc  1023B");
}

TEST_F(LsToolTest, IgnoredLastEntryStillCountsAsLast) {
  dir_.Write("notes.txt", "");
  dir_.Write("vendor/pkg.go", "p");
  ToolResult r = Ls(Json{{"path", dir_.path()}});
  // vendor sorts after notes.txt and is skipped, yet notes.txt keeps the ├── connector because the
  // last position is judged over all entries.
  EXPECT_EQ(r.Output, "Directory: " + dir_.path() + "\n\n├── notes.txt  0B");
}

TEST_F(LsToolTest, EmptyAndDepthZero) {
  // Null input means no path and the default depth, applied to the empty temporary directory.
  EXPECT_EQ(Ls(Json()).Output, "Directory is empty: " + dir_.path());
  // depth 0.5 is cut to 0: nothing is read, not even a missing root.
  ToolResult r = Ls(Json{{"path", "missing"}, {"depth", 0.5}});
  // Depth 0 answers before anything is opened, so even a missing root is not an error.
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "Directory is empty: " + dir_.Join("missing"));
}

TEST_F(LsToolTest, Failures) {
  ToolResult missing = Ls(Json{{"path", "missing"}});
  EXPECT_TRUE(missing.IsError);
  EXPECT_THAT(missing.Output, StartsWith("Error listing directory: "));
  EXPECT_THAT(missing.Output, ::testing::HasSubstr("no such file or directory"));

  dir_.Write("file.txt", "f");
  ToolResult file = Ls(Json{{"path", "file.txt"}});
  // A regular file as the root is reported as a listing error.
  EXPECT_TRUE(file.IsError);
  EXPECT_THAT(file.Output, StartsWith("Error listing directory: "));
}

TEST_F(LsToolTest, StopsAtHundredEntries) {
  for (int i = 0; i < 100; ++i) dir_.Write(fmt::format("exact/f{:03}", i), "");
  ToolResult exact = Ls(Json{{"path", "exact"}});
  // Exactly 100 files are all shown, and the truncation note still follows.
  EXPECT_THAT(exact.Output, ::testing::EndsWith("└── f099  0B\n\n... (truncated at 100 entries)"));

  // The limit cuts inside a subdirectory, wherever the walk stands.
  for (int i = 0; i < 120; ++i) dir_.Write(fmt::format("many/d/f{:03}", i), "");
  ToolResult many = Ls(Json{{"path", "many"}});
  EXPECT_THAT(many.Output,
              ::testing::EndsWith("    ├── f098  0B\n\n... (truncated at 100 entries)"));
  // Expected layout: line one is d/ and then f000 to f098, making 100 entries. The header adds 2
  // newlines, the 100 joined lines add 99, and the note adds 2.
  size_t lines = std::count(many.Output.begin(), many.Output.end(), '\n');
  EXPECT_EQ(lines, 2u + 100u - 1u + 2u);
}

TEST(FormatSizeTest, Units) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {1073741823, "1024.0MB"},
      {1073741824, "1.0GB"},
      {5LL << 40, "5120.0GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace nimbo::tool
