#include "internal/platform/serial.h"

#include <atomic>

namespace nimbo::platform {

namespace {

// The one counter of the process: what is handed out is unique across every
// kind of caller, so no caller needs one of its own.
std::atomic<uint64_t> next{1};

}  // namespace

uint64_t NextSerial() { return next.fetch_add(1, std::memory_order_relaxed); }

}  // namespace nimbo::platform
