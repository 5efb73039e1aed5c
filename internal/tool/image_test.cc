/*
 * Tests the Image tool by calling its Execute function with a fresh temporary directory as the
 * work directory, so relative paths resolve inside it. They pin the exact validation messages and
 * the order in which checks run. They also pin the Markdown that describe and encode build from
 * the file bytes, the size, time and format lines of info, and the fixed reports for ocr, question
 * and compare. Expected texts are compared whole or by substring, so any wording change in the
 * tool has to be made here too.
 */
#include "internal/tool/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/crypto.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ImageToolTest : public ::testing::Test {
 protected:
  // Runs the tool with the temporary directory as WorkDir. A Result that holds an error is a test
  // failure, and an empty ToolResult is returned so the later expectations fail instead of
  // dereferencing it.
  ToolResult Image(const Json& input) {
    auto r = def_.Execute(Context(), {.WorkDir = dir_.path()}, input);
    EXPECT_TRUE(r) << "Image returned an error value";
    return r ? *r : ToolResult{};
  }

  testing::TempDir dir_;
  ToolDef def_ = ImageTool();
};

TEST_F(ImageToolTest, InputChecks) {
  struct Case {
    Json input;
    const char* message;
  };
  // The order of the cases shows the order of the checks. A non-string path such as 1 counts as
  // missing. A missing question is reported before the file's existence is looked at. Operation
  // names are case-sensitive. The not-found message repeats the path as given, not the resolved
  // one.
  const Case cases[] = {
      {Json(), "operation parameter is required"},
      {{{"operation", "describe"}}, "path parameter is required for describe"},
      {{{"operation", "ocr"}, {"path", 1}}, "path parameter is required for ocr"},
      {{{"operation", "encode"}}, "path parameter is required for encode"},
      {{{"operation", "info"}}, "path parameter is required for info"},
      {{{"operation", "question"}}, "path parameter is required for question"},
      {{{"operation", "question"}, {"path", "a.png"}},
       "question parameter is required for question operation"},
      {{{"operation", "compare"}}, "paths parameter (array) is required for compare"},
      {{{"operation", "compare"}, {"paths", {"a.png"}}},
       "at least 2 image paths are required for compare"},
      {{{"operation", "Describe"}, {"path", "a.png"}}, "unknown image operation: Describe"},
      {{{"operation", "describe"}, {"path", "pics/x.png"}}, "image file not found: pics/x.png"},
      {{{"operation", "ocr"}, {"path", "pics/x.png"}}, "image file not found: pics/x.png"},
      {{{"operation", "question"}, {"path", "x.png"}, {"question", "?"}},
       "image file not found: x.png"},
  };
  for (const Case& c : cases) {
    ToolResult r = Image(c.input);
    EXPECT_TRUE(r.IsError) << c.input.dump();
    EXPECT_EQ(r.Output, c.message) << c.input.dump();
  }
}

TEST_F(ImageToolTest, Describe) {
  dir_.Write("a.png", "abc");
  // The extra detail key is accepted. The report shows the resolved full path, and 3 bytes give 4
  // base64 characters because every 3 input bytes become 4.
  ToolResult r = Image({{"operation", "describe"}, {"path", "a.png"}, {"detail", "high"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("# Image Analysis: a.png\n\n**File:** " + dir_.Join("a.png") +
                                   "\n**Size:** 3 bytes\n**Base64 Length:** 4 characters\n\n"
                                   "**Note:** This tool prepares images"));
  EXPECT_THAT(r.Output, HasSubstr("\n**Integration:** This requires integrating with provider "
                                  "vision APIs.\n"));

  // The directory itself: found, but not readable as a file.
  r = Image({{"operation", "describe"}, {"path", ""}});
  EXPECT_TRUE(r.IsError);
  // An empty path resolves to the work directory itself, so the existence check passes and only
  // the read fails.
  EXPECT_EQ(r.Output, "failed to read image: read " + dir_.path() + ": is a directory");
}

TEST_F(ImageToolTest, Encode) {
  dir_.Write("abc.png", "abc");
  ToolResult r = Image({{"operation", "encode"}, {"path", "abc.png"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output,
            "# Base64 Encoded: abc.png\n\n**MIME Type:** image/png\n**Original Size:** 3 bytes\n"
            "**Encoded Length:** 4 characters\n\n**Data URI (truncated):**\n"
            "```\ndata:image/png;base64,YWJj\n```\n");

  // 150 bytes encode to 200 characters: the 222-byte URI is cut at 200.
  std::string data;
  // Only the length matters here. The char cast wraps any value, giving 150 bytes that encode to
  // 200 base64 characters.
  for (int i = 0; i < 150; ++i) data += static_cast<char>(i * 7);
  dir_.Write("big.png", data);
  std::string uri = "data:image/png;base64," + platform::Base64Encode(data);
  ASSERT_EQ(uri.size(), 222u);
  r = Image({{"operation", "encode"}, {"path", "big.png"}});
  // Encoded Length counts only the base64 text, not the 22-character data URI prefix.
  EXPECT_THAT(r.Output, HasSubstr("**Encoded Length:** 200 characters\n"));
  EXPECT_THAT(r.Output, HasSubstr("```\n" + uri.substr(0, 200) + "...\n```\n"));

  // A file far larger than what is shown.
  std::string large(1 << 20, 'x');
  dir_.Write("large.gif", large);
  uri = "data:image/gif;base64," + platform::Base64Encode(large);
  r = Image({{"operation", "encode"}, {"path", "large.gif"}});
  // 1048576 bytes form 349526 three-byte groups (the last one partial), and each group becomes 4
  // characters, which gives 1398104.
  EXPECT_THAT(r.Output, HasSubstr("**Original Size:** 1048576 bytes\n"
                                  "**Encoded Length:** 1398104 characters\n"));
  EXPECT_THAT(r.Output, HasSubstr("```\n" + uri.substr(0, 200) + "...\n```\n"));

  struct Mime {
    const char* name;
    const char* mime;
  };
  // The MIME type comes from the extension regardless of case (.JPG, .WEBP). An extension that is
  // not known, such as .svg, and a name with no extension both fall back to image/jpeg.
  for (const Mime& m : {Mime{"icon.svg", "image/jpeg"}, Mime{"photo.JPG", "image/jpeg"},
                        Mime{"noext", "image/jpeg"}, Mime{"photo.WEBP", "image/webp"},
                        Mime{"x.bmp", "image/bmp"}, Mime{"x.gif", "image/gif"}}) {
    dir_.Write(m.name, "z");
    r = Image({{"operation", "encode"}, {"path", m.name}});
    EXPECT_THAT(r.Output, HasSubstr(std::string("**MIME Type:** ") + m.mime + "\n")) << m.name;
  }

  r = Image({{"operation", "encode"}, {"path", "gone.png"}});
  EXPECT_TRUE(r.IsError);
  // Unlike describe, encode has no separate not-found check, so the open error from reading the
  // file surfaces as it is.
  EXPECT_EQ(r.Output,
            "failed to read image: open " + dir_.Join("gone.png") + ": no such file or directory");
}

TEST_F(ImageToolTest, Info) {
  dir_.Write("photo.JPG", std::string(2048, 'j'));
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon counts from zero. tm_isdst of -1 lets mktime pick daylight
  // saving itself, so the modification time set below prints back the same local wall-clock time.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(utime(dir_.Join("photo.JPG").c_str(), &times), 0);

  ToolResult r = Image({{"operation", "info"}, {"path", "photo.JPG"}});
  EXPECT_FALSE(r.IsError);
  // 2048 / 1024 shows as 2.00 KB. The Extension line keeps the case as written, while the Format
  // line maps it regardless of case.
  EXPECT_EQ(r.Output, "# Image Info: photo.JPG\n\n**Full Path:** " + dir_.Join("photo.JPG") +
                          "\n**Size:** 2048 bytes (2.00 KB)\n**Modified:** 2024-03-05 07:08:09\n"
                          "**Extension:** .JPG\n**Format:** JPEG\n"
                          "\n**Note:** For detailed image analysis (dimensions, EXIF, etc.), use "
                          "image processing libraries or tools like ImageMagick.\n");

  dir_.Write("README", "x");
  r = Image({{"operation", "info"}, {"path", "README"}});
  // With no extension, the Extension line is empty and the Format line is left out entirely.
  EXPECT_THAT(r.Output, HasSubstr("**Extension:** \n\n**Note:**"));
  EXPECT_THAT(r.Output, Not(HasSubstr("**Format:**")));

  r = Image({{"operation", "info"}, {"path", ""}});
  // info only stats the path, so the work directory itself succeeds here, where describe fails on
  // the read.
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("**Full Path:** " + dir_.path() + "\n"));

  r = Image({{"operation", "info"}, {"path", "none.png"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output,
            "failed to stat image: stat " + dir_.Join("none.png") + ": no such file or directory");
}

TEST_F(ImageToolTest, FixedReports) {
  mkdir(dir_.Join("shots").c_str(), 0755);
  ToolResult r = Image({{"operation", "ocr"}, {"path", "shots"}});
  // ocr and question only need the path to exist, so a directory is accepted.
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("# OCR: shots\n\n**Note:** OCR requires integration with:\n"));
  EXPECT_THAT(r.Output, HasSubstr("2. Or integrate Tesseract: `tesseract image.png stdout`\n"));

  r = Image({{"operation", "question"}, {"path", "shots"}, {"question", ""}});
  EXPECT_FALSE(r.IsError);
  // An empty question string is accepted; only an absent question key is rejected.
  EXPECT_THAT(r.Output, StartsWith("# Image Q&A: shots\n\n**Question:** \n\n"));
  EXPECT_THAT(r.Output, HasSubstr("3. Return model's answer\n"));

  dir_.Write("one.png", "12345");
  r = Image({{"operation", "compare"}, {"paths", {"one.png", "sub/missing.png", 7}}});
  EXPECT_FALSE(r.IsError);
  // compare never fails on a single entry. Each entry is listed by its base name, a missing file
  // or a non-string entry such as 7 is marked not found, and the count covers every entry.
  EXPECT_EQ(r.Output,
            "# Image Comparison\n\n**Images:** 3\n\n1. one.png (5 bytes)\n"
            "2. missing.png (not found)\n3. 7 (not found)\n"
            "\n**Note:** Image comparison requires vision model integration.\n");
}

}  // namespace
}  // namespace nimbo::tool
