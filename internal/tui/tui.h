// The full-screen terminal interface: one Model driven by the program loop.
//
// The loop hands every message (keys, mouse, resizes, ticks, and the
// messages our own commands return) to Update on the UI thread and draws
// View after each. Work that may block (the provider check, the engine
// build, session creation, the wait on a prompt's event queue) runs in
// commands off the UI thread; each returns one message. A prompt's turn runs
// on a worker thread of its own that holds the turn guard for the whole
// turn, and reports through a bounded queue tagged with its identity, so a
// cancelled turn's late messages never reach the next one.
//
//   tui::Model m = tui::New(store, nullptr, settings, "coder", model, "anthropic");
//   Status st = tui::Run(m);   // returns once the interface has quit
//
// What commands and workers use (store, settings, engine) is held by shared
// reference, so nothing they touch is destroyed under them when the
// interface quits first. Called on the UI thread only, but for Run.
//
// Adding a screen: name it below, make it a value with Update (returning an
// Outcome), Follow and View (one file, like provider_dialog.h), add it to
// `Dialog` and `viewName`, and open it with an opener of the Model; what
// its outcomes do is Model::apply.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/providers.h"
#include "internal/engine/prompt.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/mutex.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/style/style.h"
#include "internal/platform/term/msg.h"
#include "internal/platform/term/program.h"
#include "internal/platform/term/spinner.h"
#include "internal/platform/term/textarea.h"
#include "internal/platform/term/viewport.h"
#include "internal/session/session.h"
#include "internal/theme/theme.h"
#include "internal/tui/agent_dialog.h"
#include "internal/tui/command_palette.h"
#include "internal/tui/components/diff.h"
#include "internal/tui/components/markdown.h"
#include "internal/tui/components/syntax.h"
#include "internal/tui/conversation.h"
#include "internal/tui/dialogs.h"
#include "internal/tui/help_screen.h"
#include "internal/tui/model_dialog.h"
#include "internal/tui/provider_dialog.h"
#include "internal/tui/queue.h"
#include "internal/tui/session_list.h"
#include "internal/tui/settings_dialog.h"

namespace nimbo::tui {

// The open dialog or full screen, and so which view is open: nothing for
// the chat screen.
using Dialog = std::variant<std::monostate, ProviderDialog, ModelDialog, AgentDialog,
                            SettingsDialog, CommandPalette, SessionList, HelpScreen>;
// The view `dialog` opens (the chat screen for none).
View viewName(const Dialog& dialog);

// The interface's own messages. `queue` names the prompt queue a message
// came from (0: not from a queue).
struct DoneMsg {
  uint64_t queue = 0;
};
struct ProviderInitStartMsg {
  uint64_t check = 0;
};
struct StreamMsg {
  engine::StreamEvent Event;
  uint64_t queue = 0;
};
struct ErrorMsg {
  Error error;
  uint64_t queue = 0;
  // The error ended a prompt's turn: it stays in the conversation as well.
  bool turn = false;
};
struct SessionCreatedMsg {
  session::SessionPtr Session;
};
struct ProviderChangedMsg {
  std::string Provider;
  std::string Model;
  uint64_t check = 0;  // the provider check that sent it
};
// The start-up check failed (kept apart from ErrorMsg so that a check that
// was overtaken by the user's choice can be told apart and dropped).
// `missing`: the failure was a missing key.
struct ProviderFailedMsg {
  Error error;
  uint64_t check = 0;
  std::optional<config::MissingKey> missing;
};
// An engine built off the UI thread for the prompt waiting in pendingPrompt;
// on success the engine waits in the model's engine slot (a message dropped
// by a loop that has quit must not carry the last reference to it).
struct EngineBuiltMsg {
  std::optional<Error> error;
  std::optional<config::MissingKey> missing;
};
// The status text's expiry.
struct StatusExpiredMsg {};

// A prompt engine together with what it was built from and what it
// references, so a worker that holds the handle keeps all of it alive.
struct EngineHandle {
  std::shared_ptr<session::Store> store;
  std::shared_ptr<engine::SharedConfig> config;
  std::string provider;  // provider name it sends to
  std::string agent;     // agent name it runs as
  std::unique_ptr<engine::PromptEngine> engine;  // destroyed first
};

// Where a command leaves the engine it built for the UI thread to take.
struct EngineSlot {
  platform::Mutex mu;
  std::shared_ptr<EngineHandle> handle GUARDED_BY(mu);
};

// Commands and workers in flight, so the process can wait for them before
// it tears down what they use.
class InFlight {
 public:
  void Enter();
  void Leave();
  // True when nothing is in flight within `timeout`.
  bool WaitIdle(std::chrono::milliseconds timeout);
  int Count() const;

 private:
  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// A failed turn's error as the conversation shows it, after the stored
// message it followed (`after`, a message identifier; empty: it followed
// nothing stored). Kept in memory only: the session file holds no errors.
// `cancelled`: no error but the mark of a turn cancelled before it stored
// any answer (a cancelled answer's own mark is stored with it).
struct TurnError {
  std::string session;
  std::string after;
  std::string text;
  bool cancelled = false;
};

// How the chat screen's rows are shared out for a window `height` rows
// high. From 11 rows on: the header, a rule, the conversation (height - 8),
// the live line while a turn runs (its row is left empty otherwise), a rule,
// the three-row input box and the key hints. Shorter windows keep three
// rows of conversation: the input box shrinks to one row, then the hints
// and the rules go.
struct ChatLayout {
  int conversation = 1;
  int input = 3;
  bool topRule = true;
  bool inputRule = true;
  bool hints = true;
  // The screen row of the input box's first row.
  int inputTop(bool streaming) const;
};
ChatLayout chatLayout(int64_t height);

class Model : public term::Model {
 public:
  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() override;
  // The input's insertion point on the chat screen while it has the focus.
  std::optional<term::CursorPos> Cursor() override;

  // The parts Update dispatches to; reachable for tests and the dialogs.
  term::Cmd updateChat(const term::KeyMsg& key);
  term::Cmd initEngineAsync();
  // Refused, with a status, while a turn runs: its answer would stream into
  // the new session and vanish at its end.
  term::Cmd createSession();
  term::Cmd sendMessage(const std::string& text);
  term::Cmd handleStreamMsg(const StreamMsg& msg);
  term::Cmd handleDoneMsg();
  // The slash commands; "/quit" and "/exit" end the interface.
  term::Cmd handleSlashCommand(const std::string& text);
  // Ends the interface: cancels a running turn and waits, bounded, for it
  // (and the store's writes) to finish.
  term::Cmd quit();
  // A provider (and model) chosen by the user: recorded at once, and the
  // provider check runs again for it.
  term::Cmd chooseProvider(const std::string& provider, const std::string& model);

  // The status line's text, shown for 5 seconds. It is cut at the width;
  // where the header has no room for it, it takes the rule below. A status
  // leads with what matters; `shorter`, when given, says the same in fewer
  // words for a window too narrow for `text`.
  void setStatus(std::string_view text, std::string_view shorter = {});
  // A status nobody asked for just now: shown once the current one, if
  // any, has had its time, unless that is such a notice too.
  void noteStatus(std::string_view text);
  // The settings' warning `at` in the status line.
  void showSettingsWarning(size_t at);
  std::string getStatus() const;
  void focusTextarea();
  void blurTextarea();
  // The conversation's rows into the viewport. `follow`: to the bottom.
  // Otherwise a reader at the bottom follows it, and one who scrolled up
  // keeps what they read where it is: found again in the new rows, or,
  // once no turn runs, shown as it stood (holdingView()) until they
  // scroll back to the bottom, when the new rows take its place.
  void updateViewport(bool follow = false);
  bool holdingView() const { return holding_; }
  // After text was appended to streamingText: the same content as
  // updateViewport, drawing only the live text's last line (the lines
  // before its last line break stay drawn) when nothing else changed.
  void updateLive();

  // The conversation area's whole content (all lines, not just the shown).
  std::string conversationText() const;
  std::string renderChat() const;
  std::string renderOverlay(std::string_view box) const;

  // Dialogs, palette, session list and help (dialogs.cc; each dialog in a
  // file of its own; what the palette's rows do in commands.cc). An opener
  // remembers the view in previousView and makes the dialog's state.
  void openProviderDialog();
  void openModelDialog();
  void openAgentDialog();
  void openSettings();
  void openCommandPalette();
  void openSessionList();
  void openHelp();
  // Back to previousView with the input focused; a settings dialog gone
  // back to opens on `selected`, the closing dialog's last position.
  void closeDialog(int64_t selected);
  // To the chat screen with the input focused.
  void returnToChat();
  // The open dialog's window sized to the screen and moved to its highlight.
  void followDialog();
  // The open session is now `id`: its messages are fetched and the chat
  // shown. forgetSession: the chat no longer points at a session.
  void openSession(const std::string& id);
  void forgetSession();
  term::Cmd cycleAgent(int step);
  // Carries out what a dialog's key asked for (the open dialog hands its
  // keys' outcomes here).
  term::Cmd apply(Outcome outcome);
  term::Cmd executeCommand(const Command& cmd);
  std::vector<SettingItem> settingsItems() const;
  // The model a provider chosen now starts with (the settings' model, else
  // the provider's default).
  std::string defaultModel(const std::string& provider) const;
  // A note in the conversation, shown until the session is next reloaded.
  void addNotice(std::string text);
  void showTodos();
  void compactSession();
  void exportSession();
  void clearConversation();
  void switchTheme(const std::string& name);
  // Where "/export" writes (tests); the working directory when empty.
  void SetExportDir(std::string dir) { exportDir_ = std::move(dir); }
  // The clock of the status expiry and of the sessions' ages (tests pin
  // it); it must outlive the model.
  void SetClock(const platform::Clock& clock) { clock_ = &clock; }
  const platform::Clock& clock() const { return *clock_; }
  // How long quitting waits for a running turn to wind down.
  void SetQuitWait(std::chrono::milliseconds d) { quitWait_ = d; }
  const std::shared_ptr<InFlight>& inFlight() const { return inFlight_; }

  // Fields (see New for their start values).
  term::Viewport viewport{80, 20};
  term::TextArea textarea;
  term::Spinner spinner;
  components::SyntaxHighlighterPtr syntaxHighlighter;
  components::MarkdownRendererPtr markdownRenderer;
  std::shared_ptr<components::DiffViewer> diffViewer;
  std::shared_ptr<theme::Registry> themeRegistry;
  theme::ThemePtr currentTheme;
  // The view open: the one `dialog` holds.
  tui::View view() const { return viewName(dialog); }
  // Where the open dialog goes back to: "chat", or "settings" for a
  // dialog the settings opened.
  tui::View previousView = tui::View::kChat;
  int64_t width = 0;
  int64_t height = 0;
  std::string sessionID;
  // The open session's messages as shown, with their rows: the one owner
  // of both; every change of the messages goes through it.
  Conversation conversation;
  std::string streamingText;
  bool isStreaming = false;
  std::string currentTool;
  std::string statusMsg;
  std::chrono::steady_clock::time_point statusExpiry{};
  // What loading the settings refused or skipped: shown in the status line
  // from the start, in place of the first provider check's "Switched to",
  // one after another ("Warning 2/3: ..."), each for a status's time, so
  // that none is cut off behind another.
  std::vector<std::string> settingsWarnings;
  bool focusInput = true;
  bool providerInitializing = false;
  std::optional<Error> providerInitError;
  // Set with providerInitError when the failure was a missing key: the
  // chat screen says what to set and what to run from it.
  std::optional<config::MissingKey> missingKey;
  Dialog dialog;  // the open dialog, the one record of which view is open

  std::shared_ptr<session::Store> Store;
  std::shared_ptr<EngineHandle> Engine;
  std::shared_ptr<engine::SharedConfig> Config;
  std::string Agent;
  std::string Model_;
  std::string Provider;

  std::shared_ptr<EventQueue> streamCh;
  std::function<void()> cancel;

  // A prompt waiting for its engine to be built off the UI thread.
  std::optional<std::string> pendingPrompt;

 private:
  friend Model New(std::shared_ptr<session::Store>, std::shared_ptr<EngineHandle>,
                   std::shared_ptr<engine::SharedConfig>, std::string, std::string, std::string);

  term::Cmd handleKey(const term::KeyMsg& key);
  term::Cmd updateDialog(const term::KeyMsg& key);
  void toggleSetting(const std::string& setting);
  term::Cmd handleMouse(const term::MouseMsg& m);
  term::Cmd handleResize(int w, int h);
  term::Cmd handleOther(const term::Msg& msg);
  // Puts what the input turned away (a paste or key past its limit) into
  // the status: nothing typed or pasted goes without a word.
  void noteRefusal();
  term::Cmd startTurn(const std::string& text);
  term::Cmd buildEngine();
  term::Cmd runCheck();
  term::Cmd waitForStream(const std::shared_ptr<EventQueue>& q) const;
  term::Cmd spinnerStart();
  term::Cmd track(term::Cmd cmd) const;
  bool engineStale() const;
  bool reload();
  void applyWidth();
  // updateViewport; `mayHold`: the rows shown may stay while the new rows
  // differ under the reader.
  void layOut(bool follow, bool mayHold);
  // After the reader scrolled: back at the bottom, a view held for them
  // gives way to the rows it held back.
  void scrolled();
  void refusePrompt(const std::string& text, const std::string& why);
  void cancelTurn();
  // A failed turn: its error added to the conversation as shown (which is
  // not reloaded) and kept for later reloads after what the turn stored.
  void showTurnError(const Error& error);
  static session::Message turnErrorMessage(std::string text);
  // After a cancelled turn has wound down: a prompt it left without any
  // answer gets the cancel's mark after it.
  void markUnansweredCancel();

  // The live text's rows drawn so far (render.cc), at the conversation
  // width: those of its whole lines and the finished rows of the line
  // still open, whose wrap carries on as text arrives.
  struct LiveLines {
    int width = -1;
    style::Profile profile = style::Profile::kNone;
    uint64_t widths = 0;  // the terminal widths' generation it was drawn in
    std::optional<style::RowPainter> paint;
    std::string top, bottom;  // the block's first and last rows
    std::string text;         // the part of streamingText taken in
    platform::StreamSanitizer sanitizer;  // holds a character still arriving
    std::string rows;         // the rows drawn, each followed by "\n"
    int count = 0;            // rows in `rows`
    std::optional<style::LineWrapper> open;  // the open line's wrap
    std::string line;         // the open line, sanitized
    size_t lineRowsBytes = 0;  // `rows` and `count` where it starts
    int lineRowsCount = 0;
    bool tabbed = false;      // it holds a tab: drawn whole each time
    // How many of the rows the viewport holds below the block's top row,
    // and their bytes; -1 when it holds nothing of the block.
    int shown = -1;
    size_t shownBytes = 0;
  };

  // The chat screen's parts that a frame reuses (view.cc).
  enum class Chrome { kHeader, kRule, kLiveLine, kHints, kCount };
  struct Drawn {
    bool valid = false;
    style::Profile profile = style::Profile::kNone;
    std::string key, text;
  };
  const std::string& drawn(Chrome part, const std::string& key,
                           const std::function<std::string()>& draw) const;
  mutable std::array<Drawn, static_cast<size_t>(Chrome::kCount)> chrome_;
  mutable size_t frameBytes_ = 0;  // the last chat frame's size, to reserve

  // Rendering (render.cc).
  BlockLook blockLook() const;
  FooterLook footerLook() const;
  std::string renderLive() const;

  const platform::Clock* clock_ = &platform::SystemClock();
  std::string exportDir_;
  std::chrono::milliseconds quitWait_{3000};
  std::shared_ptr<platform::TimedMutex> turnGuard_ = std::make_shared<platform::TimedMutex>();
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
  std::shared_ptr<EngineSlot> engineSlot_ = std::make_shared<EngineSlot>();
  uint64_t checkID_ = 0;            // the provider check whose result counts
  bool spinnerTicking_ = false;
  bool wantStatusTick_ = false;
  size_t attemptStart_ = 0;         // where the current attempt's text began
  // The queue of a turn cancelled with Esc, read on (its events dropped)
  // until it closes, when the conversation is loaded again with what the
  // turn stored while it wound down (the text it had shown among it).
  std::shared_ptr<EventQueue> cancelledCh_;
  std::vector<TurnError> turnErrors_;
  std::shared_ptr<const ConversationRows> rows_;  // the rows the viewport shows
  LiveLines live_;
  int contentLines_ = -1;           // the viewport's lines as the last update left them
  bool holding_ = false;            // the viewport shows rows that rows_ no longer holds
  std::optional<std::string> pendingStatus_;  // a noteStatus waiting for the status to go
  bool statusYields_ = false;                  // the status showing is a notice itself
  std::string statusShort_;                    // the status in fewer words, if it has them
  bool statusCancelled_ = false;               // the status says a turn was cancelled
  size_t warningsShown_ = 0;      // of settingsWarnings, those shown so far
  bool warningsOutlived_ = false;  // they have had the first provider check's place
};

// The model as the command line builds it: `engine` may be null (the first
// prompt builds one).
Model New(std::shared_ptr<session::Store> store, std::shared_ptr<EngineHandle> engine,
          std::shared_ptr<engine::SharedConfig> config, std::string agent, std::string model,
          std::string provider);

// Runs the loop on the terminal (alternate screen, mouse cell motion) until
// the interface quits, then waits, bounded, for commands and workers still
// running. Errors are the loop's.
Status Run(Model& model, const term::ProgramOptions& options = {});

// A missing key as the chat screen says it: the error line (what is
// missing and the variable to set) and the hint line (what to run, or where
// the key goes). The error line is also the status of a prompt refused
// for it.
std::string missingKeyError(const config::MissingKey& m);
std::string missingKeyHint(const config::MissingKey& m);
// A turn's failure as the status says it: an authentication failure
// (401, 403) leads with the code and the key to check.
std::string errorStatus(std::string_view error, std::string_view provider);

// Rendering helpers (render.cc), exposed for tests.
std::string formatToolInput(std::string_view tool, const platform::Json& input);
std::string truncateOutput(std::string_view text, int n);
struct ToolIcon {
  std::string icon;
  std::string color;
};
ToolIcon getToolIcon(std::string_view tool);
// The conversation width for a window `w` columns wide: the width of a
// message block's text and padding inside its bar.
int conversationWidth(int64_t w);
// The columns a block gives its text (the conversation width less the
// padding after the bar): Markdown is rendered at this width, so none of
// its lines wraps again inside the block.
int markdownWidth(int64_t w);

}  // namespace nimbo::tui
