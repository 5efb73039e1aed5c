// What the palette's rows and the slash commands do.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/session/live.h"
#include "internal/tool/state.h"
#include "internal/tool/todo.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;

namespace {

// Clamps to 1 and narrows to int, so a width of 0 or less still builds a viewer of width 1.
int atLeast1(int64_t v) { return static_cast<int>(std::max<int64_t>(v, 1)); }

// Writes `data` to a file of its own in `dir` that did not exist before:
// "nimbo-session-<id>.json", else the first free "...-<n>.json". The bytes
// go to a temporary file first and are linked under the final name, which
// fails rather than replaces when that name is taken, so an existing file is
// never overwritten and a crash never leaves half a file under it.
Result<std::string> writeNewFile(const std::string& dir, const std::string& id,
                                 std::string_view data) {
  // The temporary file sits in the target directory, so the hard link below stays on the same
  // filesystem.
  const std::string tmp = platform::path::Join({dir, ".nimbo-export-" + id + ".tmp"});
  if (auto st = platform::WriteFileAtomic(tmp, data); !st) return Fail(st.error());
  // Tries up to 1000 names. n = 1 gives "nimbo-session-<id>.json" and n = 2 gives
  // "nimbo-session-<id>-2.json".
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? fmt::format("nimbo-session-{}.json", id)
                                    : fmt::format("nimbo-session-{}-{}.json", id, n);
    const std::string target = platform::path::Join({dir, name});
    if (::link(tmp.c_str(), target.c_str()) == 0) {
      (void)platform::Remove(tmp);
      return target;
    }
    // Any error other than a taken name stops the search. errno is saved first because Remove may
    // change it.
    if (errno != EEXIST) {
      const int err = errno;
      (void)platform::Remove(tmp);
      return Failf("write {}: {}", target, std::strerror(err));
    }
  }
  (void)platform::Remove(tmp);
  // This is reached only when all 1000 names were taken; the temporary file has already been
  // removed.
  return Failf("no free file name for session {} in {}", id, dir);
}

}  // namespace

void Model::showTodos() {
  // The list lives with the session in the store.
  std::shared_ptr<session::LiveState> live =
      Store && !sessionID.empty() ? Store->Live(sessionID) : nullptr;
  // Without a store or session ID, GetSessionTodos receives a null pointer instead of live tool
  // state.
  const tool::TodoList todos = tool::GetSessionTodos(live ? live->tools.Get().get() : nullptr);
  if (todos->empty()) {
    setStatus("No todos");
    return;
  }
  std::vector<std::string> items;
  items.reserve(todos->size());
  for (const tool::TodoItem& t : *todos) items.push_back(fmt::format("[{}] {}", t.Status, t.Title));
  // Two items show as "[s] A | [s] B" on the single status line.
  setStatus(platform::JoinStrings(items, " | "));
}

void Model::compactSession() {
  // Does nothing, with no status, when there is no session or store; the same holds for
  // exportSession.
  if (sessionID.empty() || !Store) return;
  Result<size_t> n = Store->Compact(sessionID);
  if (!n) {
    setStatus("Error: " + n.error().What());
    return;
  }
  // A count of 0 means no tool outputs were compacted.
  setStatus(*n == 0 ? "Nothing to compact" : fmt::format("Session compacted: {} tool outputs", *n));
}

void Model::exportSession() {
  if (sessionID.empty() || !Store) return;
  auto json = Store->Export(sessionID);
  if (!json) {
    setStatus("Error: " + json.error().What());
    return;
  }
  // The export directory falls back to the working directory, and then to ".", if both are empty.
  const std::string dir = exportDir_.empty() ? platform::WorkingDir() : exportDir_;
  auto file = writeNewFile(dir.empty() ? "." : dir, sessionID, *json);
  if (!file) {
    setStatus("Error: " + file.error().What());
    return;
  }
  // Reports the JSON byte count and only the file's base name, not its full path.
  setStatus(fmt::format("Exported {} bytes to {}", json->size(), platform::path::Base(*file)));
}

void Model::addNotice(std::string text) {
  conversation.Append(session::Message{.Role = session::Role::kNotice, .Content = std::move(text)});
  updateViewport(true);
}

void Model::clearConversation() {
  conversation.Clear();
  updateViewport(true);
}

void Model::switchTheme(const std::string& name) {
  // A missing registry is reported the same way as an unknown theme name.
  if (!themeRegistry || !themeRegistry->SetCurrent(name)) {
    setStatus("Theme not found: " + name);
    return;
  }
  // The highlighter, markdown renderer and diff viewer are rebuilt so they take the new theme's
  // styles. A null theme gives empty style names.
  currentTheme = themeRegistry->Current();
  const std::string syntaxStyle = currentTheme ? currentTheme->SyntaxTheme : "";
  const std::string markdownStyle = currentTheme ? currentTheme->MarkdownTheme : "";
  syntaxHighlighter = components::NewSyntaxHighlighter(syntaxStyle);
  markdownRenderer = components::NewMarkdownRenderer(markdownWidth(width), markdownStyle);
  diffViewer = std::make_shared<components::DiffViewer>(
      components::NewDiffViewer(atLeast1(width), syntaxStyle));
  setStatus("Theme changed to: " + name);
}

Cmd Model::executeCommand(const Command& cmd) {
  // Called before dispatch, so a command that opens a dialog opens it from the chat.
  returnToChat();
  const std::string& id = cmd.ID;
  if (id == "model.choose") {
    openModelDialog();
  } else if (id == "provider.connect") {
    openProviderDialog();
  } else if (id == "agent.cycle") {
    // Only the commands that produce a Cmd return here; every other branch falls through to
    // nullptr.
    return cycleAgent(+1);
  } else if (id == "session.new") {
    return createSession();
  } else if (id == "session.list") {
    openSessionList();
  } else if (id == "settings.open") {
    openSettings();
  } else if (id == "help") {
    openHelp();
  } else if (id == "compact") {
    compactSession();
  } else if (id == "export") {
    exportSession();
  } else if (id == "todo") {
    showTodos();
  } else if (id == "clear") {
    clearConversation();
  } else if (id == "quit") {
    return quit();
  }
  // "theme.change" only closes the palette; "/theme" lists and switches.
  return nullptr;
}

Cmd Model::handleSlashCommand(const std::string& text) {
  // Splits on whitespace. The first word is the command and the rest are its arguments.
  const std::vector<std::string> words = platform::Fields(text);
  if (words.empty()) return nullptr;
  const std::string& word = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  // first is empty when there are no arguments, so "/session" with nothing after it does nothing.
  const std::string first = args.empty() ? "" : args[0];

  if (word == "/new") return createSession();
  if (word == "/quit" || word == "/exit") return quit();
  if (word == "/help") {
    openHelp();
    return nullptr;
  }
  if (word == "/todo") {
    showTodos();
    return nullptr;
  }
  if (word == "/model") {
    if (args.empty()) {
      openModelDialog();
    } else {
      // The model name joins all arguments with single spaces, so "/model a  b" sets "a b".
      Model_ = platform::JoinStrings(args, " ");
      setStatus("Model: " + Model_);
    }
    return nullptr;
  }
  if (word == "/provider") {
    if (args.empty()) {
      openProviderDialog();
      return nullptr;
    }
    // The status is set whether or not the Cmd returned by chooseProvider later succeeds.
    Cmd check = chooseProvider(first, defaultModel(first));
    setStatus("Provider: " + first);
    return check;
  }
  if (word == "/agent") {
    if (args.empty()) {
      openAgentDialog();
    } else {
      // The agent is set to the first argument without a check; any further arguments are ignored.
      Agent = first;
      setStatus("Agent: " + Agent);
    }
    return nullptr;
  }
  if (word == "/theme") {
    if (args.empty()) {
      const std::vector<std::string> names =
          themeRegistry ? themeRegistry->List() : std::vector<std::string>{};
      const std::string text = "Available themes: " + platform::JoinStrings(names, ", ");
      // The status line is one line cut at the width; the conversation
      // shows the whole list.
      setStatus(text);
      addNotice(text);
    } else {
      switchTheme(first);
    }
    return nullptr;
  }
  if (word == "/clear") {
    clearConversation();
    return nullptr;
  }
  if (word == "/export") {
    exportSession();
    return nullptr;
  }
  if (word == "/compact") {
    compactSession();
    return nullptr;
  }
  if (word == "/session") {
    if (first == "new") return createSession();
    // Any other argument to "/session" is ignored without a status.
    if (first == "list") openSessionList();
    return nullptr;
  }
  setStatus("Unknown command: " + word);
  return nullptr;
}

}  // namespace nimbo::tui
