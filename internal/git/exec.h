// The git runs the module makes for itself: the questions it asks git about
// a repository (where it is, what it is configured with), none of which
// starts a program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace nimbo::git {

// `git <args>` in `dir` with a bounded wait, no terminal and nothing on
// standard input unless `input` is given. Fails only when git cannot be run.
Result<platform::ProcessResult> Ask(const Context& ctx, const std::string& dir,
                                    std::vector<std::string> args,
                                    std::optional<std::string> input = std::nullopt);

}  // namespace nimbo::git
