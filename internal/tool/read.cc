#include "internal/tool/read.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/crypto.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

constexpr int64_t kDefaultLimit = 2000;
constexpr size_t kMaxOutputBytes = 51200;
constexpr size_t kBinaryProbeBytes = 4096;
// Images and PDFs are attached whole; beyond this they are refused.
constexpr int64_t kMaxAttachmentBytes = int64_t{20} << 20;
// How far past the shown window lines are still counted for the total.
constexpr size_t kCountAheadBytes = size_t{8} << 20;

const std::unordered_map<std::string_view, std::string_view>& MimeTypes() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".tiff", "image/tiff"},
      {".tif", "image/tiff"},
      {".avif", "image/avif"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".flac", "audio/flac"},
      {".aac", "audio/aac"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".avi", "video/x-msvideo"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".zip", "application/zip"},
      {".tar", "application/x-tar"},
      {".gz", "application/gzip"},
      {".7z", "application/x-7z-compressed"},
      {".rar", "application/vnd.rar"},
      {".exe", "application/x-msdownload"},
      {".dll", "application/x-msdownload"},
      {".so", "application/x-sharedlib"},
      {".dylib", "application/x-sharedlib"},
      {".wasm", "application/wasm"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".eot", "application/vnd.ms-fontobject"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  return table;
}

const std::unordered_set<std::string_view>& BinaryExtensions() {
  static const std::unordered_set<std::string_view> set = {
      ".zip",    ".tar",     ".gz",  ".7z",  ".rar",  ".bz2",   ".xz",   ".zst",   ".exe", ".dll",
      ".so",     ".o",       ".a",   ".lib", ".wasm", ".dylib", ".doc",  ".docx",  ".xls", ".xlsx",
      ".ppt",    ".pptx",    ".odt", ".ods", ".odp",  ".class", ".jar",  ".war",   ".pyc", ".pyo",
      ".bin",    ".dat",     ".obj", ".mp3", ".mp4",  ".wav",   ".avi",  ".mov",   ".mkv", ".webm",
      ".flac",   ".ogg",     ".aac", ".m4a", ".ttf",  ".otf",   ".woff", ".woff2", ".eot", ".db",
      ".sqlite", ".sqlite3", ".iso", ".img", ".dmg",
  };
  return set;
}

ToolResult handleFileNotFound(const std::string& path) {
  std::string out = fmt::format("File not found: {}", path);
  std::string base = platform::path::Base(path);
  std::string needle = platform::ToLower(std::string_view(base).substr(0, 3));
  auto entries = platform::ReadDir(platform::path::Dir(path));
  if (entries) {
    std::vector<std::string> suggestions;
    for (const auto& e : *entries) {
      if (platform::Contains(platform::ToLower(e.name), needle)) {
        suggestions.push_back(e.name);
      }
    }
    if (!suggestions.empty()) {
      out += "\nDid you mean: " + platform::JoinStrings(suggestions, ", ");
    }
  }
  return ErrorResult(std::move(out));
}

ToolResult AttachmentResult(std::string output, const std::string& path, const std::string& content,
                            std::string_view mime, const ToolContext& tctx) {
  std::string base = platform::path::Base(path);
  ToolResult r = TextResult(std::move(output));
  r.Attachments.push_back(FileAttachment{
      .ID = base,
      .SessionID = tctx.SessionID,
      .MessageID = tctx.MessageID,
      .Type = "file",
      .MIME = std::string(mime),
      .URL = fmt::format("data:{};base64,{}", mime, platform::Base64Encode(content)),
      .Filename = base,
  });
  return r;
}

ToolResult handleImageFile(const std::string& path, const std::string& content,
                           std::string_view mime, const ToolContext& tctx) {
  return AttachmentResult("Image read successfully", path, content, mime, tctx);
}

ToolResult handlePDFFile(const std::string& path, const std::string& content, std::string_view mime,
                         const ToolContext& tctx) {
  return AttachmentResult("PDF read successfully", path, content, mime, tctx);
}

// The window of lines that the call asks for, built while the file is read
// piece by piece: lines before the window are only counted, and reading
// stops once the window is full (or its text outgrows the output bound), so
// a window near the top of a multi-gigabyte log costs what a small file
// does. Lines are the pieces between line breaks, so a final break gives an
// empty last line.
class LineWindow {
 public:
  LineWindow(int64_t start, int64_t limit) : start_(start), limit_(limit) {}

  // Takes the next piece of the file; false once nothing more is needed.
  bool Add(std::string_view data) {
    while (!data.empty() && !full_) {
      const size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (InWindow() && line_.size() <= kMaxOutputBytes) {
        line_.append(piece.substr(0, kMaxOutputBytes + 1 - line_.size()));
      }
      if (nl == std::string_view::npos) {
        data = {};
        break;
      }
      EndLine();
      data.remove_prefix(nl + 1);
    }
    // A line that alone outgrows the bound cannot show more than its head.
    if (!full_ && InWindow() && text_.size() + line_.size() > kMaxOutputBytes) {
      // Shown now; its break, still to come, is counted with the rest.
      Show();
      truncated_ = full_ = true;
    }
    if (!full_) return true;
    // Past the window the total is counted, for a while: a log of gigabytes
    // is not read to its end for one number.
    counted_ += data.size();
    lines_ += static_cast<int64_t>(std::count(data.begin(), data.end(), '\n'));
    if (counted_ > kCountAheadBytes) {
      more_ = true;
      return false;
    }
    return true;
  }

  // The last piece after the final break is a line too.
  void Finish() {
    if (more_) return;
    if (!full_) {
      EndLine();
    } else {
      ++lines_;
    }
  }

  ToolResult Answer(const std::string& path, int64_t offset) const {
    if (!more_ && start_ >= lines_) {
      return TextResult(fmt::format("Offset {} exceeds file length ({} lines)", offset, lines_));
    }
    // Compared before adding, so a huge limit cannot overflow the end.
    const int64_t end =
        more_ ? start_ + shown_ : (limit_ >= lines_ - start_ ? lines_ : start_ + limit_);
    std::string text = text_;
    if (truncated_) {
      text.resize(kMaxOutputBytes);
      text += "\n... (truncated, file too large)";
    }
    if (more_) {
      // Reading stopped past the window: the rest of the file was not counted.
      return TextResult(fmt::format("File: {} (at least {} lines, showing lines {}-{})\n\n{}", path,
                                    lines_ + 1, start_ + 1, end, text));
    }
    return TextResult(fmt::format("File: {} ({} lines total, showing lines {}-{})\n\n{}", path,
                                  lines_, start_ + 1, end, text));
  }

 private:
  bool InWindow() const { return lines_ >= start_ && lines_ - start_ < limit_; }

  void Show() {
    if (shown_ > 0) text_ += '\n';
    fmt::format_to(std::back_inserter(text_), "{:>4} | {}", lines_ + 1, line_);
    ++shown_;
    line_.clear();
  }

  void EndLine() {
    if (InWindow()) {
      Show();
      if (text_.size() > kMaxOutputBytes) {
        truncated_ = true;
        full_ = true;
      }
    }
    ++lines_;
    if (lines_ - start_ >= limit_ && lines_ > start_) full_ = true;
  }

  const int64_t start_;
  const int64_t limit_;
  int64_t lines_ = 0;  // lines ended so far
  int64_t shown_ = 0;
  std::string line_;  // the window line being read (its head)
  std::string text_;
  bool truncated_ = false;
  bool full_ = false;      // the window is done; lines are only counted
  bool more_ = false;      // the file goes on past what was read
  size_t counted_ = 0;     // bytes counted past the window
};

ToolResult readTextFile(const platform::OpenedPath& opened, const std::string& path,
                        const std::string& ext, const Json& input) {
  const int64_t offset = InputPositiveInt(input, "offset").value_or(1);
  const int64_t limit = InputPositiveInt(input, "limit").value_or(kDefaultLimit);
  const int64_t start = std::max<int64_t>(offset - 1, 0);
  LineWindow window(start, limit);
  std::string probe;  // the first bytes, to tell binary files
  bool probed = false, binary = false;
  auto file = platform::RegularFile::Open(opened, std::numeric_limits<int64_t>::max(), path);
  if (!file) return ErrorResult(fmt::format("Error reading file: {}", file.error().What()));
  auto read = file->ReadChunks([&](std::string_view chunk) {
    if (!probed) {
      probe.append(chunk.substr(0, kBinaryProbeBytes - std::min(probe.size(), kBinaryProbeBytes)));
      if (probe.size() >= kBinaryProbeBytes) {
        probed = true;
        if (isBinaryFile(ext, probe)) {
          binary = true;
          return false;
        }
      }
    }
    return window.Add(chunk);
  });
  if (!read) {
    if (read.error().Is(ErrorCode::kNotFound)) return handleFileNotFound(path);
    return ErrorResult(fmt::format("Error reading file: {}", read.error().What()));
  }
  if (binary || (!probed && isBinaryFile(ext, probe))) {
    return ErrorResult(fmt::format("Cannot read binary file: {}", path));
  }
  window.Finish();
  return window.Answer(path, offset);
}

Result<ToolResult> ExecuteRead(const Context& /*ctx*/, const ToolContext& tctx, const Json& input) {
  std::string raw = InputString(input, "path").value_or("");
  if (raw.empty()) return ErrorResult("Error: path is required");
  const std::string path = ResolvePath(tctx.WorkDir, raw);
  // Held before it is judged, and judged before anything of it is looked
  // at: whatever the name leads to after the call's own check, only the
  // object judged here is read.
  auto opened = platform::OpenPath(path);
  if (!opened) {
    if (opened.error().Is(ErrorCode::kNotFound)) return handleFileNotFound(path);
    return ErrorResult(fmt::format("Error reading file: {}", opened.error().What()));
  }
  if (auto st = tctx.PermitOpened("read", opened->path); !st) {
    return FileErrorResult("Error reading file: ", st.error());
  }
  const struct stat& info = opened->info;

  const std::string ext = platform::ToLower(platform::path::Ext(platform::path::Base(path)));
  const std::string mime = getMIMEType(ext);
  const bool image = isImageMIME(mime) && mime != "image/svg+xml";
  if (image || mime == "application/pdf") {
    // Attachments go into the conversation whole, base64 and all.
    if (S_ISREG(info.st_mode) && info.st_size > kMaxAttachmentBytes) {
      return ErrorResult(fmt::format(
          "{} too large to attach: {} is {} bytes, the limit is {} bytes", image ? "Image" : "PDF",
          path, static_cast<int64_t>(info.st_size), kMaxAttachmentBytes));
    }
    auto file = platform::RegularFile::Open(*opened, kMaxAttachmentBytes, path);
    if (!file) return ErrorResult(fmt::format("Error reading file: {}", file.error().What()));
    auto content = file->ReadAll();
    if (!content) return ErrorResult(fmt::format("Error reading file: {}", content.error().What()));
    if (image) return handleImageFile(path, *content, mime, tctx);
    return handlePDFFile(path, *content, mime, tctx);
  }
  if (BinaryExtensions().contains(ext)) {
    // Refused by name; still an error for what is no regular file.
    auto file = platform::RegularFile::Open(*opened, std::numeric_limits<int64_t>::max(), path);
    if (!file) return ErrorResult(fmt::format("Error reading file: {}", file.error().What()));
    return ErrorResult(fmt::format("Cannot read binary file: {}", path));
  }
  return readTextFile(*opened, path, ext, input);
}

}  // namespace

std::string getMIMEType(std::string_view extension) {
  const auto& table = MimeTypes();
  auto it = table.find(extension);
  return std::string(it == table.end() ? "application/octet-stream" : it->second);
}

bool isImageMIME(std::string_view mime) { return platform::StartsWith(mime, "image/"); }

bool isBinaryFile(std::string_view extension, std::string_view content) {
  if (BinaryExtensions().contains(extension)) return true;
  if (content.empty()) return false;
  std::string_view probe = content.substr(0, kBinaryProbeBytes);
  size_t control = 0;
  for (unsigned char c : probe) {
    if (c == 0) return true;
    if ((c >= 1 && c <= 8) || (c >= 14 && c <= 31)) ++control;
  }
  return static_cast<double>(control) / static_cast<double>(probe.size()) > 0.3;
}

ToolDef ReadTool() {
  Json props = Json::object();
  props["path"] = SchemaProperty("string", "The absolute or relative file path to read");
  props["offset"] =
      SchemaProperty("integer", "Line number to start reading from (1-based). Default: 1");
  props["limit"] = SchemaProperty("integer", "Maximum number of lines to read. Default: 2000");
  return ToolDef{
      .Name = "read",
      .Description =
          "Read the contents of a file. Supports reading specific line ranges with "
          "offset and limit parameters. Image files and PDFs are returned as "
          "attachments. Use this before editing files to understand their current "
          "state.",
      .Parameters = ObjectSchema(std::move(props), {"path"}),
      .Execute = ExecuteRead,
      .Target = ToolTarget::Path("path"),
  };
}

}  // namespace nimbo::tool
