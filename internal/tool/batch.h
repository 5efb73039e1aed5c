// The batch tool: runs several tool calls at once, one thread per call,
// through the registry's Execute, and answers when all have ended with every
// call's output in the order given.
//
// Each operation is first put to the call's permission check
// (ToolContext::Permit) exactly as a direct call of its tool with the same
// input would be, so a batch runs nothing the agent's rules deny; a denied
// operation is not run and reports "Permission denied". Nested batches are
// checked the same way, since they get the same ToolContext. The check is
// called from the batch call's thread, which for a nested batch is one of the
// outer batch's operation threads, so it must be safe to call concurrently.
//
// At most kBatchMaxParallel operations of one batch run at once; the cap is
// per batch (not process-wide) so that a nested batch never waits for slots
// that its own outer batch holds.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include "internal/tool/tool.h"

namespace nimbo::tool {

inline constexpr size_t kBatchMaxParallel = 64;

// "batch" over the process's registry (taken at call time).
ToolDef BatchTool();

// The same tool with its collaborators replaceable, for tests.
struct BatchOptions {
  const Registry* registry = nullptr;  // nullptr: GetRegistry() at call time
  size_t max_parallel = kBatchMaxParallel;
  // Starts one operation's thread; may throw (std::system_error) when no
  // thread can be made, which fails only that operation.
  std::function<std::thread(std::function<void()>)> start_thread{};
};
ToolDef BatchTool(BatchOptions options);

}  // namespace nimbo::tool
