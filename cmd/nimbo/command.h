// The executable's command tree.
//
// Every command is a Command: a CommandSpec (use line, aliases, help texts,
// argument rule, options, action) registered under its parent. Parsing is
// done by CLI11; this layer adds what the tree needs on top of it: the
// persistent options of the root accepted by every command, our own
// argument-count rules and messages, help output, and one road for every
// failure (an action returns its error; Execute hands it to main).
//
//   Command& cmd = parent.Add({.use = "delete [id]",
//                              .short_help = "Delete a session",
//                              .args = ArgRule::Exactly(1),
//                              .action = [](const Invocation& inv) -> Status {
//                                return DeleteSession(inv.args[0]);
//                              }});
//
// Options are declared in the CommandSpec and read back in the action through the
// Invocation by their long name (inv.Text("format"), inv.Int("port"),
// inv.Flag("dry-run")).
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace nimbo::cli {

class Command;

// Where a command writes; main passes the process's streams.
struct IO {
  std::ostream& out;
  std::ostream& err;
};

// How many positional words a command takes. A command without a rule takes
// any number and ignores what it does not use.
struct ArgRule {
  enum class Kind { kAny, kExactly, kAtMost, kAtLeast };
  Kind kind = Kind::kAny;
  int n = 0;

  static ArgRule Exactly(int n) { return {Kind::kExactly, n}; }
  static ArgRule AtMost(int n) { return {Kind::kAtMost, n}; }
  static ArgRule AtLeast(int n) { return {Kind::kAtLeast, n}; }

  // "accepts %d arg(s), received %d", "accepts at most %d arg(s), received
  // %d" or "requires at least %d arg(s), only received %d".
  Status Check(size_t got) const;
};

struct OptionSpec {
  enum class Type { kText, kInt, kSwitch };
  std::string name;  // long name without dashes: "format"
  char shorthand = 0;
  Type type = Type::kText;
  std::string default_value{};  // text form; "" for none, "4096" for an int
  std::string help{};
  bool required = false;
};

// The root's persistent options as given on the command line.
struct GlobalFlags {
  std::string provider{};
  std::string model{};
  std::string agent{};
  bool verbose = false;
};

// One run of a command's action.
struct Invocation {
  const Command& command;
  std::vector<std::string> args;  // positional words, checked by the rule
  const GlobalFlags& flags;
  IO io;

  // The value of one of the command's own options (its default when not
  // given); an unknown name gives "" / 0 / false.
  std::string Text(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  bool Flag(std::string_view name) const;
  // True when the option was given on the command line.
  bool Changed(std::string_view name) const;
};

using Action = std::function<Status(const Invocation&)>;

struct CommandSpec {
  std::string use;  // name, then placeholders for the help text: "run [message...]"
  std::vector<std::string> aliases{};
  std::string short_help{};
  std::string long_help{};
  ArgRule args{};
  std::vector<OptionSpec> options{};
  Action action{};  // empty: the command prints its help
};

class Command {
 public:
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  // Registers a sub-command; the reference stays valid for the tree's life.
  Command& Add(CommandSpec spec);
  // Replaces the action, e.g. for a group that runs one of its children.
  void SetAction(Action action) { spec_.action = std::move(action); }

  const CommandSpec& Spec() const { return spec_; }
  std::string Name() const;
  // "nimbo session list".
  std::string Path() const;
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  // The child called `word` by name or alias; nullptr when none.
  const Command* Find(std::string_view word) const;
  // A parser tree of this command and every command below it, for the
  // completion scripts, which walk it. It is built apart from the one that
  // Execute parses with, which holds only the commands a run's words name.
  std::unique_ptr<CLI::App> ParserTree() const;

 private:
  friend class CommandTree;
  friend struct Invocation;
  Command(CommandSpec spec, Command* parent);

  // Sets the option slots to their defaults; `declare`: tells the parser of
  // the options too (required ones always).
  void bindOptions(bool declare);
  // Gives the children that `words` name their parser nodes, and so on
  // down; `options`: with their options.
  void buildNamed(const std::vector<std::string>& words, bool options);
  // The deepest command the parser selected below this one.
  Command* selected();

  CommandSpec spec_;
  Command* parent_ = nullptr;
  // Owned by the parent's App (the root's by the tree); none until a run's
  // words name the command.
  CLI::App* app_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::string> words_;
  // Option storage bound to the parser, keyed by long name. Map nodes never
  // move, so the parser's pointers stay valid.
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, int64_t, std::less<>> ints_;
  std::map<std::string, bool, std::less<>> switches_;
  std::map<std::string, CLI::Option*, std::less<>> parsed_;
};

class CommandTree {
 public:
  // The root's spec. The tree adds the persistent options (--provider,
  // --model, --agent, --verbose), accepted by every command and read back
  // through Flags().
  explicit CommandTree(CommandSpec root);
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  Command& Root() { return *root_; }
  const GlobalFlags& Flags() const { return flags_; }

  // Parses `args` (without the program name), finds the command, checks its
  // options and argument rule and runs its action. Help goes to io.out and
  // succeeds. Every failure, the parser's included, comes back as the error.
  // A tree executes once.
  Status Execute(const std::vector<std::string>& args, IO io);

 private:
  std::unique_ptr<CLI::App> app_;
  std::unique_ptr<Command> root_;
  GlobalFlags flags_;
};

// The help text of a command: long help (else short help), usage, aliases,
// sub-commands sorted by name, local options, persistent options.
std::string HelpText(const Command& command);

// The error of a command whose work is not part of this build yet.
Error NotAvailable(std::string_view command_path);

}  // namespace nimbo::cli
