/*
 * Walks the history newest to oldest, summing estimated tokens of countable tool outputs and
 * noting the indices of each output past the protected window. Only after the walk, and only if
 * those outputs together clear the minimum, are they overwritten in the by-value copy that is
 * returned.
 */
#include "internal/session/compaction.h"

#include <set>
#include <string>

namespace nimbo::session {
namespace {

const std::set<std::string, std::less<>>& pruneProtectedTools() {
  static const std::set<std::string, std::less<>> tools = {"skill"};
  return tools;
}

struct PruneTarget {
  int msgIdx;
  int partIdx;
};

}  // namespace

int64_t estimateTokens(std::string_view content) {
  return static_cast<int64_t>(content.size() / 4);
}

std::vector<Message> PruneToolOutputs(std::vector<Message> messages, bool enabled) {
  if (!enabled) return messages;

  int userTurns = 0;
  int64_t total = 0;
  int64_t prunable = 0;
  std::vector<PruneTarget> targets;

  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    const Message& m = messages[i];
    if (m.Role == Role::kUser) ++userTurns;
    // The count rises before this check, so the second-newest user message is itself scanned, and
    // a summary newer than it is passed over.
    if (userTurns < 2) continue;
    if (m.IsSummary) break;
    for (int j = static_cast<int>(m.Parts.size()) - 1; j >= 0; --j) {
      const Part& p = m.Parts[j];
      if (p.Type != PartType::kToolResult || p.IsError ||
          pruneProtectedTools().contains(p.ToolName)) {
        continue;
      }
      if (p.IsCompacted) break;
      int64_t estimate = estimateTokens(p.Content);
      total += estimate;
      // The comparison is strictly greater, so a running total of exactly 40000 leaves the output
      // that reached it whole.
      if (total > kPruneProtectTokens) {
        targets.push_back({i, j});
        prunable += estimate;
      }
    }
  }

  if (prunable <= kPruneMinimumTokens) return messages;
  for (const PruneTarget& t : targets) {
    Part& p = messages[t.msgIdx].Parts[t.partIdx];
    p.Content = std::string(kCompactedMarker);
    p.IsCompacted = true;
  }
  return messages;
}

}  // namespace nimbo::session
