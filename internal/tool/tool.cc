/*
 * Implements the shared tool layer: JSON forms of results, the ToolContext permission helpers, the
 * name-keyed Registry, the typed input readers, and helpers for paths, program paths, file errors
 * and schemas. Registry methods hold the readers-writer lock only around table access and hand
 * back shared_ptrs or copied tables. Because of this, Execute runs an executor with no lock held
 * while other threads register or look up tools. The Input* readers all go through InputValue, so
 * non-object input and null values read as absent in every one of them.
 */
#include "internal/tool/tool.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {

// OrderedJson keeps insertion order, so id, type, mime and url always appear in this order. The
// optional keys appear only when they are non-empty.
platform::OrderedJson ToJson(const FileAttachment& a) {
  platform::OrderedJson j = platform::OrderedJson::object();
  j["id"] = a.ID;
  if (!a.SessionID.empty()) j["session_id"] = a.SessionID;
  if (!a.MessageID.empty()) j["message_id"] = a.MessageID;
  j["type"] = a.Type;
  j["mime"] = a.MIME;
  j["url"] = a.URL;
  if (!a.Filename.empty()) j["filename"] = a.Filename;
  return j;
}

platform::OrderedJson ToJson(const ToolResult& r) {
  platform::OrderedJson j = platform::OrderedJson::object();
  j["output"] = r.Output;
  j["is_error"] = r.IsError;
  if (!r.Title.empty()) j["title"] = r.Title;
  // attachments appears only when there is at least one, and each is encoded as above.
  if (!r.Attachments.empty()) {
    platform::OrderedJson list = platform::OrderedJson::array();
    for (const auto& a : r.Attachments) list.push_back(ToJson(a));
    j["attachments"] = std::move(list);
  }
  return j;
}

// The ask points at the caller's input, so it is valid only for the length of this call. With no
// check set, every request is Ok.
Status ToolContext::Permit(std::string_view tool_name, const Json& input) const {
  if (!CheckPermission) return Ok();
  return CheckPermission({.Tool = tool_name, .Input = &input});
}

Status ToolContext::PermitPath(std::string_view tool_name, std::string_view path) const {
  if (!CheckPermission) return Ok();
  return CheckPermission({.Tool = tool_name, .Path = path});
}

Status ToolContext::PermitOpened(std::string_view tool_name, std::string_view real_path) const {
  if (!CheckPermission) return Ok();
  return CheckPermission({.Tool = tool_name, .Path = real_path, .Opened = true});
}

void Registry::Register(ToolDef def) {
  // The def is moved into shared storage before the lock is taken. A later Register of the same
  // name replaces the pointer, while callers holding the old one keep it alive.
  auto shared = std::make_shared<const ToolDef>(std::move(def));
  platform::WriterLock lock(mu_);
  tools_[shared->Name] = std::move(shared);
}

std::shared_ptr<const ToolDef> Registry::Get(std::string_view name) const {
  platform::ReaderLock lock(mu_);
  // The map's key type is std::string with the default ordering, so the view is copied for the
  // lookup. Returning a shared_ptr copy keeps the def valid after the lock is released.
  auto it = tools_.find(std::string(name));
  if (it == tools_.end()) return nullptr;
  return it->second;
}

std::vector<std::string> Registry::List() const {
  platform::ReaderLock lock(mu_);
  std::vector<std::string> names;
  names.reserve(tools_.size());
  // Names come out in the map's sorted order.
  for (const auto& [name, def] : tools_) names.push_back(name);
  return names;
}

ToolTable Registry::GetAll() const {
  platform::ReaderLock lock(mu_);
  // Returns a copy of the table: the defs themselves are shared, not copied.
  return tools_;
}

ToolTable Registry::GetFiltered(const std::vector<std::string>& names) const {
  // Handled before locking, because GetAll takes the lock itself.
  if (names.empty()) return GetAll();
  ToolTable out;
  platform::ReaderLock lock(mu_);
  for (const auto& name : names) {
    auto it = tools_.find(name);
    // emplace leaves an existing entry alone, so a name listed twice appears once.
    if (it != tools_.end()) out.emplace(name, it->second);
  }
  return out;
}

std::vector<ProviderTool> Registry::ToProviderTools(const std::vector<std::string>& names) const {
  std::vector<ProviderTool> out;
  // Entries follow the table's name order, not the order asked for: {"write", "ls"} gives ls
  // before write.
  for (const auto& [name, def] : GetFiltered(names)) {
    out.push_back(
        {.Name = def->Name, .Description = def->Description, .InputSchema = def->Parameters});
  }
  return out;
}

Result<ToolResult> Registry::Execute(const Context& ctx, const ToolContext& tctx,
                                     std::string_view name, const Json& input) const {
  // Get releases the lock before the executor runs: a running tool (batch)
  // may call Execute again, and tools run concurrently.
  std::shared_ptr<const ToolDef> def = Get(name);
  // List takes the lock again on its own. With read, write and ls registered, "Read" gives
  // "Unknown tool: Read. Available tools: [ls read write]".
  if (def == nullptr) {
    return ErrorResult(fmt::format("Unknown tool: {}. Available tools: [{}]", name,
                                   platform::JoinStrings(List(), " ")));
  }
  if (!def->Execute) return ErrorResult(fmt::format("Tool {} has no executor", name));
  return def->Execute(ctx, tctx, input);
}

Registry& GetRegistry() {
  // Built once; concurrent first callers block until the built-in tools are
  // in.
  static platform::NoDestructor<Registry> registry;
  // A function-local static's initialiser runs exactly once, and concurrent first callers wait for
  // it. The comma expression turns registration into that one-time step.
  static const bool filled = (RegisterBuiltinTools(*registry), true);
  (void)filled;
  return *registry;
}

const Json* InputValue(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  // A key holding null counts as missing, and non-object input (null, an array, a string) has no
  // keys at all.
  if (it == input.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> InputString(const Json& input, std::string_view key) {
  const Json* v = InputValue(input, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> InputNumber(const Json& input, std::string_view key) {
  const Json* v = InputValue(input, key);
  // is_number also accepts integer JSON values, which are converted to double here. For example,
  // 18446744073709551615 becomes about 1.8e19 before any clamping.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> InputBool(const Json& input, std::string_view key) {
  const Json* v = InputValue(input, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* InputArray(const Json& input, std::string_view key) {
  const Json* v = InputValue(input, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

const Json* InputObject(const Json& input, std::string_view key) {
  const Json* v = InputValue(input, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

int64_t WholeNumber(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it would overflow
  // the conversion.
  constexpr double kLimit = 9223372036854775808.0;
  // Within the range, trunc and the cast cut toward zero, so -7.9 gives -7. Plus or minus infinity
  // hit these clamps, and NaN is caught by the check above.
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  // -2^63 is itself int64's minimum, so mapping it and anything below it to min is exact.
  if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

std::optional<int64_t> InputInt(const Json& input, std::string_view key) {
  auto n = InputNumber(input, key);
  if (!n) return std::nullopt;
  return WholeNumber(*n);
}

std::optional<int64_t> InputPositiveInt(const Json& input, std::string_view key) {
  auto n = InputNumber(input, key);
  // Written as !(n > 0) so that NaN is rejected too. 0.5 passes and then becomes 0.
  if (!n || !(*n > 0)) return std::nullopt;
  return WholeNumber(*n);
}

std::string ResolvePath(std::string_view work_dir, std::string_view p) {
  // An absolute path is returned unchanged, dot segments and all. Otherwise the joined result is
  // cleaned, so "/w/x" and "../y/./f" give "/w/y/f".
  if (work_dir.empty() || platform::path::IsAbs(p)) return std::string(p);
  return platform::path::Join({work_dir, p});
}

std::function<Status(const std::string& real_path)> OpenedJudge(const ToolContext& tctx,
                                                                std::string_view tool) {
  // tctx is captured by reference and must outlive the judge. The tool name is copied because the
  // view could dangle.
  return [&tctx, tool = std::string(tool)](const std::string& real_path) {
    return tctx.PermitOpened(tool, real_path);
  };
}

Result<std::string> JudgedProgramPath(const ToolContext& tctx, std::string_view tool,
                                      const std::string& p) {
  auto opened = platform::OpenPath(p);
  // A path that cannot be opened is handed on unchanged, for the program to report.
  if (!opened) return p;
  if (auto st = tctx.PermitOpened(tool, opened->path); !st) return Fail(st.error());
  // The path as written, made absolute against the process working directory.
  const std::string written =
      platform::path::IsAbs(p) ? p : platform::path::Join({platform::WorkingDir(), p});
  // If cleaning that gives the opened object's real path, p is passed as given. Otherwise the
  // program gets the real path that was judged: for p "link/f" under /w, with link leading to
  // /data, that is /data/f.
  return platform::path::Clean(written) == opened->path ? p : opened->path;
}

ToolResult FileErrorResult(std::string_view prefix, const Error& e) {
  // A refusal by the rules always gets the fixed "Permission denied: " prefix, whatever prefix the
  // caller passed.
  if (e.Is(ErrorCode::kPermissionDenied)) return ErrorResult("Permission denied: " + e.What());
  return ErrorResult(std::string(prefix) + e.What());
}

Json SchemaProperty(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json ObjectSchema(Json properties, const std::vector<std::string>& required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Left out, rather than written as an empty array, when there are no required names.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

}  // namespace nimbo::tool
