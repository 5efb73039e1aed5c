/*
 * Turns the parsed command tree into a completion script for bash, zsh, fish or PowerShell.
 * WriteCompletion picks a writer by shell name, flattens the CLI11 app tree into a Tree of
 * numbered nodes with AddNode, and hands that Tree to the writer. Each writer emits a table of
 * every node's sub-command words, the node each leads to, and its flags, then a fixed shell
 * function. That function walks the words typed so far through the table to find the current
 * command and offers that command's sub-commands or flags. The quoting helpers make each table
 * entry one literal word in the target shell.
 */
#include "cmd/nimbo/completion.h"

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "cmd/nimbo/command.h"

namespace nimbo::cli {
namespace {

// The tree as the scripts need it, flattened: node 0 is the root, a node's
// number is its index, and every shell refers to commands by number so that
// no command name has to survive being quoted inside another script's string.
struct Flag {
  std::vector<std::string> longs;   // without dashes: "provider"
  std::vector<std::string> shorts;  // without the dash: "p"
  std::string help;
  // Decides whether the scripts treat the word after this flag as its value and skip it while
  // walking.
  bool takes_value = false;

  // Dashed spellings as the user types them, long ones first; the writers match typed words
  // against this list exactly.
  std::vector<std::string> Words() const {
    std::vector<std::string> words;
    words.reserve(longs.size());
    for (const std::string& l : longs) words.push_back("--" + l);
    for (const std::string& s : shorts) words.push_back("-" + s);
    return words;
  }
};

struct Node {
  std::string help;
  // Includes the flags inherited through fall-through, each spelling only once (see FlagsOf).
  std::vector<Flag> flags;
  // Name or alias of a sub-command, the node it leads to and its help text;
  // names first, in the order the commands were added.
  struct Entry {
    std::string word;
    // Index into Tree::nodes; always larger than the owning node's index, since AddNode numbers a
    // child only after its parent is pushed.
    size_t node;
    std::string help;
  };
  std::vector<Entry> entries;
};

struct Tree {
  std::string program;
  // Built by Identifier and prefixed with "__" to name the scripts' functions and variables.
  std::string ident;  // the program name as a shell identifier
  std::vector<Node> nodes;
};

// Turns newline, carriage return and tab into spaces, then trims spaces at both ends; inner runs
// are kept. For example "\n Run once\t" becomes "Run once". Text that is empty or only such
// characters gives "".
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

// `seen` carries dashed names across the whole ancestor chain, so a spelling already taken by a
// nearer command is dropped from an ancestor's option. An option left with no spelling is skipped
// entirely, and one with only some of its spellings keeps just those.
void AddOwnFlags(const CLI::App& app, std::vector<Flag>& flags, std::set<std::string>& seen) {
  for (const CLI::Option* o : app.get_options()) {
    // Positional words and options hidden from help (no group) are not offered.
    if (!o->nonpositional() || o->get_group().empty()) continue;
    Flag f;
    for (const std::string& l : o->get_lnames()) {
      if (seen.insert("--" + l).second) f.longs.push_back(l);
    }
    for (const std::string& s : o->get_snames()) {
      if (seen.insert("-" + s).second) f.shorts.push_back(s);
    }
    if (f.longs.empty() && f.shorts.empty()) continue;
    f.help = OneLine(o->get_description());
    // A plain switch expects zero items; anything that can take at least one value counts as
    // taking a value.
    f.takes_value = o->get_items_expected_max() > 0;
    flags.push_back(std::move(f));
  }
}

// A command's own flags, then those it accepts from its ancestors: with
// fall-through on, the parser hands an option it does not know to the parent.
std::vector<Flag> FlagsOf(const CLI::App& app) {
  std::vector<Flag> flags;
  std::set<std::string> seen;
  // Stops after the first command that does not fall through, so that command's flags are included
  // but not its parent's. With list falling through to session and session not falling through,
  // list gets its own flags and session's, never the root's.
  for (const CLI::App* a = &app; a != nullptr;
       a = a->get_fallthrough() ? a->get_parent() : nullptr) {
    AddOwnFlags(*a, flags, seen);
  }
  return flags;
}

// Numbers nodes depth first, parent before children, with the root at 0 when called on an empty
// tree. The recursion pushes into tree.nodes and may reallocate it, so the parent is always
// reached again through tree.nodes[id], never through a held reference.
size_t AddNode(Tree& tree, CLI::App& app) {
  const size_t id = tree.nodes.size();
  tree.nodes.push_back({.help = OneLine(app.get_description()), .flags = FlagsOf(app)});
  // Aliases are gathered here and appended after the loop so every name precedes every alias in
  // entries.
  std::vector<Node::Entry> aliases;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    // Option groups are nameless sub-apps; hidden commands have no group.
    if (sub->get_name().empty() || sub->get_group().empty()) continue;
    const size_t child = AddNode(tree, *sub);
    // This reference stays valid for the rest of the iteration because nothing below adds a node;
    // each entry copies the text.
    const std::string& help = tree.nodes[child].help;
    tree.nodes[id].entries.push_back({sub->get_name(), child, help});
    for (const std::string& a : sub->get_aliases()) aliases.push_back({a, child, help});
  }
  for (Node::Entry& e : aliases) tree.nodes[id].entries.push_back(std::move(e));
  return id;
}

// Every byte that is not a letter or digit becomes '_', so "nimbo-dev" gives "nimbo_dev".
std::string Identifier(std::string_view name) {
  std::string id;
  for (char c : name) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

// Words made only of these characters are emitted bare by ShQuote and FishQuote. The empty string
// is not plain, so it is quoted as ''.
bool PlainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
        c != '/') {
      return false;
    }
  }
  return true;
}

// POSIX shells (bash, zsh): single quotes, a quote as '\''.
std::string ShQuote(std::string_view s) {
  if (PlainWord(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// fish: single quotes, with \ and ' escaped by a backslash.
std::string FishQuote(std::string_view s) {
  if (PlainWord(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// PowerShell: single quotes, every kind of single quote doubled (it takes the
// typographic ones U+2018..U+201B for quotes too).
std::string PsQuote(std::string_view s) {
  // Always quotes, with no PlainWord shortcut.
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
    } else if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
               static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      // The whole three-byte character is written twice, doubling it as the ASCII quote is
      // doubled; `i += 2` plus the loop's increment moves past all three bytes. The `i + 2 <
      // s.size()` test ensures those bytes exist.
      out += s.substr(i, 3);
      out += s.substr(i, 3);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out + "'";
}

// Separates with single spaces and quotes nothing; callers quote each word first.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// ---------------------------------------------------------------- bash

void WriteBash(const Tree& t, std::ostream& out) {
  // Prefix for every generated name, e.g. "__nimbo_node" and "__nimbo_words".
  const std::string p = "__" + t.ident;
  out << fmt::format(R"(# bash completion for {0}
#
# Load it into the current shell:
#   source <({0} completion bash)
# or for every new shell, save it where bash-completion looks:
#   {0} completion bash > ~/.local/share/bash-completion/completions/{0}

# Sets the words that command $1 takes: sub-command names and aliases with
# the command each leads to, flags, and the flags that take a value.
{1}_node() {{
    {1}_words=()
    {1}_next=()
    {1}_flags=()
    {1}_vflags=()
    case $1 in
)",
                     t.program, p);
  // One case arm per node number. The generated _node function clears all arrays first and an arm
  // sets only the non-empty ones, so a node without sub-commands or flags leaves them empty.
  for (size_t id = 0; id < t.nodes.size(); ++id) {
    const Node& n = t.nodes[id];
    std::vector<std::string> words, next, flags, vflags;
    for (const Node::Entry& e : n.entries) {
      words.push_back(ShQuote(e.word));
      // Parallel to words: the j-th word in _words leads to the node in _next at the same index,
      // which the script's search loop relies on.
      next.push_back(std::to_string(e.node));
    }
    for (const Flag& f : n.flags) {
      for (const std::string& w : f.Words()) {
        flags.push_back(ShQuote(w));
        // Every spelling of a value-taking flag goes into _vflags, so the walker skips the word
        // after any of them.
        if (f.takes_value) vflags.push_back(ShQuote(w));
      }
    }
    out << "    " << id << ")\n";
    if (!words.empty()) {
      out << "        " << p << "_words=(" << Join(words) << ")\n";
      out << "        " << p << "_next=(" << Join(next) << ")\n";
    }
    if (!flags.empty()) out << "        " << p << "_flags=(" << Join(flags) << ")\n";
    if (!vflags.empty()) out << "        " << p << "_vflags=(" << Join(vflags) << ")\n";
    out << "        ;;\n";
  }
  // The walker starts at node 0 and reads the words before the cursor: "--" stops completion, a
  // value flag or a lone "=" sets skip for its value, and the first word naming no sub-command
  // sets args, after which no sub-commands are offered. With nothing in COMPREPLY, -o default
  // leaves the word to bash's default completion.
  out << fmt::format(R"(    esac
}}

{0}_complete() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} word found node=0 skip=0 args=0 i j
    local -a {0}_words {0}_next {0}_flags {0}_vflags pool
    COMPREPLY=()
    {0}_node 0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${{COMP_WORDS[i]}}
        if ((skip)); then
            # "--flag=value" arrives as "--flag" "=" "value" where "=" breaks words.
            [[ $word == = ]] || skip=0
            continue
        fi
        case $word in
        --) return 0 ;;
        =) skip=1; continue ;;
        -*=*) continue ;;
        -*)
            for j in "${{{0}_vflags[@]}}"; do
                if [[ $word == "$j" ]]; then skip=1; break; fi
            done
            continue
            ;;
        esac
        ((args)) && continue
        found=
        for ((j = 0; j < ${{#{0}_words[@]}}; j++)); do
            if [[ ${{{0}_words[j]}} == "$word" ]]; then found=${{{0}_next[j]}}; break; fi
        done
        if [[ -n $found ]]; then
            node=$found
            {0}_node "$node"
        else
            args=1
        fi
    done
    # A flag's value, or a word after the command's own: the shell's default.
    if ((skip)) || [[ $cur == = ]]; then return 0; fi
    if [[ $cur == -* ]]; then
        pool=("${{{0}_flags[@]}}")
    elif ((!args)); then
        pool=("${{{0}_words[@]}}")
    fi
    for word in "${{pool[@]}}"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
}}

complete -o default -F {0}_complete {1}
)",
                     p, ShQuote(t.program));
}

// ---------------------------------------------------------------- zsh

std::string ZshEntry(std::string_view word, std::string_view help) {
  std::string escaped;
  for (char c : word) {
    if (c == ':' || c == '\\') escaped += '\\';
    escaped += c;
  }
  if (!help.empty()) escaped += ":" + std::string(help);
  return ShQuote(escaped);
}

void WriteZsh(const Tree& t, std::ostream& out) {
  const std::string p = "__" + t.ident;
  out << fmt::format(R"(#compdef {0}
# zsh completion for {0}
#
# Load it into the current shell (after compinit):
#   source <({0} completion zsh)
# or for every new shell, save it as _{0} in a directory of $fpath:
#   {0} completion zsh > "${{fpath[1]}}/_{0}"

# Sets the words that command $1 takes: sub-command names and aliases with
# the command each leads to and their descriptions, flags with descriptions,
# and the flags that take a value.
{1}_node() {{
  {1}_words=()
  {1}_next=()
  {1}_cmds=()
  {1}_flags=()
  {1}_vflags=()
  case $1 in
)",
                     t.program, p);
  for (size_t id = 0; id < t.nodes.size(); ++id) {
    const Node& n = t.nodes[id];
    std::vector<std::string> words, next, cmds, flags, vflags;
    for (const Node::Entry& e : n.entries) {
      words.push_back(ShQuote(e.word));
      next.push_back(std::to_string(e.node));
      cmds.push_back(ZshEntry(e.word, e.help));
    }
    for (const Flag& f : n.flags) {
      for (const std::string& w : f.Words()) {
        flags.push_back(ZshEntry(w, f.help));
        // Kept unescaped, because the script matches typed words against it exactly with the (Ie)
        // subscript.
        if (f.takes_value) vflags.push_back(ShQuote(w));
      }
    }
    // The pattern arms are in parentheses, and _cmds and _flags are written one entry per line
    // because each entry carries its description.
    out << "    (" << id << ")\n";
    auto list = [&](std::string_view name, const std::vector<std::string>& items) {
      if (items.empty()) return;
      out << "      " << p << "_" << name << "=(\n";
      for (const std::string& item : items) out << "        " << item << "\n";
      out << "      )\n";
    };
    if (!words.empty()) {
      out << "      " << p << "_words=(" << Join(words) << ")\n";
      out << "      " << p << "_next=(" << Join(next) << ")\n";
    }
    list("cmds", cmds);
    list("flags", flags);
    if (!vflags.empty()) out << "      " << p << "_vflags=(" << Join(vflags) << ")\n";
    out << "      ;;\n";
  }
  // words[1] is the program, so the walk starts at 2. (Ie) gives the 1-based index of an exact
  // match or 0, and that index lines up with _next because both arrays are written in the same
  // order. The closing check runs the function directly when zsh loads the file as the _ident
  // function and otherwise registers it with compdef.
  out << fmt::format(R"(  esac
}}

_{2}() {{
  local -a {0}_words {0}_next {0}_cmds {0}_flags {0}_vflags
  local word node=0 skip=0 args=0 i j
  {0}_node 0
  for ((i = 2; i < CURRENT; i++)); do
    word=${{words[i]}}
    if ((skip)); then
      skip=0
      continue
    fi
    case $word in
      (--) _files; return ;;
      (-*=*) continue ;;
      (-*)
        if ((${{{0}_vflags[(Ie)$word]}})); then skip=1; fi
        continue
        ;;
    esac
    ((args)) && continue
    j=${{{0}_words[(Ie)$word]}}
    if ((j)); then
      node=${{{0}_next[j]}}
      {0}_node $node
    else
      args=1
    fi
  done
  if ((skip)); then
    _files
  elif [[ ${{words[CURRENT]}} == -* ]]; then
    _describe -t options flag {0}_flags
  elif ((!args && ${{#{0}_cmds}})); then
    _describe -t commands command {0}_cmds
  else
    _files
  fi
}}

if [[ ${{funcstack[1]}} == _{2} ]]; then
  _{2} "$@"
else
  compdef _{2} {1}
fi
)",
                     p, ShQuote(t.program), t.ident);
}

// ---------------------------------------------------------------- fish

void WriteFish(const Tree& t, std::ostream& out) {
  const std::string p = "__" + t.ident;
  const std::string prog = FishQuote(t.program);
  // Flat tables for all nodes, keyed by "node word". A root entry "run" leading to node 3 adds the
  // key "0 run" to edge_keys and 3 at the same position in edge_to, so one contains lookup finds
  // an edge.
  std::vector<std::string> keys, to, vflags;
  for (size_t id = 0; id < t.nodes.size(); ++id) {
    for (const Node::Entry& e : t.nodes[id].entries) {
      keys.push_back(FishQuote(fmt::format("{} {}", id, e.word)));
      to.push_back(std::to_string(e.node));
    }
    for (const Flag& f : t.nodes[id].flags) {
      if (!f.takes_value) continue;
      for (const std::string& w : f.Words())
        vflags.push_back(FishQuote(fmt::format("{} {}", id, w)));
    }
  }
  auto list = [&](std::string_view name, const std::vector<std::string>& items) {
    out << "set -g " << p << "_" << name;
    for (const std::string& item : items) out << " \\\n    " << item;
    out << "\n";
  };

  out << fmt::format(R"(# fish completion for {0}
#
# Load it into the current shell:
#   {0} completion fish | source
# or for every new shell:
#   {0} completion fish > ~/.config/fish/completions/{0}.fish

# Commands are numbered, the root 0. Each "command word" key (a sub-command's
# name or alias) leads to the command at the same place in _to.
)",
                     t.program);
  list("edge_keys", keys);
  list("edge_to", to);
  out << "# \"command flag\" for every flag that takes a value.\n";
  list("vflags", vflags);
  // _walk sets the node to -1 on "--", which no _at test matches, so nothing from this script is
  // offered after it. The `complete -c ... -e` line clears earlier completions for the program, so
  // loading the script again does not add them twice.
  out << fmt::format(R"(
# Follows the words typed so far through the tree: sets {0}_node to the
# command reached and {0}_args to 1 once a word named no sub-command.
function {0}_walk
    set -g {0}_node 0
    set -g {0}_args 0
    set -l skip 0
    set -l tokens (commandline -opc)
    set -e tokens[1]
    for word in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        if test "$word" = --
            set -g {0}_node -1
            return
        end
        if string match -q -- '-*=*' $word
            continue
        end
        if string match -q -- '-*' $word
            if contains -- "${0}_node $word" ${0}_vflags
                set skip 1
            end
            continue
        end
        test ${0}_args = 1; and continue
        set -l i (contains -i -- "${0}_node $word" ${0}_edge_keys)
        if test -n "$i"
            set -g {0}_node ${0}_edge_to[$i]
        else
            set -g {0}_args 1
        end
    end
end

# True when the words typed lead to command $argv[1]; with a second argument
# only while no positional word has been typed.
function {0}_at
    {0}_walk
    test "${0}_node" = "$argv[1]"; or return 1
    if set -q argv[2]; and test ${0}_args = 1
        return 1
    end
    return 0
end

complete -c {1} -e
)",
                     p, prog);
  for (size_t id = 0; id < t.nodes.size(); ++id) {
    const Node& n = t.nodes[id];
    for (const Node::Entry& e : n.entries) {
      // -a expands its words again when completing, so the name is quoted twice.
      out << fmt::format("complete -c {} -n '{}_at {} cmds' -f -a {}", prog, p, id,
                         FishQuote(FishQuote(e.word)));
      if (!e.help.empty()) out << " -d " << FishQuote(e.help);
      out << "\n";
    }
    for (const Flag& f : n.flags) {
      out << fmt::format("complete -c {} -n '{}_at {}'", prog, p, id);
      for (const std::string& l : f.longs) out << " -l " << FishQuote(l);
      for (const std::string& s : f.shorts)
        out << (s.size() == 1 ? " -s " : " -o ") << FishQuote(s);
      // -r makes fish expect a value after the flag.
      if (f.takes_value) out << " -r";
      if (!f.help.empty()) out << " -d " << FishQuote(f.help);
      out << "\n";
    }
  }
}

// ---------------------------------------------------------------- PowerShell

void WritePowerShell(const Tree& t, std::ostream& out) {
  // Each node becomes one hashtable whose position in $nodes equals its number, so Node values
  // index $nodes directly.
  out << fmt::format(R"(# powershell completion for {0}
#
# Load it into the current session:
#   {0} completion powershell | Out-String | Invoke-Expression
# or for every new session, add that line to your profile ($PROFILE).

Register-ArgumentCompleter -Native -CommandName {1} -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)

    # One entry per command, the root first: its sub-commands (name or alias,
    # the entry it leads to, help) and its flags (name, takes a value, help).
    $nodes = @(
)",
                     t.program, PsQuote(t.program));
  for (size_t id = 0; id < t.nodes.size(); ++id) {
    const Node& n = t.nodes[id];
    out << "        @{ # " << id << "\n";
    out << "            Commands = @(\n";
    for (const Node::Entry& e : n.entries) {
      out << fmt::format("                @{{ Name = {}; Node = {}; Help = {} }}\n",
                         PsQuote(e.word), e.node, PsQuote(e.help.empty() ? e.word : e.help));
    }
    out << "            )\n";
    out << "            Flags = @(\n";
    for (const Flag& f : n.flags) {
      for (const std::string& w : f.Words()) {
        // Writes $true or $false into the generated script.
        out << fmt::format("                @{{ Name = {}; Value = ${}; Help = {} }}\n", PsQuote(w),
                           f.takes_value ? "true" : "false", PsQuote(f.help.empty() ? w : f.help));
      }
    }
    out << "            )\n";
    out << "        }\n";
  }
  // $typed holds the elements that end before the cursor, element 0 being the command. Matching
  // uses -ceq and an ordinal prefix test, so case counts. Returning without results leaves the
  // word to PowerShell's own completion.
  out << R"(    )

    $node = 0
    $positional = $false
    $skip = $false
    $typed = @($commandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        ForEach-Object { $_.ToString() })
    for ($i = 1; $i -lt $typed.Count; $i++) {
        $word = $typed[$i]
        if ($skip) { $skip = $false; continue }
        if ($word -eq '--') { return }
        if ($word -like '-*=*') { continue }
        if ($word.StartsWith('-')) {
            foreach ($flag in $nodes[$node].Flags) {
                if ($flag.Value -and $flag.Name -ceq $word) { $skip = $true }
            }
            continue
        }
        if ($positional) { continue }
        $next = $null
        foreach ($command in $nodes[$node].Commands) {
            if ($command.Name -ceq $word) { $next = $command.Node; break }
        }
        if ($null -eq $next) { $positional = $true } else { $node = $next }
    }
    # A flag's value or a positional word: PowerShell's own completion.
    if ($skip) { return }
    $prefix = "$wordToComplete"
    if ($prefix.StartsWith('-')) {
        $candidates = $nodes[$node].Flags
        $kind = 'ParameterName'
    } elseif (-not $positional) {
        $candidates = $nodes[$node].Commands
        $kind = 'ParameterValue'
    } else {
        return
    }
    foreach ($candidate in $candidates) {
        if ($candidate.Name.StartsWith($prefix, [System.StringComparison]::Ordinal)) {
            [System.Management.Automation.CompletionResult]::new(
                $candidate.Name, $candidate.Name, $kind, $candidate.Help)
        }
    }
}
)";
}

}  // namespace

// The shell name is checked before the tree is built, so an unknown name fails without walking the
// parser.
Status WriteCompletion(CLI::App& root, std::string_view shell, std::ostream& out) {
  using Writer = void (*)(const Tree&, std::ostream&);
  Writer write = nullptr;
  if (shell == "bash") {
    write = WriteBash;
  } else if (shell == "zsh") {
    write = WriteZsh;
  } else if (shell == "fish") {
    write = WriteFish;
  } else if (shell == "powershell") {
    write = WritePowerShell;
  } else {
    return Failf("unsupported shell: {} (supported: bash, zsh, fish, powershell)", shell);
  }

  Tree tree;
  tree.program = root.get_name();
  // The program name feeds every function name and registration line in the scripts, so an empty
  // one is refused.
  if (tree.program.empty()) return Fail("the command tree has no program name");
  tree.ident = Identifier(tree.program);
  AddNode(tree, root);

  write(tree, out);
  // Flushing first makes a failed write show in the stream's state and come back as a failure.
  out.flush();
  if (!out) return Fail("failed to write the completion script");
  return Ok();
}

// Same as the CLI11 overload, run on the parser tree that the Command holds.
Status WriteCompletion(const Command& root, std::string_view shell, std::ostream& out) {
  return WriteCompletion(*root.ParserTree(), shell, out);
}

}  // namespace nimbo::cli
