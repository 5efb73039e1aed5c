/*
 * Implements the plan_enter and plan_exit tools. Entering sets the session's plan flag and
 * overwrites a per-session Markdown note under the work directory's .nimbo/plans. Exiting clears
 * the flag, appends a summary only to a note that already exists, and lists the .md files found in
 * that directory. Both note writes go through judged file helpers with a judge built from the tool
 * context and the tool's name. Their results are discarded, so the call returns its text whether
 * or not the note was written. PlanNotePath is exported so tests compute the same path the
 * executors use.
 */
#include "internal/tool/plan.h"

#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/tool/state.h"

namespace nimbo::tool {
namespace {

// std::string_view::substr clamps the count, so a shorter id never throws; "0123456789" yields
// plan_01234567.md.
constexpr size_t kSessionPrefix = 8;

// Both the note path and plan_exit's listing derive from this, so they always name the same
// directory.
std::string PlansDir(std::string_view work_dir) { return ResolvePath(work_dir, ".nimbo/plans"); }

Result<ToolResult> ExecutePlanEnter(const Context& /*ctx*/, const ToolContext& tctx,
                                    const Json& input) {
  // InputString yields nothing for a missing or non-string value (the tests pass 7), so those
  // cases and an empty string all fall back to the default text.
  std::string description = InputString(input, "description").value_or("");
  if (description.empty()) description = "Analysis and planning";
  // The flag is set before any file work, so it stays set even when the note cannot be written.
  if (tctx.State) tctx.State->SetPlanMode(true);

  // The note is a convenience; failing to write it does not fail the call.
  (void)platform::MkdirAllJudged(PlansDir(tctx.WorkDir), 0755, OpenedJudge(tctx, "plan_enter"));
  (void)platform::WriteFileJudged(
      PlanNotePath(tctx.WorkDir, tctx.SessionID),
      fmt::format("# Plan: {}\n\nSession: {}\n\n## Analysis\n\n", description, tctx.SessionID),
      0644, OpenedJudge(tctx, "plan_enter"));

  // This text is returned whether or not the directory and note were created; the tests cover a
  // file standing where .nimbo should be.
  return TextResult(
      fmt::format("Entered plan mode: {}\n\nYou are now in read-only analysis mode. You can:\n"
                  "- Read and explore code\n- Search for patterns and definitions\n"
                  "- Think through approaches\n- Write notes to .nimbo/plans/\n\n"
                  "Use plan_exit when you're ready to implement changes.",
                  description));
}

Result<ToolResult> ExecutePlanExit(const Context& /*ctx*/, const ToolContext& tctx,
                                   const Json& input) {
  const std::string summary = InputString(input, "summary").value_or("");
  // The flag is cleared unconditionally, even when plan_enter was never called for this session.
  if (tctx.State) tctx.State->SetPlanMode(false);

  if (!summary.empty()) {
    // Only an existing note gets the summary; none is created here. The
    // note is judged as opened, as plan_enter's write is: a link put in
    // its place leads nowhere the rules refuse.
    (void)platform::AppendFileJudged(PlanNotePath(tctx.WorkDir, tctx.SessionID),
                                     fmt::format("\n## Summary\n\n{}\n", summary),
                                     OpenedJudge(tctx, "plan_exit"));
  }

  std::string out = "Exited plan mode. You can now make changes to files.";
  // The summary is echoed whether or not a note existed to receive it.
  if (!summary.empty()) out += fmt::format("\n\nPlan summary: {}", summary);

  // A directory that cannot be read, for example one never created, simply leaves out the file
  // list.
  if (auto entries = platform::ReadDir(PlansDir(tctx.WorkDir))) {
    std::vector<std::string> notes;
    for (const auto& e : *entries) {
      // Only non-directory .md entries count, so readme.txt and a directory named old.md are
      // skipped; notes of every session appear, not just this one.
      if (!e.is_dir && platform::EndsWith(e.name, ".md")) notes.push_back(e.name);
    }
    if (!notes.empty()) {
      out += fmt::format("\n\nPlan files: {}", platform::JoinStrings(notes, ", "));
    }
  }
  return TextResult(std::move(out));
}

}  // namespace

// An empty work_dir gives a relative path such as .nimbo/plans/plan_abcdefgh.md.
std::string PlanNotePath(std::string_view work_dir, std::string_view session_id) {
  return platform::path::Join(
      {PlansDir(work_dir), fmt::format("plan_{}.md", session_id.substr(0, kSessionPrefix))});
}

ToolDef PlanEnterTool() {
  Json props = Json::object();
  // The schema marks this property required, but ExecutePlanEnter tolerates its absence with a
  // default.
  props["description"] = SchemaProperty("string", "Brief description of what you're planning");
  return ToolDef{
      .Name = "plan_enter",
      .Description =
          "Enter plan mode. In plan mode, you switch to read-only analysis where you can "
          "explore code, think through approaches, and create detailed plans before making "
          "changes. Use this when you need to think through a complex problem before writing "
          "code.",
      .Parameters = ObjectSchema(std::move(props), {"description"}),
      .Execute = ExecutePlanEnter,
  };
}

ToolDef PlanExitTool() {
  Json props = Json::object();
  // Optional: without it nothing is appended and no summary line is added.
  props["summary"] = SchemaProperty("string", "Summary of the plan and next steps");
  return ToolDef{
      .Name = "plan_exit",
      .Description =
          "Exit plan mode and return to normal coding mode where you can make changes to files.",
      .Parameters = ObjectSchema(std::move(props)),
      .Execute = ExecutePlanExit,
  };
}

}  // namespace nimbo::tool
