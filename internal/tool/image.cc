/*
 * Implements the Image tool, which takes an operation name and passes the call to one handler; no
 * handler looks at pixels. describe and encode read the whole file through a descriptor that is
 * opened first and judged by tctx.PermitOpened, keeping only the file's length and first bytes.
 * info and compare take status data with JudgedStat, and compare also puts each given path to
 * PermitPath. ocr and question only check that the path exists and return fixed text naming the
 * file. Every path is resolved against WorkDir in a Target, whose given form supplies the
 * extension and the name shown.
 */
#include "internal/tool/image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/crypto.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/tool/git.h"

namespace nimbo::tool {
namespace {

// The number of characters of the data URI that encode prints before cutting it.
constexpr size_t kUriShown = 200;
// Enough file bytes for the shown part of any data URI (every 3 bytes give
// 4 characters), a whole number of 3-byte groups.
constexpr size_t kHeadBytes = (kUriShown / 4 + 1) * 3;
// (200 / 4 + 1) * 3 = 153 bytes, which encode to 204 characters, more than the 200 shown even
// before the prefix is counted.
static_assert(kHeadBytes % 3 == 0);

// Padded base64 length, where every started 3-byte group gives 4 characters: 0 bytes give 0, 1
// byte gives 4, and 4 bytes give 8.
int64_t Base64Length(int64_t n) { return (n + 2) / 3 * 4; }

// What ReadCounting keeps of a file: its full byte count and its head.
struct FileBytes {
  int64_t size = 0;
  std::string head;  // the first kHeadBytes bytes (fewer in a short file)
};

// Reads the whole file through, as a full read would, but keeps only its
// head: the answers need the length and the first bytes, and an image of any
// size must not be held in memory for that. A FIFO without a writer must not
// block the open, and an endless device ends with the call.
Result<FileBytes> ReadCounting(const Context& ctx, const ToolContext& tctx,
                               const std::string& file) {
  // Held, then judged as found, then read through the descriptor held.
  auto opened = platform::OpenPath(file);
  // The path is opened once and every later step works on that open object, so the permission
  // check and the read concern the same file.
  if (!opened) return Fail(opened.error());
  // The check is made on opened->path, the path as opened, not on the name the caller gave.
  if (auto st = tctx.PermitOpened("Image", opened->path); !st) return Fail(st.error());
  auto held = opened->Reopen(O_RDONLY | O_NONBLOCK);
  if (!held) return Fail(held.error());
  // The flag is cleared on the next line, so each read below waits for data instead of returning
  // EAGAIN.
  const int fd = held->get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileBytes out;
  // Reads go in 64 KiB chunks, so memory stays at one buffer plus the head whatever the file's
  // size.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return Fail(platform::PathError("read", file, errno));
    }
    if (n == 0) break;
    // The context is checked after each non-empty read, so a source that never ends stops once the
    // context is done; this is reported as ECANCELED on the path.
    if (ctx.Done()) return Fail(platform::PathError("read", file, ECANCELED));
    if (out.head.size() < kHeadBytes) {
      // Bytes are added only until the head is full. With a first read of 64 KiB, 153 bytes are
      // kept and every later read is only counted.
      out.head.append(buf.data(), std::min(static_cast<size_t>(n), kHeadBytes - out.head.size()));
    }
    out.size += n;
  }
  return out;
}

// One image argument in three forms; resolved is ResolvePath of the given path against WorkDir.
struct Target {
  std::string given;     // the path as the call gave it
  std::string resolved;
  std::string shown;     // last element of the given path
};

Target MakeTarget(const ToolContext& tctx, const std::string& p) {
  return Target{
      .given = p, .resolved = ResolvePath(tctx.WorkDir, p), .shown = platform::path::Base(p)};
}

// Only a lookup that says "no such file" counts as missing; any other
// failure is left for the read to report.
bool NotFound(const Target& t) {
  auto st = platform::Stat(t.resolved);
  return !st && st.error().Is(ErrorCode::kNotFound);
}

ToolResult NotFoundResult(const Target& t) {
  return ErrorResult("image file not found: " + t.given);
}

ToolResult Describe(const Context& ctx, const ToolContext& tctx, const Target& t) {
  // A missing file gets its own message naming the given path; any other failure comes from the
  // read through FileErrorResult.
  if (NotFound(t)) return NotFoundResult(t);
  auto bytes = ReadCounting(ctx, tctx, t.resolved);
  if (!bytes) return FileErrorResult("failed to read image: ", bytes.error());
  // The size reported is the number of bytes actually read, not the size in the file's status
  // data.
  return TextResult(fmt::format(
      "# Image Analysis: {}\n\n"
      "**File:** {}\n"
      "**Size:** {} bytes\n"
      "**Base64 Length:** {} characters\n\n"
      "**Note:** This tool prepares images for vision model analysis.\n\n"
      "To analyze this image, you would:\n"
      "1. Use a vision-capable model (e.g., GPT-4 Vision, Claude 3, Gemini Pro Vision)\n"
      "2. Send the base64-encoded image to the model\n"
      "3. Request description, OCR, or other analysis\n\n"
      "**Integration:** This requires integrating with provider vision APIs.\n",
      t.shown, t.resolved, bytes->size, Base64Length(bytes->size)));
}

// The existence check is the only thing that touches the file; the rest is fixed text with its
// name.
ToolResult Ocr(const Target& t) {
  if (NotFound(t)) return NotFoundResult(t);
  return TextResult(
      fmt::format("# OCR: {}\n\n"
                  "**Note:** OCR requires integration with:\n"
                  "- Vision models (GPT-4 Vision, Claude 3, Gemini Pro Vision)\n"
                  "- Dedicated OCR services (Tesseract, Google Cloud Vision, AWS Textract)\n\n"
                  "**Recommended approach:**\n"
                  "1. Use vision model with OCR-specific prompt\n"
                  "2. Or integrate Tesseract: `tesseract image.png stdout`\n",
                  t.shown));
}

// The question is echoed as given, and the file is only checked to exist.
ToolResult Question(const Target& t, const std::string& question) {
  if (NotFound(t)) return NotFoundResult(t);
  return TextResult(fmt::format(
      "# Image Q&A: {}\n\n"
      "**Question:** {}\n\n"
      "**Note:** Answering questions about images requires vision model integration.\n\n"
      "**Implementation needed:**\n"
      "1. Encode image to base64\n"
      "2. Send to vision model with question\n"
      "3. Return model's answer\n",
      t.shown, question));
}

// The file's status data, what it names judged as found.
Result<platform::FileInfo> JudgedStat(const ToolContext& tctx, const Target& t) {
  auto opened = platform::OpenPath(t.resolved);
  if (!opened) return platform::Stat(t.resolved);  // its own error names what failed
  if (auto st = tctx.PermitOpened("Image", opened->path); !st) return Fail(st.error());
  // Stat through /proc/self/fd describes the opened object itself, the one PermitOpened judged,
  // rather than whatever the name points to now.
  return platform::Stat("/proc/self/fd/" + std::to_string(opened->fd.get()));
}

ToolResult Compare(const ToolContext& tctx, const std::vector<std::string>& paths) {
  // The count is of the paths given, including any that are later listed as not found.
  std::string out = fmt::format("# Image Comparison\n\n**Images:** {}\n\n", paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    Target t = MakeTarget(tctx, paths[i]);
    // Each compared file is put to the rules as the tool's own path is.
    if (auto allowed = tctx.PermitPath("Image", t.given); !allowed) {
      return ErrorResult("Permission denied: " + allowed.error().What());
    }
    auto st = JudgedStat(tctx, t);
    // A denial from the judged open ends the whole comparison with no list. Any other failure
    // lists the file as not found and moves on, for example "2. b.png (not found)".
    if (!st && st.error().Is(ErrorCode::kPermissionDenied)) {
      return ErrorResult("Permission denied: " + st.error().What());
    }
    if (!st) {
      out += fmt::format("{}. {} (not found)\n", i + 1, t.shown);
    } else {
      out += fmt::format("{}. {} ({} bytes)\n", i + 1, t.shown, st->size);
    }
  }
  out += "\n**Note:** Image comparison requires vision model integration.\n";
  return TextResult(std::move(out));
}

// Any extension not listed, .jpg and .svg among them, is taken as image/jpeg.
std::string_view EncodeMime(std::string_view lowered_ext) {
  if (lowered_ext == ".png") return "image/png";
  if (lowered_ext == ".gif") return "image/gif";
  if (lowered_ext == ".bmp") return "image/bmp";
  if (lowered_ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// Extensions not listed get an empty name, which leaves the Format line out of info's answer.
std::string_view FormatName(std::string_view lowered_ext) {
  if (lowered_ext == ".jpg" || lowered_ext == ".jpeg") return "JPEG";
  if (lowered_ext == ".png") return "PNG";
  if (lowered_ext == ".gif") return "GIF";
  if (lowered_ext == ".webp") return "WebP";
  if (lowered_ext == ".bmp") return "BMP";
  if (lowered_ext == ".svg") return "SVG";
  if (lowered_ext == ".ico") return "ICO";
  return "";
}

ToolResult Encode(const Context& ctx, const ToolContext& tctx, const Target& t) {
  // There is no separate existence check here, so a missing file shows up as a read failure.
  auto bytes = ReadCounting(ctx, tctx, t.resolved);
  if (!bytes) return FileErrorResult("failed to read image: ", bytes.error());
  // The extension comes from the given path and is lowered, so "A.PNG" gives image/png.
  const std::string ext = platform::ToLower(platform::path::Ext(t.given));
  const std::string_view mime = EncodeMime(ext);
  const int64_t encoded = Base64Length(bytes->size);
  // The head is a whole number of 3-byte groups, so its encoding is the
  // start of the whole file's encoding, and holds the whole file whenever
  // the full URI fits into what is shown.
  const std::string uri =
      fmt::format("data:{};base64,{}", mime, platform::Base64Encode(bytes->head));
  // The full URI's length is taken from the prefix and the whole file's encoded length, not from
  // the head. For 100 bytes of PNG, 22 prefix characters plus 136 gives 158, within 200, so the
  // whole URI is shown. For 200 bytes, 22 + 268 = 290, so the first 200 characters are shown,
  // followed by "...".
  const int64_t uri_length =
      static_cast<int64_t>(fmt::formatted_size("data:{};base64,", mime)) + encoded;
  std::string fence;
  if (uri_length <= static_cast<int64_t>(kUriShown)) {
    fence = fmt::format("```\n{}\n```\n", uri);
  } else {
    fence = fmt::format("```\n{}...\n```\n", std::string_view(uri).substr(0, kUriShown));
  }
  return TextResult(
      fmt::format("# Base64 Encoded: {}\n\n"
                  "**MIME Type:** {}\n"
                  "**Original Size:** {} bytes\n"
                  "**Encoded Length:** {} characters\n\n"
                  "**Data URI (truncated):**\n{}",
                  t.shown, mime, bytes->size, encoded, fence));
}

// Only status data is used; nothing is read from the file.
ToolResult Info(const ToolContext& tctx, const Target& t) {
  auto st = JudgedStat(tctx, t);
  if (!st) return FileErrorResult("failed to stat image: ", st.error());
  // The extension is shown in its given case while the format is looked up lowered, so ".JPG" is
  // shown with Format JPEG.
  const std::string ext = platform::path::Ext(t.given);
  const std::string_view format = FormatName(platform::ToLower(ext));
  // The size in KB divides by 1024 and shows two decimal places, so 1536 bytes appear as 1.50 KB.
  std::string out = fmt::format(
      "# Image Info: {}\n\n"
      "**Full Path:** {}\n"
      "**Size:** {} bytes ({:.2f} KB)\n"
      "**Modified:** {}\n"
      "**Extension:** {}\n",
      t.shown, t.resolved, st->size, static_cast<double>(st->size) / 1024.0,
      st->mod_time.Format("%Y-%m-%d %H:%M:%S"), ext);
  if (!format.empty()) out += fmt::format("**Format:** {}\n", format);
  out +=
      "\n**Note:** For detailed image analysis (dimensions, EXIF, etc.), "
      "use image processing libraries or tools like ImageMagick.\n";
  return TextResult(std::move(out));
}

Result<ToolResult> ExecuteImage(const Context& ctx, const ToolContext& tctx, const Json& input) {
  // Without an operation the call answers with an error result, not a failure value.
  std::optional<std::string> op = InputString(input, "operation");
  if (!op) return ErrorResult("operation parameter is required");
  const std::optional<std::string> path = InputString(input, "path");

  // These five operations act on one file and share the path check.
  if (*op == "describe" || *op == "ocr" || *op == "encode" || *op == "info" || *op == "question") {
    if (!path) return ErrorResult("path parameter is required for " + *op);
    Target t = MakeTarget(tctx, *path);
    if (*op == "describe") return Describe(ctx, tctx, t);
    if (*op == "ocr") return Ocr(t);
    if (*op == "encode") return Encode(ctx, tctx, t);
    if (*op == "info") return Info(tctx, t);
    // question is read only for the question operation.
    std::optional<std::string> question = InputString(input, "question");
    if (!question) return ErrorResult("question parameter is required for question operation");
    return Question(t, *question);
  }
  if (*op == "compare") {
    const Json* paths = InputArray(input, "paths");
    if (paths == nullptr) return ErrorResult("paths parameter (array) is required for compare");
    // At least two entries are needed after conversion, and compare is given the converted list.
    std::vector<std::string> list = interfaceSliceToStringSlice(*paths);
    if (list.size() < 2) return ErrorResult("at least 2 image paths are required for compare");
    return Compare(tctx, list);
  }
  // Names are compared exactly, so "Describe" counts as unknown.
  return ErrorResult("unknown image operation: " + *op);
}

}  // namespace

// The schema requires only operation; path, paths and question are checked per operation in
// ExecuteImage.
ToolDef ImageTool() {
  Json props = Json::object();
  props["operation"] = SchemaProperty("string", "Image operation to perform");
  props["operation"]["enum"] = {"describe", "ocr", "question", "compare", "encode", "info"};
  props["path"] = SchemaProperty("string", "Path to the image file");
  props["paths"] = SchemaProperty("array", "Paths to multiple images (for compare)");
  props["paths"]["items"] = Json{{"type", "string"}};
  props["question"] = SchemaProperty("string", "Question to ask about the image");
  props["detail"] =
      SchemaProperty("string", "Detail level for vision analysis (low, medium, high)");
  props["detail"]["enum"] = {"low", "medium", "high"};
  return ToolDef{
      .Name = "Image",
      .Description =
          "Analyze images using vision models. Can describe images, extract text (OCR), detect "
          "objects, answer questions about images, and more.",
      .Parameters = ObjectSchema(std::move(props), {"operation"}),
      .Execute = ExecuteImage,
      .Target = ToolTarget::Path("path"),
  };
}

}  // namespace nimbo::tool
