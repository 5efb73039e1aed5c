#include "internal/tool/read.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

constexpr int64_t kDefaultLimit = 2000;
constexpr size_t kMaxOutputBytes = 51200;
constexpr size_t kBinaryProbeBytes = 4096;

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
      {".docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  return table;
}

const std::unordered_set<std::string_view>& BinaryExtensions() {
  static const std::unordered_set<std::string_view> set = {
      ".zip",  ".tar",   ".gz",     ".7z",      ".rar", ".bz2",  ".xz",   ".zst",
      ".exe",  ".dll",   ".so",     ".o",       ".a",   ".lib",  ".wasm", ".dylib",
      ".doc",  ".docx",  ".xls",    ".xlsx",    ".ppt", ".pptx", ".odt",  ".ods",
      ".odp",  ".class", ".jar",    ".war",     ".pyc", ".pyo",  ".bin",  ".dat",
      ".obj",  ".mp3",   ".mp4",    ".wav",     ".avi", ".mov",  ".mkv",  ".webm",
      ".flac", ".ogg",   ".aac",    ".m4a",     ".ttf", ".otf",  ".woff", ".woff2",
      ".eot",  ".db",    ".sqlite", ".sqlite3", ".iso", ".img",  ".dmg",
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

ToolResult AttachmentResult(std::string output, const std::string& path,
                            const std::string& content, std::string_view mime,
                            const ToolContext& tctx) {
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

ToolResult handlePDFFile(const std::string& path, const std::string& content,
                         std::string_view mime, const ToolContext& tctx) {
  return AttachmentResult("PDF read successfully", path, content, mime, tctx);
}

ToolResult readTextFile(const std::string& path, const std::string& content,
                        const Json& input) {
  // Line starts, so that a window near the top of a huge file does not copy
  // the whole file into line strings.
  std::vector<size_t> starts{0};
  for (size_t i = content.find('\n'); i != std::string::npos;
       i = content.find('\n', i + 1)) {
    starts.push_back(i + 1);
  }
  const int64_t total = static_cast<int64_t>(starts.size());
  auto line = [&](int64_t i) {
    size_t begin = starts[i];
    size_t end = i + 1 < total ? starts[i + 1] - 1 : content.size();
    return std::string_view(content).substr(begin, end - begin);
  };

  const int64_t offset = InputPositiveInt(input, "offset").value_or(1);
  const int64_t limit = InputPositiveInt(input, "limit").value_or(kDefaultLimit);
  const int64_t start = std::max<int64_t>(offset - 1, 0);
  if (start >= total) {
    return TextResult(
        fmt::format("Offset {} exceeds file length ({} lines)", offset, total));
  }
  // Compared before adding, so a huge limit cannot overflow the end.
  const int64_t end = limit >= total - start ? total : start + limit;

  std::string text;
  bool truncated = false;
  for (int64_t i = start; i < end; ++i) {
    if (i > start) text += '\n';
    fmt::format_to(std::back_inserter(text), "{:>4} | {}", i + 1, line(i));
    if (text.size() > kMaxOutputBytes) {
      truncated = true;
      break;
    }
  }
  if (truncated) {
    text.resize(kMaxOutputBytes);
    text += "\n... (truncated, file too large)";
  }
  return TextResult(fmt::format("File: {} ({} lines total, showing lines {}-{})\n\n{}",
                                path, total, start + 1, end, text));
}

Result<ToolResult> ExecuteRead(const Context& /*ctx*/, const ToolContext& tctx,
                               const Json& input) {
  std::string raw = InputString(input, "path").value_or("");
  if (raw.empty()) return ErrorResult("Error: path is required");
  const std::string path = ResolvePath(tctx.WorkDir, raw);

  // Only regular files are read: a FIFO would block the call forever and a
  // device could feed it without end.
  auto info = platform::Stat(path);
  if (!info) {
    if (info.error().Is(ErrorCode::kNotFound)) return handleFileNotFound(path);
  } else if (info->is_dir) {
    return ErrorResult(fmt::format("Error reading file: {}",
                                   platform::PathError("read", path, EISDIR).What()));
  } else if (!info->is_regular) {
    return ErrorResult(fmt::format("Error reading file: {}: not a regular file", path));
  }

  auto content = platform::ReadFile(path);
  if (!content) {
    if (content.error().Is(ErrorCode::kNotFound)) return handleFileNotFound(path);
    return ErrorResult(fmt::format("Error reading file: {}", content.error().What()));
  }

  const std::string ext =
      platform::ToLower(platform::path::Ext(platform::path::Base(path)));
  const std::string mime = getMIMEType(ext);
  if (isImageMIME(mime) && mime != "image/svg+xml") {
    return handleImageFile(path, *content, mime, tctx);
  }
  if (mime == "application/pdf") return handlePDFFile(path, *content, mime, tctx);
  if (isBinaryFile(ext, *content)) {
    return ErrorResult(fmt::format("Cannot read binary file: {}", path));
  }
  return readTextFile(path, *content, input);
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
  props["offset"] = SchemaProperty(
      "integer", "Line number to start reading from (1-based). Default: 1");
  props["limit"] =
      SchemaProperty("integer", "Maximum number of lines to read. Default: 2000");
  return ToolDef{
      .Name = "read",
      .Description =
          "Read the contents of a file. Supports reading specific line ranges with "
          "offset and limit parameters. Image files and PDFs are returned as "
          "attachments. Use this before editing files to understand their current "
          "state.",
      .Parameters = ObjectSchema(std::move(props), {"path"}),
      .Execute = ExecuteRead,
  };
}

}  // namespace nimbo::tool
