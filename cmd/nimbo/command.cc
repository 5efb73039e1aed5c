#include "cmd/nimbo/command.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace nimbo::cli {
namespace {

const std::vector<OptionSpec>& PersistentOptions() {
  static const std::vector<OptionSpec> options = {
      {.name = "provider",
       .shorthand = 'p',
       .help = "AI provider (anthropic, openai, copilot, google, groq, openrouter, xai, "
               "deepseek, etc.)"},
      {.name = "model", .shorthand = 'm', .help = "Model to use (provider/model format supported)"},
      {.name = "agent", .shorthand = 'a', .help = "Agent to use (coder, planner, explorer, general)"},
      {.name = "verbose",
       .shorthand = 'v',
       .type = OptionSpec::Type::kSwitch,
       .help = "Enable verbose output"},
  };
  return options;
}

std::string ParserNames(const OptionSpec& o) {
  std::string names = "--" + o.name;
  if (o.shorthand != 0) names = std::string("-") + o.shorthand + "," + names;
  return names;
}

std::string FirstWord(std::string_view use) {
  return std::string(use.substr(0, use.find(' ')));
}

// One help line per option: "  -p, --provider string   AI provider ...".
void WriteOptions(std::ostringstream& out, const std::vector<OptionSpec>& options,
                  std::string_view help_for) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionSpec& o : options) {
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
  if (!help_for.empty()) rows.emplace_back("  -h, --help", fmt::format("help for {}", help_for));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Sorted by long name, as the options read in the listing.
    auto key = [](const std::string& s) { return s.substr(s.find("--")); };
    return key(a.first) < key(b.first);
  });
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out << left << std::string(width - left.size() + 3, ' ') << right << '\n';
  }
}

}  // namespace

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

bool Invocation::Changed(std::string_view name) const {
  auto it = command.parsed_.find(name);
  return it != command.parsed_.end() && it->second->count() > 0;
}

Command::Command(CommandSpec spec, Command* parent, CLI::App* app)
    : spec_(std::move(spec)), parent_(parent), app_(app) {
  for (const std::string& alias : spec_.aliases) app_->alias(alias);
  bindOptions();
}

Command::~Command() = default;

void Command::bindOptions() {
  for (const OptionSpec& o : spec_.options) {
    CLI::Option* opt = nullptr;
    switch (o.type) {
      case OptionSpec::Type::kText: {
        std::string& slot = texts_[o.name];
        slot = o.default_value;
        opt = app_->add_option(ParserNames(o), slot, o.help);
        break;
      }
      case OptionSpec::Type::kInt: {
        int64_t& slot = ints_[o.name];
        slot = 0;
        const std::string& d = o.default_value;
        std::from_chars(d.data(), d.data() + d.size(), slot);
        opt = app_->add_option(ParserNames(o), slot, o.help);
        break;
      }
      case OptionSpec::Type::kSwitch: {
        bool& slot = switches_[o.name];
        slot = false;
        opt = app_->add_flag(ParserNames(o), slot, o.help);
        break;
      }
    }
    if (o.required) opt->required();
    parsed_[o.name] = opt;
  }
}

Command& Command::Add(CommandSpec spec) {
  CLI::App* sub = app_->add_subcommand(FirstWord(spec.use), spec.short_help);
  // Extra words land in `words_`; unknown options go up to the root, which
  // collects them so that Execute can name them.
  sub->allow_extras(false);
  sub->fallthrough(true);
  // One command per level: a later word that names a command is a word.
  sub->require_subcommand(0, 1);
  auto child = std::unique_ptr<Command>(new Command(std::move(spec), this, sub));
  sub->add_option("words", child->words_)->expected(0, -1);
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::Name() const { return FirstWord(spec_.use); }

std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

const Command* Command::Find(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const std::string& a : c->spec_.aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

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

CommandTree::CommandTree(CommandSpec root) {
  app_ = std::make_unique<CLI::App>(root.short_help, FirstWord(root.use));
  app_->allow_extras(true);
  app_->require_subcommand(0, 1);
  root_ = std::unique_ptr<Command>(new Command(std::move(root), nullptr, app_.get()));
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
  root_->Add({.use = "help [command]",
              .short_help = "Help about any command",
              .long_help = "Help provides help for any command in the application.\n"
                           "Simply type nimbo help [path to command] for full details.",
              .action = [this](const Invocation& inv) -> Status {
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
  std::vector<std::string> tail(dashes == args.end() ? dashes : dashes + 1, args.end());
  std::vector<std::string> reversed(std::make_reverse_iterator(dashes), args.rend());

  try {
    app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    io.out << HelpText(*root_->selected());
    return Ok();
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  Command* cmd = root_->selected();
  std::vector<std::string> unknown = app_->remaining(true);
  if (!unknown.empty()) {
    const std::string& word = unknown.front();
    if (word.starts_with("--")) return Failf("unknown flag: {}", word);
    if (word.size() > 1 && word[0] == '-') {
      return Failf("unknown shorthand flag: '{}' in {}", word[1], word);
    }
    return Failf("unknown command \"{}\" for \"{}\"", word, cmd->Path());
  }
  if (cmd == root_.get() && !tail.empty()) {
    return Failf("unknown command \"{}\" for \"{}\"", tail.front(), cmd->Path());
  }
  std::vector<std::string> words = cmd->words_;
  words.insert(words.end(), tail.begin(), tail.end());

  if (auto st = cmd->spec_.args.Check(words.size()); !st) return st;
  if (!cmd->spec_.action) {
    io.out << HelpText(*cmd);
    return Ok();
  }
  Invocation inv{*cmd, std::move(words), flags_, io};
  return cmd->spec_.action(inv);
}

std::string HelpText(const Command& command) {
  std::ostringstream out;
  const CommandSpec& spec = command.Spec();
  const std::string& about = spec.long_help.empty() ? spec.short_help : spec.long_help;
  if (!about.empty()) out << about << "\n\n";

  const std::string parentPath = command.Parent() == nullptr ? "" : command.Parent()->Path() + " ";
  out << "Usage:\n";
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
