// The tools a model may call, and the process-wide registry that lists and
// runs them.
//
// A tool is a plain record, ToolDef, whose executor is a function value. The
// executor gets the call's cancellation context, a ToolContext and the
// model's arguments as one decoded JSON value, and always answers with a
// ToolResult: a failure is a result with IsError set and the message for the
// model as Output, never an error value and never an exception. The registry
// passes an error value through all the same; callers turn it into
// "Tool error: %v".
//
//   Registry& reg = GetRegistry();
//   Result<ToolResult> r = reg.Execute(ctx, {.SessionID = id, .WorkDir = cwd,
//                                            .Abort = ctx}, "read", input);
//
// Adding a built-in tool: give it a constructor `ToolDef FooTool()` declared in
// its own header (foo.h), then add the include and one `reg.Register(FooTool())`
// line, in the documented order, to RegisterBuiltinTools in builtin.cc. That is
// the only shared list; nothing else needs editing. A tool that acts on a path
// or a command names that argument in `Target` and reads exactly that key; one
// that opens files asks `PermitOpened` about what it opened before it reads or
// writes (platform::OpenPath, platform::WriteFileJudged).
//
// Reading arguments: every tool reads its input through the helpers below, so
// that all tools agree: a key counts only when its value has the expected JSON
// type (anything else, null included, is absent; "5" is no number), numbers
// are doubles cut toward zero where a whole number is needed, and lists of
// records are decoded by their JSON keys with type faults reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"

namespace nimbo::tool {

using Json = platform::Json;

// One file handed back with a result (the read tool's images and PDFs).
struct FileAttachment {
  std::string ID{};
  std::string SessionID{};  // left out of JSON when empty
  std::string MessageID{};  // left out of JSON when empty
  std::string Type{};
  std::string MIME{};
  std::string URL{};       // "data:<mime>;base64,<content>"
  std::string Filename{};  // left out of JSON when empty
};

struct ToolResult {
  std::string Output{};  // the result, or the failure message
  bool IsError = false;
  std::string Title{};  // no built-in tool sets it
  std::vector<FileAttachment> Attachments{};
};

// JSON forms with the keys id/session_id/message_id/type/mime/url/filename
// and output/is_error/title/attachments (empty optional keys left out).
platform::OrderedJson ToJson(const FileAttachment& a);
platform::OrderedJson ToJson(const ToolResult& r);

// One question to the agent's permission rules about work a tool does on
// the model's behalf inside its own call.
struct PermissionAsk {
  // The tool whose permission name the rules are asked for.
  std::string_view Tool{};
  // A whole call of Tool with this input (an operation of a batch): judged
  // as a direct call would be, by the argument Tool declares.
  const Json* Input = nullptr;
  // Otherwise one path Tool acts on (a file of a patch, or what a file tool
  // has just opened).
  std::string_view Path{};
  // The path is that of what the tool has opened, every link in it already
  // followed: it is judged as it stands, against the real working
  // directory, so that nothing swapped in after the call's own check can
  // lead the tool outside.
  bool Opened = false;
};

// Asks the rules; an error means denied, and its text says which rule
// refused what.
using PermissionCheck = std::function<Status(const PermissionAsk& ask)>;

class SessionState;      // state.h
struct PendingQuestion;  // question.h

// The facts of one call, made by the caller for each call; tools only read it.
struct ToolContext {
  std::string SessionID{};
  // What the tools keep of the session (to-do list, question, plan flag),
  // owned with the session by whoever holds sessions; null keeps nothing.
  std::shared_ptr<SessionState> State{};
  std::string MessageID{};  // copied into attachments; the engine leaves it empty
  std::string WorkDir{};    // relative paths resolve here; programs start here
  Context Abort{};          // the turn's cancellation (tools use the ctx argument)
  // Set by the engine from the agent's rules; unset allows everything.
  PermissionCheck CheckPermission{};
  // A front end's way to put a question to the user (the question tool,
  // question.h); unset: there is none.
  std::function<void(const PendingQuestion&)> Answerer{};

  // Each runs CheckPermission when set and is Ok otherwise.
  // A call of `tool_name` with `input`, as a direct call would be judged.
  Status Permit(std::string_view tool_name, const Json& input) const;
  // One path that `tool_name` acts on inside its call.
  Status PermitPath(std::string_view tool_name, std::string_view path) const;
  // The path of what `tool_name` has opened (platform::OpenedPath::path),
  // asked before anything is read from it or written into it.
  Status PermitOpened(std::string_view tool_name, std::string_view real_path) const;
};

// The executor: runs the call to its end on the caller's thread. `input` is
// the decoded arguments; it may be null or not an object when the model sent
// none or garbage, which the helpers below read as "every key absent".
using Executor = std::function<Result<ToolResult>(const Context& ctx, const ToolContext& tctx,
                                                  const Json& input)>;

// What a call acts on, as the permission rules judge it: the one argument
// of the input that names it. Each tool names it once, from its own schema,
// and its executor reads that same key, so the rules see exactly the value
// the tool uses; no other key of the input (models add keys of their own,
// "filePath" beside "path") can steer either.
struct ToolTarget {
  enum class Kind {
    kNone,     // nothing the rules look at: the pattern is "*"
    kPath,     // a file or directory, also tested against the working directory
    kCommand,  // a shell command line
  };
  Kind kind = Kind::kNone;
  std::string key{};  // a property of the tool's Parameters

  static ToolTarget Path(std::string key) { return {Kind::kPath, std::move(key)}; }
  static ToolTarget Command(std::string key) { return {Kind::kCommand, std::move(key)}; }
};

// What a call amounts to when it can start a program of the caller's
// choosing or reach files beside the ones its tool acts on (git's "custom"
// operation, options outside git's harmless ones, repositories that are
// local paths; docker's operations that run containers).
struct ProgramUse {
  // The command line, judged by the bash rules; empty when the call runs no
  // program of the caller's choosing and only its paths are judged.
  std::string command;
  // Files and directories it names (option values, local repositories), as
  // written: each is judged by external_directory too once resolved.
  std::vector<std::string> paths{};
};
// nullopt when the call can do neither. The bash rules judge the command as
// well as the tool's own rules, so that with bash denied no call makes a
// program run. `workDir` is the call's working directory: where relative
// paths lead, and whose repository names the remotes.
using ProgramCheck =
    std::function<std::optional<ProgramUse>(const Json& input, const std::string& workDir)>;

// One tool. Built once by its constructor and never changed afterwards, so
// shared between threads without a lock.
struct ToolDef {
  std::string Name{};  // registry key and the name the model uses; case-sensitive
  std::string Description{};
  Json Parameters{};  // JSON schema of the input; only shown to the model
  Executor Execute{};
  ToolTarget Target{};
  ProgramCheck RunsProgram{};  // unset: the tool starts no program of the caller's choosing
};

// A tool as a model service sees it.
struct ProviderTool {
  std::string Name{};
  std::string Description{};
  Json InputSchema{};  // the tool's Parameters
};

using ToolTable = std::map<std::string, std::shared_ptr<const ToolDef>>;

// Name -> ToolDef under a readers-writer lock. The lock is never held while a
// tool runs, so tools may run concurrently and may call Execute themselves.
// Listings are tables the caller owns and may iterate without a lock.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores `def` under its Name, replacing an entry of that name.
  void Register(ToolDef def);
  // Exactly that name; nullptr when none.
  std::shared_ptr<const ToolDef> Get(std::string_view name) const;
  std::vector<std::string> List() const;
  ToolTable GetAll() const;
  // The listed names that are registered (unknown ones skipped, duplicates
  // once); an empty list means all tools.
  ToolTable GetFiltered(const std::vector<std::string>& names) const;
  std::vector<ProviderTool> ToProviderTools(const std::vector<std::string>& names) const;

  // Runs the named tool's executor with no lock held and returns what it
  // returns. An unknown name gives the error result
  // "Unknown tool: <name>. Available tools: [a b c]" and no error value.
  Result<ToolResult> Execute(const Context& ctx, const ToolContext& tctx, std::string_view name,
                             const Json& input) const;

 private:
  mutable platform::SharedMutex mu_;
  ToolTable tools_ GUARDED_BY(mu_);
};

// The process's registry, created and filled with the built-in tools on the
// first call (concurrent first callers wait); the same one afterwards.
Registry& GetRegistry();

// Registers every built-in tool that exists, in the fixed order (builtin.cc).
void RegisterBuiltinTools(Registry& reg);

// ---- Reading a tool's input ------------------------------------------------

// The value under exactly `key`; nullptr when `input` is not an object, the
// key is missing or its value is null.
const Json* InputValue(const Json& input, std::string_view key);
// Present only when the value is a JSON string / number / boolean / array /
// object respectively.
std::optional<std::string> InputString(const Json& input, std::string_view key);
std::optional<double> InputNumber(const Json& input, std::string_view key);
std::optional<bool> InputBool(const Json& input, std::string_view key);
const Json* InputArray(const Json& input, std::string_view key);
const Json* InputObject(const Json& input, std::string_view key);

// A double cut toward zero, clamped to the int64 range first (NaN gives 0),
// so an out-of-range number never becomes undefined behaviour.
int64_t WholeNumber(double d);
// A number cut toward zero.
std::optional<int64_t> InputInt(const Json& input, std::string_view key);
// A number used only when it is greater than zero, then cut toward zero
// (so 0.5 gives 0, not the tool's default; callers keep that).
std::optional<int64_t> InputPositiveInt(const Json& input, std::string_view key);

// A relative path joined onto `work_dir` and cleaned; an absolute path, or
// any path when work_dir is empty, unchanged.
std::string ResolvePath(std::string_view work_dir, std::string_view p);

// Decodes a list of records (edits, todos, questions, operations) by their
// JSON keys: `value` nullptr or null gives an empty list; the value not a
// list, an element not an object (a null element gives an empty record), or
// a field of the wrong type fails with the decoder's description. Keys are
// matched as JsonReader does; unknown keys are ignored, missing ones stay
// empty. `decode(reader, record)` reads one element's fields; `record_name`
// names the record in error texts.
//
//   auto edits = DecodeRecordList<Edit>(InputValue(in, "edits"), "Edit",
//       [](platform::JsonReader& r, Edit& e) {
//         r.Str("old_string", e.OldString); r.Str("new_string", e.NewString);
//       });
//   if (!edits) return ErrorResult("Error: invalid edits format: " +
//   edits.error().What());
template <typename T, typename DecodeFn>
Result<std::vector<T>> DecodeRecordList(const Json* value, std::string_view record_name,
                                        DecodeFn&& decode) {
  std::vector<T> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) {
    return Failf("json: cannot unmarshal {} into value of type []{}", platform::JsonKind(*value),
                 record_name);
  }
  out.reserve(value->size());
  for (const Json& elem : *value) {
    T rec{};
    if (!elem.is_null()) {
      if (!elem.is_object()) {
        return Failf("json: cannot unmarshal {} into value of type {}", platform::JsonKind(elem),
                     record_name);
      }
      platform::JsonReader reader(elem, record_name);
      decode(reader, rec);
      if (auto st = reader.Status(); !st) return Fail(st.error());
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// ---- Acting on files ------------------------------------------------------

// What the file tools hand the platform's judged readers and writers
// (platform::ReadRegularFileJudged, WriteFileJudged, ...): asks the rules,
// through tctx.PermitOpened, about the real path of what `tool` opened.
// `tctx` must outlive the judge.
std::function<Status(const std::string& real_path)> OpenedJudge(const ToolContext& tctx,
                                                                std::string_view tool);

// The path to hand a program (rg, grep, gopls) that acts on `p`, once what
// `p` names now has been judged as opened by `tool`: `p` itself when it
// names that object without links or dot segments, else the object's real
// path, so the program starts on what was judged. A path that names
// nothing is handed over as it is (the program says so); a refusal is an
// error of ErrorCode::kPermissionDenied.
Result<std::string> JudgedProgramPath(const ToolContext& tctx, std::string_view tool,
                                      const std::string& p);

// A failed file operation as the model is told it: "Permission denied:
// <why>" for a refusal by the rules, else `prefix` and the error's text.
ToolResult FileErrorResult(std::string_view prefix, const Error& e);

// ---- Building definitions and answers --------------------------------------

// {"type": type, "description": description}
Json SchemaProperty(std::string_view type, std::string_view description);
// {"type": "object", "properties": properties, "required": required}; the
// "required" key is left out when `required` is empty.
Json ObjectSchema(Json properties, const std::vector<std::string>& required = {});

inline ToolResult TextResult(std::string output) { return ToolResult{.Output = std::move(output)}; }
inline ToolResult ErrorResult(std::string output) {
  return ToolResult{.Output = std::move(output), .IsError = true};
}

}  // namespace nimbo::tool
