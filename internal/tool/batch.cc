/*
 * Decodes the batch's list of operations, puts each one to the caller's permission check, and runs
 * every permitted one on its own thread through a registry, with a per-call Limiter holding back
 * new threads once max_parallel are running. Each operation writes only its own Slot. Once every
 * thread is joined, the slots are read in input order into one text answer, with a header per
 * operation and a closing count.
 */
#include "internal/tool/batch.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/mutex.h"

namespace nimbo::tool {
namespace {

struct Operation {
  std::string Tool;
  Json Input = Json::object();  // a missing or null input is an empty one
};

// One operation's outcome; written only by its own thread, read after all
// threads have been joined.
struct Slot {
  std::string tool;
  std::string output;
  bool is_error = false;
};

// Reads each array element into an Operation, rejecting a non-string tool or a non-object input
// with a json-style message; a null operations value decodes to an empty list.
Result<std::vector<Operation>> DecodeOperations(const Json* value) {
  return DecodeRecordList<Operation>(
      value, "Operation", [](platform::JsonReader& r, Operation& op) {
        r.Str("tool", op.Tool);
        r.Object("input", [&op](const Json& v) -> Status {
          if (!v.is_object()) {
            return Failf("json: cannot unmarshal {} into field Operation.input of type object",
                         platform::JsonKind(v));
          }
          op.Input = v;
          return Ok();
        });
      });
}

// Fills the slot from the registry's answer: an error value becomes "Error: <message>", while a
// ToolResult's output and error flag are taken as they are.
void RunOperation(const Registry& reg, const Context& ctx, const ToolContext& tctx,
                  const Operation& op, Slot& slot) {
  // An exception escaping a thread ends the process; a tool that throws
  // fails only its own operation.
  try {
    auto r = reg.Execute(ctx, tctx, op.Tool, op.Input);
    if (!r) {
      slot.output = fmt::format("Error: {}", r.error().What());
      slot.is_error = true;
      return;
    }
    slot.output = std::move(r->Output);
    slot.is_error = r->IsError;
  } catch (const std::exception& e) {
    slot.output = fmt::format("Error: {}", e.what());
    slot.is_error = true;
  }
}

// Counts the operations running now and holds back new ones at the cap.
class Limiter {
 public:
  // A cap of zero is raised to one, so Acquire cannot wait forever with nothing running.
  explicit Limiter(size_t max) : max_(max == 0 ? 1 : max) {}
  void Acquire() {
    platform::MutexLock lock(mu_);
    while (running_ >= max_) cv_.Wait(lock);
    ++running_;
  }
  void Release() {
    {
      platform::MutexLock lock(mu_);
      --running_;
    }
    // Signal wakes one waiter, which is enough because each release frees exactly one slot.
    cv_.Signal();
  }

 private:
  const size_t max_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  size_t running_ GUARDED_BY(mu_) = 0;
};

std::thread StartThread(const BatchOptions& opts, std::function<void()> body) {
  if (opts.start_thread) return opts.start_thread(std::move(body));
  return std::thread(std::move(body));
}

Result<ToolResult> ExecuteBatch(const BatchOptions& opts, const Context& ctx,
                                const ToolContext& tctx, const Json& input) {
  if (!input.is_object() || !input.contains("operations")) {
    return ErrorResult("Error: operations parameter required");
  }
  auto ops = DecodeOperations(InputValue(input, "operations"));
  if (!ops) return ErrorResult("Error: invalid operations format: " + ops.error().What());
  if (ops->empty()) return ErrorResult("Error: at least one operation required");

  const Registry& reg = opts.registry != nullptr ? *opts.registry : GetRegistry();
  std::vector<Slot> slots(ops->size());
  Limiter limiter(opts.max_parallel);
  std::vector<std::thread> threads;
  threads.reserve(ops->size());

  for (size_t i = 0; i < ops->size(); ++i) {
    const Operation& op = (*ops)[i];
    Slot& slot = slots[i];
    slot.tool = op.Tool;
    // The check runs before a slot is taken, so a denied operation neither waits for a slot nor
    // holds one.
    if (auto allowed = tctx.Permit(op.Tool, op.Input); !allowed) {
      const std::string why = allowed.error().What();
      slot.output = why.empty() ? "Permission denied" : "Permission denied: " + why;
      slot.is_error = true;
      continue;
    }
    // Blocks this loop, not a worker, so operations start in input order and at most max_parallel
    // run at once.
    limiter.Acquire();
    try {
      // Capacity is reserved, so push_back cannot throw once the thread runs.
      threads.push_back(StartThread(opts, [&reg, &ctx, &tctx, &op, &slot, &limiter] {
        RunOperation(reg, ctx, tctx, op, slot);
        limiter.Release();
      }));
    } catch (const std::exception& e) {
      // A thread that never started cannot release its own slot, so the slot is released here and
      // later operations still run.
      limiter.Release();
      slot.output = fmt::format("Error: failed to start operation: {}", e.what());
      slot.is_error = true;
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }

  std::string out;
  size_t ok = 0, failed = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    const Slot& s = slots[i];
    out +=
        fmt::format("--- {} (operation {}) [{}] ---\n", s.tool, i + 1, s.is_error ? "ERROR" : "OK");
    out += s.output;
    out += "\n\n";
    (s.is_error ? failed : ok)++;
  }
  out += fmt::format("Batch completed: {}/{} succeeded", ok, slots.size());
  if (failed > 0) out += fmt::format(", {} failed", failed);

  ToolResult result = TextResult(std::move(out));
  // The batch fails only when no operation succeeded; one success among failures still makes it a
  // success.
  result.IsError = ok == 0;
  return result;
}

}  // namespace

ToolDef BatchTool() { return BatchTool(BatchOptions{}); }

ToolDef BatchTool(BatchOptions options) {
  Json op_props = Json::object();
  op_props["tool"] = SchemaProperty("string", "Name of the tool to call");
  op_props["input"] = SchemaProperty("object", "Input parameters for the tool");
  Json operations = SchemaProperty("array", "List of tool operations to execute in parallel");
  operations["items"] = ObjectSchema(std::move(op_props), {"tool", "input"});

  Json props = Json::object();
  props["operations"] = std::move(operations);
  // The options are moved into the Execute closure, so every call of this ToolDef uses the same
  // registry pointer, cap and thread starter.
  return ToolDef{
      .Name = "batch",
      .Description =
          "Execute multiple tool calls in parallel for efficiency. Use this when you need to "
          "perform several independent operations that don't depend on each other's results. "
          "Each operation runs concurrently.",
      .Parameters = ObjectSchema(std::move(props), {"operations"}),
      .Execute = [opts = std::move(options)](
                     const Context& ctx, const ToolContext& tctx,
                     const Json& input) { return ExecuteBatch(opts, ctx, tctx, input); },
  };
}

}  // namespace nimbo::tool
