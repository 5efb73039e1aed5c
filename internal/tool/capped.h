// Bounds on what a tool hands back to the model: a program's answer can be
// megabytes (a minified file's one matching line, `git log -p`), and every
// byte of it goes into the conversation.
//
//   cmd.max_output = kCaptureCap;
//   return TextResult(CapOutput(std::move(run->out), run->truncated));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbo::tool {

// The whole answer: at most kOutputCap bytes, else its first and last
// kOutputKeep bytes around kTruncationMarker (as the shell tool answers).
inline constexpr size_t kOutputCap = 102400;
inline constexpr size_t kOutputKeep = 51200;
inline constexpr std::string_view kTruncationMarker = "\n\n... (output truncated) ...\n\n";
// What the process runner keeps of each stream (head and tail), enough for
// CapOutput to show the true ends.
inline constexpr size_t kCaptureCap = 2 * kOutputKeep;

// Time-outs of the tools that run a program without one of its own: git
// (a remote that never answers) and docker (a pull from a silent registry).
// Any larger request is cut to kMaxToolTimeoutSeconds, which keeps the
// deadline within the clock's range.
inline constexpr int64_t kGitTimeoutSeconds = 120;
inline constexpr int64_t kDockerTimeoutSeconds = 600;
inline constexpr int64_t kMaxToolTimeoutSeconds = int64_t{1} << 30;

// `text` within kOutputCap as described above; `truncated` says that the
// runner already dropped a middle part, which the marker then stands for.
std::string CapOutput(std::string text, bool truncated = false);

// One line within `max` bytes: its head, cut at a character boundary,
// followed by " ... (line truncated)".
std::string CapLine(std::string_view line, size_t max);

}  // namespace nimbo::tool
