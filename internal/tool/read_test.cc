/*
 * Runs the read tool through its ToolDef::Execute against files written into a fresh temporary
 * directory, and compares whole answers, headers included. The window cases trace how line counts,
 * 1-based offsets, limits and the 51200-byte bound come out of the reader. Other cases check
 * failures, similar-name suggestions, attachments, binary refusal and non-regular files. One test
 * checks that a window of a multi-gigabyte sparse file raises peak memory by little.
 */
#include "internal/tool/read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/crypto.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::StartsWith;

// Each test gets its own TempDir and ReadTool; Read sets WorkDir to that directory, so relative
// paths resolve inside it.
class ReadToolTest : public ::testing::Test {
 protected:
  ToolResult Read(const Json& input, std::string message_id = "") {
    ToolContext tctx{
        .SessionID = "ses", .MessageID = std::move(message_id), .WorkDir = dir_.path()};
    // Tool failures come back as a ToolResult with IsError set, so an error value here is itself a
    // failure; an empty ToolResult lets the test go on.
    auto r = def_.Execute(Context(), tctx, input);
    EXPECT_TRUE(r) << "read returned an error value";
    return r ? *r : ToolResult{};
  }
  ToolResult ReadPath(const std::string& rel) { return Read(Json{{"path", rel}}); }

  testing::TempDir dir_;
  ToolDef def_ = ReadTool();
};

TEST_F(ReadToolTest, Windows) {
  dir_.Write("three.txt", "a\nb\nc");
  // The final break leaves an empty third line, so the total is 3, not 2.
  dir_.Write("two_nl.txt", "x\ny\n");
  // An empty file is still one empty line, ended by Finish.
  dir_.Write("empty.txt", "");
  dir_.Write("crlf.txt", "a\r\nb");
  const std::string three = dir_.Join("three.txt");
  struct Case {
    Json input;
    std::string want;
    bool is_error = false;
  };
  const Case cases[] = {
      {Json{{"path", "three.txt"}},
       "File: " + three + " (3 lines total, showing lines 1-3)\n\n   1 | a\n   2 | b\n   3 | c"},
      {Json{{"path", "empty.txt"}},
       "File: " + dir_.Join("empty.txt") + " (1 lines total, showing lines 1-1)\n\n   1 | "},
      {Json{{"path", "two_nl.txt"}},
       "File: " + dir_.Join("two_nl.txt") +
           " (3 lines total, showing lines 1-3)\n\n   1 | x\n   2 | y\n   3 | "},
      {Json{{"path", "crlf.txt"}},
       "File: " + dir_.Join("crlf.txt") +
           " (2 lines total, showing lines 1-2)\n\n   1 | a\r\n   2 | b"},
      // offset 0, negative, text: line 1; 2.9 is cut to 2.
      {Json{{"path", "three.txt"}, {"offset", 0}, {"limit", 1}},
       "File: " + three + " (3 lines total, showing lines 1-1)\n\n   1 | a"},
      {Json{{"path", "three.txt"}, {"offset", -4}, {"limit", 1}},
       "File: " + three + " (3 lines total, showing lines 1-1)\n\n   1 | a"},
      {Json{{"path", "three.txt"}, {"offset", "2"}, {"limit", 1}},
       "File: " + three + " (3 lines total, showing lines 1-1)\n\n   1 | a"},
      {Json{{"path", "three.txt"}, {"offset", 2.9}, {"limit", 1.7}},
       "File: " + three + " (3 lines total, showing lines 2-2)\n\n   2 | b"},
      // limit 0 or negative: the default.
      {Json{{"path", "three.txt"}, {"offset", 2}, {"limit", 0}},
       "File: " + three + " (3 lines total, showing lines 2-3)\n\n   2 | b\n   3 | c"},
      {Json{{"path", "three.txt"}, {"limit", -1}},
       "File: " + three + " (3 lines total, showing lines 1-3)\n\n   1 | a\n   2 | b\n   3 | c"},
      // Past the end: a message, not an error.
      {Json{{"path", "three.txt"}, {"offset", 10}}, "Offset 10 exceeds file length (3 lines)"},
      {Json{{"path", "three.txt"}, {"offset", 4}}, "Offset 4 exceeds file length (3 lines)"},
      // Numbers far beyond any count stay within the file.
      {Json{{"path", "three.txt"}, {"offset", 1e300}},
       "Offset 9223372036854775807 exceeds file length (3 lines)"},
      {Json{{"path", "three.txt"}, {"offset", 3}, {"limit", 1e300}},
       "File: " + three + " (3 lines total, showing lines 3-3)\n\n   3 | c"},
  };
  // The dumped input names the failing case.
  for (const auto& c : cases) {
    ToolResult r = Read(c.input);
    EXPECT_EQ(r.Output, c.want) << c.input.dump();
    EXPECT_EQ(r.IsError, c.is_error) << c.input.dump();
  }
}

TEST_F(ReadToolTest, WideLineNumbersAreNotCut) {
  std::string content;
  // 10001 lines each ending in a break make 10002 lines; "{:>4}" only pads, so five-digit numbers
  // widen the column.
  for (int i = 1; i <= 10001; ++i) content += "l" + std::to_string(i) + "\n";
  dir_.Write("big.txt", content);
  ToolResult r = Read(Json{{"path", "big.txt"}, {"offset", 9999}, {"limit", 3}});
  EXPECT_EQ(r.Output, "File: " + dir_.Join("big.txt") +
                          " (10002 lines total, showing lines 9999-10001)\n\n"
                          "9999 | l9999\n10000 | l10000\n10001 | l10001");
}

TEST_F(ReadToolTest, TruncatesAt51200Bytes) {
  // One line: "   1 | " is 7 bytes.
  dir_.Write("exact.txt", std::string(51200 - 7, 'x'));
  // "   1 | " plus 51193 bytes is exactly 51200, not over the bound; 51194 makes 51201, so the
  // text is cut back to 51200, dropping one 'x', and the note is added.
  dir_.Write("over.txt", std::string(51200 - 6, 'x'));
  ToolResult exact = ReadPath("exact.txt");
  ToolResult over = ReadPath("over.txt");
  const std::string note = "\n... (truncated, file too large)";
  auto header = [&](const char* name) {
    return "File: " + dir_.Join(name) + " (1 lines total, showing lines 1-1)\n\n";
  };
  EXPECT_EQ(exact.Output, header("exact.txt") + "   1 | " + std::string(51200 - 7, 'x'));
  EXPECT_EQ(over.Output, header("over.txt") + "   1 | " + std::string(51200 - 7, 'x') + note);
}

TEST_F(ReadToolTest, Failures) {
  dir_.Write("sub/f.txt", "x");
  EXPECT_EQ(Read(Json()).Output, "Error: path is required");
  EXPECT_TRUE(Read(Json()).IsError);
  // A non-string, null or empty path all count as missing.
  EXPECT_EQ(Read(Json{{"path", 5}}).Output, "Error: path is required");
  EXPECT_EQ(Read(Json{{"path", nullptr}}).Output, "Error: path is required");
  EXPECT_EQ(Read(Json{{"path", ""}}).Output, "Error: path is required");

  ToolResult d = ReadPath("sub");
  EXPECT_TRUE(d.IsError);
  EXPECT_EQ(d.Output, "Error reading file: read " + dir_.Join("sub") + ": is a directory");

  // A path through a regular file is an error, but not answered as "not found".
  ToolResult nd = ReadPath("sub/f.txt/inner");
  EXPECT_TRUE(nd.IsError);
  EXPECT_THAT(nd.Output, StartsWith("Error reading file: "));
}

TEST_F(ReadToolTest, NotFoundSuggestsSimilarNames) {
  dir_.Write("README.md", "r");
  dir_.Write("notes.txt", "n");
  dir_.Write("bread.md", "b");
  dir_.Write("reader/x", "d");  // directories are suggested too
  // The needle is the first three letters of the base, lower-cased: "rea" matches README.md,
  // bread.md and the directory reader, not notes.txt.
  ToolResult r = ReadPath("readme.txt");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "File not found: " + dir_.Join("readme.txt") +
                          "\nDid you mean: README.md, bread.md, reader");

  ToolResult none = ReadPath("zzz");
  EXPECT_EQ(none.Output, "File not found: " + dir_.Join("zzz"));
  // The directory cannot be listed, so no suggestion line follows.
  ToolResult no_dir = ReadPath("missing/readme.txt");
  EXPECT_EQ(no_dir.Output, "File not found: " + dir_.Join("missing/readme.txt"));
  EXPECT_TRUE(no_dir.IsError);
}

TEST_F(ReadToolTest, RelativePathMayClimbOut) {
  dir_.Write("a/f.txt", "hi");
  // a/b is never written; "../f.txt" still resolves to a/f.txt, and the default ToolContext lets a
  // file outside WorkDir be read.
  ToolContext tctx{.WorkDir = dir_.Join("a/b")};
  auto r = def_.Execute(Context(), tctx, Json{{"path", "../f.txt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output,
            "File: " + dir_.Join("a/f.txt") + " (1 lines total, showing lines 1-1)\n\n   1 | hi");
}

TEST_F(ReadToolTest, ImagesAndPdfsAreAttachments) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  // The extension is lower-cased before lookup, so .PNG still gets image/png.
  dir_.Write("pic.PNG", png);
  dir_.Write("doc.pdf", "%PDF-1.4 binary\x01\x02");
  ToolResult img = Read(Json{{"path", "pic.PNG"}});
  EXPECT_FALSE(img.IsError);
  EXPECT_EQ(img.Output, "Image read successfully");
  ASSERT_EQ(img.Attachments.size(), 1u);
  const FileAttachment& a = img.Attachments[0];
  EXPECT_EQ(a.ID, "pic.PNG");
  EXPECT_EQ(a.Filename, "pic.PNG");
  EXPECT_EQ(a.Type, "file");
  EXPECT_EQ(a.MIME, "image/png");
  EXPECT_EQ(a.SessionID, "ses");
  EXPECT_EQ(a.MessageID, "");
  EXPECT_EQ(a.URL, "data:image/png;base64," + platform::Base64Encode(png));

  // The message id comes from the call's context; the PDF's control bytes are not checked, since
  // attachments skip the binary test.
  ToolResult pdf = Read(Json{{"path", "doc.pdf"}}, "msg1");
  EXPECT_FALSE(pdf.IsError);
  EXPECT_EQ(pdf.Output, "PDF read successfully");
  ASSERT_EQ(pdf.Attachments.size(), 1u);
  EXPECT_EQ(pdf.Attachments[0].MIME, "application/pdf");
  EXPECT_EQ(pdf.Attachments[0].MessageID, "msg1");
  EXPECT_THAT(pdf.Attachments[0].URL, StartsWith("data:application/pdf;base64,JVBERi0x"));
}

TEST_F(ReadToolTest, BinaryFilesAreRefused) {
  // SVG has an image MIME type but is read as text, not attached.
  dir_.Write("icon.svg", "<svg></svg>");
  // Refused by its extension alone, whatever it holds.
  dir_.Write("data.dat", "plain text");
  dir_.Write("zero.txt", std::string("ab\0cd", 5));
  // The zero byte sits at offset 4096, just past the probed 4096 bytes, so the file passes as
  // text.
  dir_.Write("late_zero.txt", std::string(4096, 'a') + std::string("\0", 1));
  EXPECT_THAT(ReadPath("icon.svg").Output, ::testing::EndsWith("   1 | <svg></svg>"));
  for (const char* name : {"data.dat", "zero.txt"}) {
    ToolResult r = ReadPath(name);
    EXPECT_TRUE(r.IsError) << name;
    EXPECT_EQ(r.Output, "Cannot read binary file: " + dir_.Join(name));
  }
  EXPECT_FALSE(ReadPath("late_zero.txt").IsError);
}

long MaxRssKiB() {
  // ru_maxrss is the process's peak resident size, so the difference only shows growth beyond the
  // earlier peak.
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A window of a huge file reads what it shows, not the file.
TEST_F(ReadToolTest, HugeFilesCostWhatTheWindowShows) {
  std::string head;
  for (int i = 1; i <= 10000; ++i) head += "line " + std::to_string(i) + "\n";
  dir_.Write("huge.log", head);
  // The file grows to 2 GiB of zero bytes after 10000 text lines; the probe sees only text.
  ASSERT_EQ(truncate(dir_.Join("huge.log").c_str(), int64_t{2} << 30), 0);
  const long before = MaxRssKiB();
  ToolResult r = Read(Json{{"path", "huge.log"}, {"offset", 100}, {"limit", 3}});
  EXPECT_LT(MaxRssKiB() - before, 256 * 1024) << "the file was loaded";
  EXPECT_EQ(r.Output, "File: " + dir_.Join("huge.log") +
                          " (at least 10001 lines, showing lines 100-102)\n\n"
                          " 100 | line 100\n 101 | line 101\n 102 | line 102");

  // One line of megabytes shows its head.
  dir_.Write("one-line.js", std::string(3 << 20, 'x'));
  // A 3 MiB line keeps only a head of 51201 bytes, is shown and cut; its count comes from Finish.
  r = ReadPath("one-line.js");
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("File: " + dir_.Join("one-line.js") +
                                   " (1 lines total, showing lines 1-1)\n\n   1 | xxx"));
  EXPECT_LT(r.Output.size(), 52 * 1024u);

  // Images go into the conversation whole: too large ones are refused.
  dir_.Write("big.png", "\x89PNG");
  // 30 << 20 is 31457280 bytes, over the 20 << 20 limit; the size from stat is refused before any
  // byte is read.
  ASSERT_EQ(truncate(dir_.Join("big.png").c_str(), int64_t{30} << 20), 0);
  r = ReadPath("big.png");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Image too large to attach: " + dir_.Join("big.png") +
                          " is 31457280 bytes, the limit is 20971520 bytes");
}

TEST(BinaryTest, ControlByteRatio) {
  // 3 of 10 control bytes is exactly 0.3: text. 4 of 10: binary.
  EXPECT_FALSE(isBinaryFile(".txt",
                            "\x01\x02\x03"
                            "abcdefg"));
  EXPECT_TRUE(isBinaryFile(".txt",
                           "\x01\x02\x03\x1f"
                           "abcdef"));
  // Tab, newline, CR, form feed, DEL and high bytes are not control bytes.
  EXPECT_FALSE(isBinaryFile(".txt", "\t\n\r\f\v\x7f\x80\xff"));
  // Empty content is text, and returns before the ratio is computed.
  EXPECT_FALSE(isBinaryFile(".txt", ""));
  EXPECT_TRUE(isBinaryFile(".o", ""));
  EXPECT_EQ(getMIMEType(".webp"), "image/webp");
  EXPECT_EQ(getMIMEType(".xyz"), "application/octet-stream");
  EXPECT_EQ(getMIMEType(""), "application/octet-stream");
}

TEST_F(ReadToolTest, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = dir_.Join("pipe");
  // A FIFO with no writer would hang a blocking read; it and /dev/zero, which never ends, must be
  // refused as not regular.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ToolResult r = ReadPath("pipe");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Error reading file: " + fifo + ": not a regular file");
  ToolResult dev = Read(Json{{"path", "/dev/zero"}});
  EXPECT_TRUE(dev.IsError);
  EXPECT_EQ(dev.Output, "Error reading file: /dev/zero: not a regular file");
}

}  // namespace
}  // namespace nimbo::tool
