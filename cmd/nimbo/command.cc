/*
 * Builds a CLI11 parser for one run from a tree of Command nodes and turns the parse into an
 * action call, a help text or an error. CommandTree::Execute works in a fixed order. It first
 * binds each option's storage to its default, then gives parser nodes only to the commands that
 * the run's words name (buildNamed), parses, and walks down to the deepest selected command
 * (selected). It then checks the leftover words and the argument rule before running the action
 * with an Invocation, which reads values back from the maps the parser wrote into. ParserTree and
 * HelpText work from the specs alone: one builds an unbound copy of the whole tree, the other
 * formats usage, aliases, children and option rows.
 */
#include "cmd/nimbo/command.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

namespace nimbo::cli {
namespace {

// Built once on first use and shared by Execute, ParserTree and HelpText; Execute matches these
// entries by name to the fields of GlobalFlags.
const std::vector<OptionSpec>& PersistentOptions() {
  static const std::vector<OptionSpec> options = {
      {.name = "provider",
       .shorthand = 'p',
       .help = "AI provider (anthropic, openai, copilot, google, groq, openrouter, xai, "
               "deepseek, etc.)"},
      {.name = "model", .shorthand = 'm', .help = "Model to use (provider/model format supported)"},
      {.name = "agent",
       .shorthand = 'a',
       .help = "Agent to use (coder, planner, explorer, general)"},
      {.name = "verbose",
       .shorthand = 'v',
       .type = OptionSpec::Type::kSwitch,
       .help = "Enable verbose output"},
  };
  return options;
}

// Gives the name string CLI11 expects: "--model" alone, or "-m,--model" when there is a shorthand;
// a shorthand of 0 means none.
std::string ParserNames(const OptionSpec& o) {
  std::string names = "--" + o.name;
  if (o.shorthand != 0) names = std::string("-") + o.shorthand + "," + names;
  return names;
}

// The command name is the use line up to its first space, so "run [message...]" gives "run"; a use
// with no space comes back whole, because find gives npos and substr then takes everything.
std::string FirstWord(std::string_view use) { return std::string(use.substr(0, use.find(' '))); }

// A command's node below its parent's, with the settings every command has.
CLI::App* AddNode(CLI::App& parent, const CommandSpec& spec) {
  CLI::App* sub = parent.add_subcommand(FirstWord(spec.use), spec.short_help);
  // Extra words land in the command's words; unknown options go up to the
  // root, which collects them so that Execute can name them.
  sub->allow_extras(false);
  sub->fallthrough(true);
  // One command per level: a later word that names a command is a word.
  sub->require_subcommand(0, 1);
  // Aliases are matched by the parser just as the name is; buildNamed and Find check the same
  // list.
  for (const std::string& alias : spec.aliases) sub->alias(alias);
  return sub;
}

// Options as the parser sees them, bound to nothing: the shape of a tree
// that is walked and never parses.
void DeclareOptions(CLI::App& app, const std::vector<OptionSpec>& options) {
  for (const OptionSpec& o : options) {
    CLI::Option* opt = o.type == OptionSpec::Type::kSwitch ? app.add_flag(ParserNames(o), o.help)
                                                           : app.add_option(ParserNames(o), o.help);
    if (o.required) opt->required();
  }
}

// Recurses over every child, whatever a run named, in the order the children were added. Each
// child gets its options and a "words" positional that takes any count (expected(0, -1)).
void AddShape(CLI::App& app, const Command& cmd) {
  for (const auto& c : cmd.Children()) {
    CLI::App* sub = AddNode(app, c->Spec());
    DeclareOptions(*sub, c->Spec().options);
    sub->add_option("words")->expected(0, -1);
    AddShape(*sub, *c);
  }
}

// The root keeps extras instead of failing on them, because Execute reads them back through
// remaining() to name the unknown word itself; at most one command may be chosen below it.
std::unique_ptr<CLI::App> NewRootApp(const CommandSpec& spec) {
  auto app = std::make_unique<CLI::App>(spec.short_help, FirstWord(spec.use));
  app->allow_extras(true);
  app->require_subcommand(0, 1);
  return app;
}

// One help line per option: "  -p, --provider string   AI provider ...".
void WriteOptions(std::ostringstream& out, const std::vector<OptionSpec>& options,
                  std::string_view help_for) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionSpec& o : options) {
    // Rows without a shorthand are indented by six spaces, so that their "--" lines up with rows
    // that start with "-x, ".
    std::string left = o.shorthand != 0 ? fmt::format("  -{}, --{}", o.shorthand, o.name)
                                        : fmt::format("      --{}", o.name);
    std::string right = o.help;
    switch (o.type) {
      case OptionSpec::Type::kText:
        left += " string";
        if (!o.default_value.empty()) right += fmt::format(" (default \"{}\")", o.default_value);
        break;
      case OptionSpec::Type::kInt:
        left += " int";
        if (!o.default_value.empty()) right += fmt::format(" (default {})", o.default_value);
        break;
      case OptionSpec::Type::kSwitch:
        break;
    }
    rows.emplace_back(std::move(left), std::move(right));
  }
  // A non-empty help_for adds the help row; the Global Flags section passes "" and so gets none.
  if (!help_for.empty()) rows.emplace_back("  -h, --help", fmt::format("help for {}", help_for));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Sorted by long name, as the options read in the listing.
    auto key = [](const std::string& s) { return s.substr(s.find("--")); };
    return key(a.first) < key(b.first);
  });
  // Columns align on the longest left side plus three spaces. With "  -p, --provider string" (23
  // characters) as the longest, "  -v, --verbose" (15) is followed by 23 - 15 + 3 = 11 spaces.
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out << left << std::string(width - left.size() + 3, ' ') << right << '\n';
  }
}

}  // namespace

// The count is widened to a signed 64-bit value so that it compares with the int n without a sign
// mismatch; for example, Exactly(1) with 0 words fails with "accepts 1 arg(s), received 0".
Status ArgRule::Check(size_t got) const {
  const auto received = static_cast<int64_t>(got);
  switch (kind) {
    case Kind::kAny:
      return Ok();
    case Kind::kExactly:
      if (received != n) return Failf("accepts {} arg(s), received {}", n, received);
      return Ok();
    case Kind::kAtMost:
      if (received > n) return Failf("accepts at most {} arg(s), received {}", n, received);
      return Ok();
    case Kind::kAtLeast:
      if (received < n) return Failf("requires at least {} arg(s), only received {}", n, received);
      return Ok();
  }
  return Ok();
}

// The getters look up the maps through their transparent comparator, so a string_view name needs
// no temporary string.
std::string Invocation::Text(std::string_view name) const {
  auto it = command.texts_.find(name);
  return it == command.texts_.end() ? std::string() : it->second;
}

int64_t Invocation::Int(std::string_view name) const {
  auto it = command.ints_.find(name);
  return it == command.ints_.end() ? 0 : it->second;
}

bool Invocation::Flag(std::string_view name) const {
  auto it = command.switches_.find(name);
  return it != command.switches_.end() && it->second;
}

// Only options the parser was told of are in parsed_, so an option left undeclared in a run with
// no "-" word reads as not changed; count() is how many times the option was given.
bool Invocation::Changed(std::string_view name) const {
  auto it = command.parsed_.find(name);
  return it != command.parsed_.end() && it->second->count() > 0;
}

Command::Command(CommandSpec spec, Command* parent) : spec_(std::move(spec)), parent_(parent) {}

Command::~Command() = default;

void Command::bindOptions(bool declare) {
  for (const OptionSpec& o : spec_.options) {
    // An option the parser is not told of is not given: its slot keeps the
    // default, which is what the parser would leave there. A required one
    // is declared whatever the words, so that its absence is refused.
    const bool declared = declare || o.required;
    CLI::Option* opt = nullptr;
    switch (o.type) {
      case OptionSpec::Type::kText: {
        // operator[] creates the entry, so every option has a slot even when it is not declared,
        // and the parser writes through this reference.
        std::string& slot = texts_[o.name];
        slot = o.default_value;
        if (declared) opt = app_->add_option(ParserNames(o), slot, o.help);
        break;
      }
      case OptionSpec::Type::kInt: {
        int64_t& slot = ints_[o.name];
        // from_chars leaves the slot untouched when the default is empty or not a number, so it
        // stays 0; "4096" gives 4096.
        slot = 0;
        const std::string& d = o.default_value;
        std::from_chars(d.data(), d.data() + d.size(), slot);
        if (declared) opt = app_->add_option(ParserNames(o), slot, o.help);
        break;
      }
      case OptionSpec::Type::kSwitch: {
        bool& slot = switches_[o.name];
        slot = false;
        if (declared) opt = app_->add_flag(ParserNames(o), slot, o.help);
        break;
      }
    }
    // Undeclared options stay out of parsed_, which is what makes Changed report them as not
    // given.
    if (opt == nullptr) continue;
    if (o.required) opt->required();
    parsed_[o.name] = opt;
  }
}

// Children are held by unique_ptr, so growing the vector moves only pointers, and the returned
// reference survives later Add calls.
Command& Command::Add(CommandSpec spec) {
  children_.push_back(std::unique_ptr<Command>(new Command(std::move(spec), this)));
  return *children_.back();
}

// The parser compares a word only with the names and aliases of commands,
// and of those only below a command already selected. A command that no
// word of the run names can therefore be neither selected nor mistaken for
// a word, and the parser decides as it would with the whole tree. In the
// same way an option can only be a word that starts with "-". Building all
// of the tree's nodes and options cost most of a short command's start.
void Command::buildNamed(const std::vector<std::string>& words, bool options) {
  for (const auto& c : children_) {
    if (c->app_ != nullptr) continue;
    const bool named = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return w == c->Name() || std::find(c->spec_.aliases.begin(), c->spec_.aliases.end(), w) !=
                                   c->spec_.aliases.end();
    });
    if (!named) continue;
    c->app_ = AddNode(*app_, c->spec_);
    c->bindOptions(options);
    // The "words" positional takes any number of words and stores them in words_, from which
    // Execute builds the action's args.
    c->app_->add_option("words", c->words_)->expected(0, -1);
    // The same word list serves every level: for "a b", "a" builds a's node, and "b" then builds
    // the b below it as well as the root's b, if there is one.
    c->buildNamed(words, options);
  }
}

// The persistent options go on only when this is the root, matching where Execute binds them; the
// returned App owns its whole tree and is separate from app_.
std::unique_ptr<CLI::App> Command::ParserTree() const {
  auto app = NewRootApp(spec_);
  DeclareOptions(*app, spec_.options);
  if (parent_ == nullptr) DeclareOptions(*app, PersistentOptions());
  AddShape(*app, *this);
  return app;
}

std::string Command::Name() const { return FirstWord(spec_.use); }

// Recurses up to the root: the list command under session under the nimbo root gives "nimbo
// session list".
std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

// Checks each child's name before its aliases, in the order the children were added; the first
// match wins.
const Command* Command::Find(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const std::string& a : c->spec_.aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

// Follows the first parsed subcommand at each level, matching it back to the child whose app_ it
// is. It stops where nothing was selected or where the parsed node belongs to no child.
Command* Command::selected() {
  Command* cmd = this;
  for (;;) {
    std::vector<CLI::App*> subs = cmd->app_->get_subcommands();
    if (subs.empty()) return cmd;
    Command* next = nullptr;
    for (const auto& c : cmd->children_) {
      if (c->app_ == subs.front()) next = c.get();
    }
    if (next == nullptr) return cmd;
    cmd = next;
  }
}

// The tree owns the root's App and the root Command only points at it. The help command is added
// here, before any command of the caller, so it is the root's first child.
CommandTree::CommandTree(CommandSpec root) {
  app_ = NewRootApp(root);
  root_ = std::unique_ptr<Command>(new Command(std::move(root), nullptr));
  root_->app_ = app_.get();
  root_->Add({.use = "help [command]",
              .short_help = "Help about any command",
              .long_help = "Help provides help for any command in the application.\n"
                           "Simply type nimbo help [path to command] for full details.",
              .action = [this](const Invocation& inv) -> Status {
                // Resolves the words one level at a time from the root with Find, so "help session
                // list" reaches list under session; with no words it shows the root's help.
                const Command* cmd = root_.get();
                for (const std::string& word : inv.args) {
                  const Command* next = cmd->Find(word);
                  if (next == nullptr) return Failf("unknown help topic \"{}\"", word);
                  cmd = next;
                }
                inv.io.out << HelpText(*cmd);
                return Ok();
              }});
}

CommandTree::~CommandTree() = default;

Status CommandTree::Execute(const std::vector<std::string>& args, IO io) {
  // Words after "--" are positional whatever they look like. CLI11 would
  // hand them to the root when the command has no required word left, so
  // they are split off here and given to the command found.
  auto dashes = std::find(args.begin(), args.end(), "--");
  // With no "--", dashes is end() and tail is empty; otherwise tail holds everything after the
  // first "--".
  std::vector<std::string> tail(dashes == args.end() ? dashes : dashes + 1, args.end());
  // CLI11's vector overload of parse takes its arguments last-first, so the words before "--" are
  // copied in reverse; the "--" itself is dropped.
  std::vector<std::string> reversed(std::make_reverse_iterator(dashes), args.rend());
  // When no word before "--" starts with "-", no option can have been given; for "x a b" options
  // is false and only the required options get declared.
  const bool options = std::any_of(reversed.begin(), reversed.end(),
                                   [](const std::string& w) { return w.starts_with('-'); });
  root_->bindOptions(options);
  if (options) {
    // The persistent options are declared on the root only; the commands' fallthrough passes them
    // up, so "x -v" still sets flags_.verbose.
    for (const OptionSpec& o : PersistentOptions()) {
      if (o.name == "verbose") {
        app_->add_flag(ParserNames(o), flags_.verbose, o.help);
      } else {
        std::string& slot = o.name == "provider" ? flags_.provider
                            : o.name == "model"  ? flags_.model
                                                 : flags_.agent;
        app_->add_option(ParserNames(o), slot, o.help);
      }
    }
  }
  // Only the words before "--" decide which nodes exist, so a command named after "--" is never
  // selected.
  root_->buildNamed(reversed, options);

  try {
    app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    io.out << HelpText(*root_->selected());
    return Ok();
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  Command* cmd = root_->selected();
  // remaining(true) gathers the leftover words of the root and of every selected command; only the
  // first one is reported.
  std::vector<std::string> unknown = app_->remaining(true);
  if (!unknown.empty()) {
    const std::string& word = unknown.front();
    if (word.starts_with("--")) return Failf("unknown flag: {}", word);
    // A lone "-" is not treated as a shorthand and falls through to the unknown-command message.
    if (word.size() > 1 && word[0] == '-') {
      return Failf("unknown shorthand flag: '{}' in {}", word[1], word);
    }
    return Failf("unknown command \"{}\" for \"{}\"", word, cmd->Path());
  }
  // The root has no "words" positional, so when no command is selected, words after "--" are
  // refused as an unknown command.
  if (cmd == root_.get() && !tail.empty()) {
    return Failf("unknown command \"{}\" for \"{}\"", tail.front(), cmd->Path());
  }
  // The command's own words come before the words after "--": "x w -v -- -not-a-flag x" gives w,
  // -not-a-flag, x.
  std::vector<std::string> words = cmd->words_;
  words.insert(words.end(), tail.begin(), tail.end());

  // The rule counts the merged words, so words after "--" count toward it.
  if (auto st = cmd->spec_.args.Check(words.size()); !st) return st;
  // A command without an action, such as a group, prints its help and succeeds.
  if (!cmd->spec_.action) {
    io.out << HelpText(*cmd);
    return Ok();
  }
  // The Invocation refers to the command and to flags_ rather than holding copies, so it is valid
  // only while the tree lives.
  Invocation inv{*cmd, std::move(words), flags_, io};
  return cmd->spec_.action(inv);
}

std::string HelpText(const Command& command) {
  std::ostringstream out;
  const CommandSpec& spec = command.Spec();
  // Long help wins over short help; when both are empty, the text starts at "Usage:".
  const std::string& about = spec.long_help.empty() ? spec.short_help : spec.long_help;
  if (!about.empty()) out << about << "\n\n";

  const std::string parentPath = command.Parent() == nullptr ? "" : command.Parent()->Path() + " ";
  out << "Usage:\n";
  // A group with children and no action shows only the "[command]" line; a command with both an
  // action and children shows both lines.
  if (spec.action || command.Children().empty()) {
    out << "  " << parentPath << spec.use << " [flags]\n";
  }
  if (!command.Children().empty()) out << "  " << command.Path() << " [command]\n";

  if (!spec.aliases.empty()) {
    out << "\nAliases:\n  " << command.Name();
    for (const std::string& a : spec.aliases) out << ", " << a;
    out << '\n';
  }

  if (!command.Children().empty()) {
    std::vector<const Command*> children;
    // Names are padded to the longest name plus three spaces: with a longest name of 7 letters,
    // "run" is followed by 7 spaces.
    size_t width = 0;
    for (const auto& c : command.Children()) {
      children.push_back(c.get());
      width = std::max(width, c->Name().size());
    }
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    out << "\nAvailable Commands:\n";
    for (const Command* c : children) {
      out << "  " << c->Name() << std::string(width - c->Name().size() + 3, ' ')
          << c->Spec().short_help << '\n';
    }
  }

  out << "\nFlags:\n";
  // The root lists its own and the persistent options in one sorted section. Any other command
  // lists its own options, then the persistent ones under Global Flags with no help row.
  if (command.Parent() == nullptr) {
    std::vector<OptionSpec> all = spec.options;
    all.insert(all.end(), PersistentOptions().begin(), PersistentOptions().end());
    WriteOptions(out, all, command.Name());
  } else {
    WriteOptions(out, spec.options, command.Name());
    out << "\nGlobal Flags:\n";
    WriteOptions(out, PersistentOptions(), "");
  }

  if (!command.Children().empty()) {
    out << "\nUse \"" << command.Path()
        << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

Error NotAvailable(std::string_view command_path) {
  return Errorf("\"{}\" is not available yet in this build of nimbo", command_path);
}

}  // namespace nimbo::cli
