/*
 * Runs the write tool through its Execute with a temporary directory as WorkDir, checking the
 * Created and Updated reports with their line and byte counts, creation of parent directories,
 * kept permission bits, empty content, and the error texts for bad paths.
 */
#include "internal/tool/write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::StartsWith;

class WriteToolTest : public ::testing::Test {
 protected:
  // Relative paths resolve inside the temporary directory.
  ToolResult Write(const Json& input) {
    auto r = def_.Execute(Context(), {.WorkDir = dir_.path()}, input);
    EXPECT_TRUE(r) << "write returned an error value";
    return r ? *r : ToolResult{};
  }
  // Masked to the permission bits, so file-type bits do not disturb the comparisons.
  mode_t Mode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(stat(dir_.Join(rel).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  testing::TempDir dir_;
  ToolDef def_ = WriteTool();
};

TEST_F(WriteToolTest, CreatesWithParentsThenUpdates) {
  // Fixes the umask so the expected 0644 and 0755 do not depend on the runner.
  mode_t old_mask = umask(022);
  ToolResult r = Write(Json{{"path", "a/b/c.txt"}, {"content", "x\ny\n"}});
  EXPECT_FALSE(r.IsError);
  // Two newlines plus one give 3 lines; the bytes are x, newline, y, newline.
  EXPECT_EQ(r.Output, "Created " + dir_.Join("a/b/c.txt") + " (3 lines, 4 bytes)");
  EXPECT_EQ(dir_.Read("a/b/c.txt"), "x\ny\n");
  EXPECT_EQ(Mode("a/b/c.txt"), 0644u);
  EXPECT_EQ(Mode("a/b"), 0755u);

  r = Write(Json{{"path", "a/b/c.txt"}, {"content", "one"}});
  EXPECT_EQ(r.Output, "Updated " + dir_.Join("a/b/c.txt") + " (1 lines, 3 bytes)");
  EXPECT_EQ(dir_.Read("a/b/c.txt"), "one");
  umask(old_mask);
}

TEST_F(WriteToolTest, KeepsExistingMode) {
  dir_.Write("run.sh", "old");
  ASSERT_EQ(chmod(dir_.Join("run.sh").c_str(), 0750), 0);
  // An absolute path is accepted as well as a relative one.
  ToolResult r = Write(Json{{"path", dir_.Join("run.sh")}, {"content", "#!/bin/sh\n"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(dir_.Read("run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Mode("run.sh"), 0750u);
}

TEST_F(WriteToolTest, MissingContentWritesEmptyFile) {
  dir_.Write("full.txt", "data");
  // Absent content and numeric content both write an empty file, counted as 1 line and 0 bytes.
  for (const Json& content : {Json(), Json(42)}) {
    Json input{{"path", "full.txt"}};
    if (!content.is_null()) input["content"] = content;
    ToolResult r = Write(input);
    EXPECT_EQ(r.Output, "Updated " + dir_.Join("full.txt") + " (1 lines, 0 bytes)");
    EXPECT_EQ(dir_.Read("full.txt"), "");
  }
}

TEST_F(WriteToolTest, Failures) {
  for (const Json& input : {Json(), Json{{"path", ""}}, Json{{"path", 3}, {"content", "x"}}}) {
    ToolResult r = Write(input);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Error: path is required");
  }
  dir_.Write("file", "f");
  ToolResult under_file = Write(Json{{"path", "file/x.txt"}, {"content", "x"}});
  EXPECT_TRUE(under_file.IsError);
  EXPECT_THAT(under_file.Output, StartsWith("Error creating directories: "));

  dir_.Write("adir/keep", "k");
  // Writing onto an existing directory fails and leaves its contents untouched.
  ToolResult onto_dir = Write(Json{{"path", "adir"}, {"content", "x"}});
  EXPECT_TRUE(onto_dir.IsError);
  EXPECT_THAT(onto_dir.Output, StartsWith("Error writing file: "));
  EXPECT_EQ(dir_.Read("adir/keep"), "k");
}

}  // namespace
}  // namespace nimbo::tool
