// Shell completion scripts for the command tree.
//
// The scripts are generated from the parser's own tree, so a command, alias
// or flag added anywhere is completed without further work:
//
//   if (auto st = WriteCompletion(app, "zsh", std::cout); !st) return st;
//
// Each script walks the words typed so far through the tree (names and
// aliases; the value after a flag that takes one is skipped; a word that
// names no command ends the descent), then offers the sub-commands of the
// command reached, or its flags when the word being completed starts with
// "-". Flags of a command include those of its ancestors that the parser
// lets it accept (CLI11's fall-through). Everything else falls back to the
// shell's own file completion. zsh, fish and PowerShell show the help texts
// beside the candidates; bash cannot.
#pragma once

#include <ostream>
#include <string_view>

#include "internal/platform/error.h"

namespace CLI {
class App;
}

namespace nimbo::cli {

class Command;

// Writes the completion script of `shell` ("bash", "zsh", "fish" or
// "powershell", compared exactly) for `root` and everything below it.
// Errors: "unsupported shell: %s (supported: bash, zsh, fish, powershell)",
// or a failed write of `out`.
Status WriteCompletion(CLI::App& root, std::string_view shell, std::ostream& out);
// The same for the parser tree of a command (Command::ParserTree).
Status WriteCompletion(const Command& root, std::string_view shell, std::ostream& out);

}  // namespace nimbo::cli
