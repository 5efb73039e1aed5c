// Pruning of old tool outputs.
//
// Old tool outputs fill the context window of later model calls. Once a
// conversation carries more than a protected amount of them, the older ones
// are replaced by a short marker. The turn loop prunes its own copy of the
// history before each model call (the stored session keeps the full
// outputs); the store's Compact prunes a stored session and keeps the result.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/session/session.h"

namespace nimbo::session {

// Newest outputs up to this many estimated tokens stay whole.
inline constexpr int64_t kPruneProtectTokens = 40000;
// Nothing is replaced unless the replaced outputs are worth more than this.
inline constexpr int64_t kPruneMinimumTokens = 20000;
inline constexpr std::string_view kCompactedMarker = "[compacted]";

// A rough token count: bytes / 4.
int64_t estimateTokens(std::string_view content);

// Walks back from the second-newest "user" message (the latest prompt or
// tool results and all after it are never touched) and stops at a summary
// message. Outputs of "tool_result" parts that are not errors and not from a
// protected tool ("skill") are counted; once the running total passes the
// protected window, that output and every older one become targets, replaced
// by "[compacted]" with IsCompacted set when together they are worth more
// than the minimum. An output already compacted ends the look at its message.
// With `enabled` off, or nothing to replace, `messages` comes back as given.
std::vector<Message> PruneToolOutputs(std::vector<Message> messages, bool enabled);

}  // namespace nimbo::session
