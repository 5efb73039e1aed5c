// The model, its message dispatch, the chat keys and the status line.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "internal/config/providers.h"
#include "internal/engine/build.h"
#include "internal/platform/ansi.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;
using term::KeyMsg;
using term::Msg;

namespace {

constexpr auto kStatusLife = std::chrono::seconds(5);

const std::vector<std::string>& spinnerFrames() {
  static const std::vector<std::string> frames = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
  return frames;
}

int clamp1(int64_t v) { return static_cast<int>(std::max<int64_t>(v, 1)); }

// How the conversation marks a turn cancelled before its answer began: as
// an answer cut short with nothing in it.
session::Message cancelMark() {
  return session::Message{.Role = session::Role::kAssistant,
                          .FinishReason = session::StopReason::kInterrupted};
}

// Untrusted text as one line: controls made visible, every run of white
// space (line breaks included) one blank.
std::string oneLine(std::string_view text) {
  const std::string safe = platform::Sanitize(text);
  std::string out;
  out.reserve(safe.size());
  bool blank = false;
  for (char c : safe) {
    if (c == '\n' || c == '\t' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

// ---- in-flight work ----

void InFlight::Enter() {
  platform::MutexLock lock(mu_);
  ++count_;
}

void InFlight::Leave() {
  {
    platform::MutexLock lock(mu_);
    --count_;
  }
  cv_.SignalAll();
}

bool InFlight::WaitIdle(std::chrono::milliseconds timeout) {
  platform::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&] {
    mu_.AssertHeld();
    return count_ == 0;
  });
}

int InFlight::Count() const {
  platform::MutexLock lock(mu_);
  return count_;
}

// ---- construction ----

Model New(std::shared_ptr<session::Store> store, std::shared_ptr<EngineHandle> engine,
          std::shared_ptr<engine::SharedConfig> config, std::string agent, std::string model,
          std::string provider) {
  Model m;
  m.textarea.SetPlaceholder("Message Nimbo... (Enter to send, / for commands)");
  m.textarea.Focus();
  m.textarea.SetCharLimit(50000);
  m.textarea.SetHeight(3);
  m.textarea.SetShowLineNumbers(false);
  m.spinner = term::Spinner(spinnerFrames(), std::chrono::milliseconds(100));

  m.themeRegistry = std::make_shared<theme::Registry>(theme::NewRegistry());
  std::string themeName =
      config ? config->Read([](const config::Config& c) { return c.theme; }) : std::string();
  if (themeName.empty()) themeName = theme::kDefaultTheme;
  (void)m.themeRegistry->SetCurrent(themeName);  // an unknown name keeps the default
  m.currentTheme = m.themeRegistry->Current();
  const std::string syntaxStyle = m.currentTheme ? m.currentTheme->SyntaxTheme : "";
  const std::string markdownStyle = m.currentTheme ? m.currentTheme->MarkdownTheme : "";
  m.syntaxHighlighter = components::NewSyntaxHighlighter(syntaxStyle);
  m.markdownRenderer = components::NewMarkdownRenderer(80, markdownStyle);
  m.diffViewer =
      std::make_shared<components::DiffViewer>(components::NewDiffViewer(100, syntaxStyle));

  m.Store = std::move(store);
  m.Engine = std::move(engine);
  m.Config = std::move(config);
  m.Agent = std::move(agent);
  m.Model_ = std::move(model);
  m.Provider = std::move(provider);
  return m;
}

Cmd Model::Init() {
  if (!settingsWarnings.empty()) showSettingsWarning(0);
  std::vector<Cmd> cmds = {spinnerStart()};
  if (!Engine) cmds.push_back(initEngineAsync());
  return term::Batch(std::move(cmds));
}

Cmd Model::track(Cmd cmd) const {
  if (!cmd) return cmd;
  // The command's captures (store, settings) are dropped before it counts
  // as done, so none is let go on a worker while the process exits.
  return [inflight = inFlight_, cmd = std::make_shared<Cmd>(std::move(cmd))]() -> Msg {
    inflight->Enter();
    Cmd run;
    std::swap(run, *cmd);
    Msg m = run ? run() : Msg();
    run = nullptr;
    inflight->Leave();
    return m;
  };
}

Cmd Model::spinnerStart() {
  if (spinnerTicking_) return nullptr;
  spinnerTicking_ = true;
  return spinner.Tick();
}

// ---- the provider check ----

Cmd Model::initEngineAsync() {
  const uint64_t id = ++checkID_;
  providerInitError.reset();
  Cmd start = [id]() -> Msg { return ProviderInitStartMsg{id}; };
  return term::Sequence({start, runCheck()});
}

Cmd Model::runCheck() {
  // The lookup reads key files and may be slow on a slow disk: it works on a
  // copy of the settings so that it holds no lock meanwhile.
  return track([settings = Config, provider = Provider, model = Model_, id = checkID_]() -> Msg {
    const config::Config cfg = settings ? settings->Copy() : config::Config();
    auto p = engine::NewClient(cfg, provider);
    if (!p && p.error().step == engine::BuildFailure::Step::kKey) {
      config::MissingKey missing = config::MissingKeyFor(provider);
      return ProviderFailedMsg{nimbo::Error(missingKeyError(missing)), id, std::move(missing)};
    }
    if (!p) {
      return ProviderFailedMsg{
          Wrap(fmt::format("failed to create provider {}", provider), p.error().error), id};
    }
    return ProviderChangedMsg{provider, model, id};
  });
}

Cmd Model::chooseProvider(const std::string& provider, const std::string& model) {
  Provider = provider;
  Model_ = model;
  // A check still running for the previous choice no longer counts.
  return initEngineAsync();
}

// ---- status ----

std::string missingKeyError(const config::MissingKey& m) {
  if (m.variables.empty()) return fmt::format("no {} for {}", m.what, m.provider);
  std::string out = fmt::format("no {} for {}: set {}", m.what, m.provider, m.variables[0]);
  for (size_t i = 0; i < m.alsoNeeded.size(); ++i) {
    out += (i + 1 == m.alsoNeeded.size() ? " and " : ", ") + m.alsoNeeded[i];
  }
  return out;
}

std::string missingKeyHint(const config::MissingKey& m) {
  if (!m.login.empty()) return fmt::format("Run `{}` to {}.", m.login, m.loginDoes);
  return fmt::format("Set it in your settings: {} = your-api-key", m.settingsKey);
}

std::string errorStatus(std::string_view error, std::string_view provider) {
  // How the clients word a service's refusal of the key.
  static constexpr std::pair<std::string_view, std::string_view> kRefused[] = {
      {"status code: 401", "401"}, {"status code: 403", "403"}, {"(401)", "401"}, {"(403)", "403"},
      {"401 Unauthorized", "401"}, {"403 Forbidden", "403"},
  };
  std::string_view code;
  for (const auto& [mark, c] : kRefused) {
    if (error.find(mark) != std::string_view::npos) {
      code = c;
      break;
    }
  }
  if (code.empty()) return "Error: " + std::string(error);
  // The variable that holds the key in use, where one does; else where
  // `auth list` shows it came from, or the login that is the key.
  const config::MissingKey where = config::MissingKeyFor(provider);
  std::string check = fmt::format("the {} key (nimbo auth list)", provider);
  if (where.variables.empty() && where.settingsKey.empty() && !where.login.empty()) {
    check = fmt::format("the {} ({})", where.what, where.login);
  }
  for (const std::string& v : where.variables) {
    if (const char* set = std::getenv(v.c_str()); set != nullptr && *set != '\0') {
      check = v;
      break;
    }
  }
  return fmt::format("Key refused ({}): check {}; {}", code, check, error);
}

void Model::setStatus(std::string_view text, std::string_view shorter) {
  statusMsg = oneLine(text);
  statusShort_ = oneLine(shorter);
  statusExpiry = clock_->Steady() + kStatusLife;
  statusYields_ = false;
  statusCancelled_ = false;
  wantStatusTick_ = true;
}

// What nobody asked for just now (a check that ended in the background)
// must not take the place of what answers the user (a refused paste, an
// error) before that has had its time: it waits for it to go. Another
// such notice it may replace.
void Model::noteStatus(std::string_view text) {
  if (getStatus().empty() || statusYields_) {
    setStatus(text);
    statusYields_ = true;
  } else {
    pendingStatus_ = std::string(text);
  }
}

void Model::showSettingsWarning(size_t at) {
  const size_t n = settingsWarnings.size();
  setStatus((n == 1 ? std::string("Warning: ") : fmt::format("Warning {}/{}: ", at + 1, n)) +
            settingsWarnings[at]);
  warningsShown_ = std::max(warningsShown_, at + 1);
}

std::string Model::getStatus() const {
  if (statusMsg.empty() || clock_->Steady() >= statusExpiry) return "";
  if (width <= 0) return statusMsg;
  // The window decides: the whole text where it fits, else the shorter
  // form, cut at its end only after the words that lead it.
  const int room = clamp1(width);
  const std::string& text =
      !statusShort_.empty() && platform::AnsiWidth(statusMsg) > room ? statusShort_ : statusMsg;
  return platform::AnsiTruncate(text, room, "…");
}

void Model::focusTextarea() {
  focusInput = true;
  textarea.Focus();
}

void Model::blurTextarea() {
  focusInput = false;
  textarea.Blur();
}

// ---- dispatch ----

Cmd Model::Update(const Msg& msg) {
  Cmd cmd;
  if (const auto* key = msg.As<KeyMsg>()) {
    cmd = handleKey(*key);
  } else if (const auto* ws = msg.As<term::WindowSizeMsg>()) {
    cmd = handleResize(ws->width, ws->height);
  } else if (const auto* mouse = msg.As<term::MouseMsg>()) {
    cmd = handleMouse(*mouse);
  } else if (msg.Is<term::TerminateMsg>()) {
    cmd = quit();
  } else if (const auto* s = msg.As<ProviderInitStartMsg>()) {
    if (s->check == checkID_) {
      providerInitializing = true;
      cmd = spinnerStart();
    }
  } else if (const auto* c = msg.As<ProviderChangedMsg>()) {
    if (c->check == checkID_) {
      providerInitializing = false;
      providerInitError.reset();
      missingKey.reset();
      Provider = c->Provider;
      Model_ = c->Model;
      if (settingsWarnings.empty() || warningsOutlived_) {
        noteStatus(fmt::format("Switched to {} / {}", Provider, Model_));
      } else {
        // The settings' warnings matter more than the first check's news;
        // the one showing is shown again, and from then on they are news
        // themselves, which the next check's word may replace.
        showSettingsWarning(warningsShown_ > 0 ? warningsShown_ - 1 : 0);
        statusYields_ = true;
        warningsOutlived_ = true;
      }
      updateViewport();  // footers name the model
    }
  } else if (const auto* f = msg.As<ProviderFailedMsg>()) {
    if (f->check == checkID_) {
      providerInitializing = false;
      providerInitError = f->error;
      missingKey = f->missing;
    }
  } else if (const auto* e = msg.As<ErrorMsg>()) {
    // A stale prompt's error must not end the current turn.
    if (e->queue == 0 || !streamCh || streamCh->ID() == e->queue) {
      isStreaming = false;
      setStatus(errorStatus(e->error.What(), Engine ? Engine->provider : Provider));
      if (e->turn) {
        showTurnError(e->error);
      } else {
        updateViewport();
      }
    }
  } else if (const auto* sc = msg.As<SessionCreatedMsg>()) {
    sessionID = sc->Session ? sc->Session->ID : "";
    conversation.Clear();
    setStatus("Session created");
    updateViewport(true);
  } else if (const auto* sm = msg.As<StreamMsg>()) {
    if (!streamCh || streamCh->ID() == sm->queue) cmd = handleStreamMsg(*sm);
  } else if (const auto* d = msg.As<DoneMsg>()) {
    const bool wound = !streamCh && cancelledCh_ && cancelledCh_->ID() == d->queue;
    if (!streamCh || streamCh->ID() == d->queue) cmd = handleDoneMsg();
    if (wound) markUnansweredCancel();
  } else if (const auto* eb = msg.As<EngineBuiltMsg>()) {
    providerInitializing = false;
    std::string text = pendingPrompt.value_or("");
    pendingPrompt.reset();
    if (eb->error) {
      providerInitError = eb->error;
      missingKey = eb->missing;
      refusePrompt(text, eb->error->What());
    } else {
      {
        platform::MutexLock lock(engineSlot_->mu);
        if (engineSlot_->handle) Engine = std::move(engineSlot_->handle);
      }
      providerInitError.reset();
      missingKey.reset();
      if (!text.empty()) {
        // The choice may have changed again while the engine was built.
        cmd = engineStale() ? sendMessage(text) : startTurn(text);
      }
    }
  } else if (msg.Is<StatusExpiredMsg>()) {
    if (getStatus().empty()) {
      statusMsg.clear();
      if (warningsShown_ < settingsWarnings.size()) {
        const bool yields = warningsOutlived_;
        showSettingsWarning(warningsShown_);
        statusYields_ = yields;
      } else if (pendingStatus_) {
        setStatus(*std::exchange(pendingStatus_, std::nullopt));
      }
    }
  } else {
    cmd = handleOther(msg);
  }

  // Whatever changed what the conversation shows without drawing it (a
  // theme, the agent or model its footers name) reaches the viewport here.
  if (rows_ && conversation.Rows(blockLook(), footerLook()) != rows_) updateViewport();
  // An open dialog's lines follow what they show (the provider in use, the
  // agent) after a message that may have changed it; keys and resizes
  // have had them built already.
  if (!std::holds_alternative<std::monostate>(dialog) && !msg.Is<KeyMsg>() &&
      !msg.Is<term::WindowSizeMsg>() && !msg.Is<term::MouseMsg>()) {
    followDialog();
  }

  if (wantStatusTick_) {
    wantStatusTick_ = false;
    // One tick at the expiry (plus a little, so the comparison has passed)
    // redraws an idle screen without the status.
    Cmd tick =
        term::Tick(std::chrono::duration_cast<std::chrono::milliseconds>(kStatusLife) +
                       std::chrono::milliseconds(20),
                   [](std::chrono::steady_clock::time_point) -> Msg { return StatusExpiredMsg{}; });
    cmd = term::Batch({std::move(cmd), std::move(tick)});
  }
  return cmd;
}

Cmd Model::handleKey(const KeyMsg& key) {
  if (key.name == "ctrl+c") return quit();
  if (view() == View::kChat) return updateChat(key);
  return updateDialog(key);
}

Cmd Model::handleResize(int w, int h) {
  // Asked before the new height moves the bottom: a reader at the end stays
  // there, one who scrolled up keeps their place.
  const bool follow = viewport.AtBottom();
  width = w;
  height = h;
  // Sizes never go below one row or column: a tiny window draws a cut-down
  // screen rather than handing the widgets negative sizes.
  const ChatLayout layout = chatLayout(h);
  viewport.SetWidth(clamp1(w));
  viewport.SetHeight(layout.conversation);
  textarea.SetWidth(clamp1(static_cast<int64_t>(w) - 4));
  textarea.SetHeight(layout.input);
  if (markdownRenderer) markdownRenderer->SetWidth(markdownWidth(w));
  // Rows held for a reader were laid out for the old width: they go.
  layOut(follow, false);
  followDialog();
  if (providerInitializing) {
    spinnerTicking_ = true;
    return spinner.Tick();
  }
  return nullptr;
}

Cmd Model::handleMouse(const term::MouseMsg& m) {
  if (view() != View::kChat) return nullptr;
  using B = term::MouseMsg::Button;
  if (m.action != term::MouseMsg::Action::kPress) return nullptr;
  if (m.button == B::kLeft) {
    // The input box and what lies below it are the input; everything above
    // is the conversation.
    if (m.y < chatLayout(height).inputTop(isStreaming)) {
      blurTextarea();
    } else {
      focusTextarea();
    }
  } else if (!focusInput && m.button == B::kWheelUp) {
    viewport.ScrollUp(3);
  } else if (!focusInput && m.button == B::kWheelDown) {
    viewport.ScrollDown(3);
    scrolled();
  }
  return nullptr;
}

Cmd Model::handleOther(const Msg& msg) {
  Cmd spin;
  if (msg.Is<term::SpinnerTickMsg>()) {
    // The spinner ticks only while there is something to show it for; a
    // dropped tick ends its chain.
    if (isStreaming || providerInitializing) {
      spin = spinner.Update(msg);
    } else {
      spinnerTicking_ = false;
    }
    return spin;
  }
  Cmd text;
  if (msg.Is<term::PasteMsg>()) {
    if (view() != View::kChat) {
      // No field of a dialog takes a paste; the input is hidden under it.
      setStatus("Paste not inserted: close the dialog to paste into the input");
      return nullptr;
    }
    // A paste is meant for the input whatever has the focus (in scroll mode
    // it would otherwise vanish), and the input takes the focus with it.
    // Pastes reach the input during a turn too: only sending waits.
    if (!focusInput) focusTextarea();
    text = textarea.Update(msg);
    noteRefusal();
    return text;
  }
  if (view() == View::kChat) text = textarea.Update(msg);
  Cmd vp = viewport.Update(msg);
  return term::Batch({std::move(text), std::move(vp)});
}

void Model::noteRefusal() {
  const std::optional<term::TextArea::Refusal> r = textarea.TakeRefusal();
  if (!r) return;
  // The numbers first: a narrow window shows them, in fewer words.
  if (r->cut) {
    setStatus("Paste not inserted: it was too large to be taken in whole",
              "Not pasted: too large to take in whole");
  } else if (!r->paste) {
    setStatus(fmt::format("The input is full: it holds {} characters at most", r->limit),
              fmt::format("Input full: {} characters at most", r->limit));
  } else if (r->room < r->limit) {
    setStatus(fmt::format("Paste not inserted: {} characters, room for {} (limit {})", r->length,
                          r->room, r->limit),
              fmt::format("Not pasted: {} > room {} of {}", r->length, r->room, r->limit));
  } else {
    setStatus(fmt::format("Paste not inserted: {} characters, limit {}", r->length, r->limit),
              fmt::format("Not pasted: {} chars, limit {}", r->length, r->limit));
  }
}

// ---- chat keys ----

Cmd Model::updateChat(const KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "esc" && isStreaming) {
    cancelTurn();
    setStatus("Cancelled");
    statusCancelled_ = true;  // until the next turn starts
    reload();
    updateViewport();
    return nullptr;
  }
  if (k == "tab" || k == "shift+tab") {
    if (focusInput) {
      blurTextarea();
    } else {
      focusTextarea();
    }
    return nullptr;
  }
  if (k == "enter") {
    if (isStreaming) {
      // The text stays in the input for when the turn is over.
      setStatus("A turn is running: Enter sends once it ends, Esc cancels it");
      return nullptr;
    }
    if (!focusInput) {
      focusTextarea();
      return nullptr;
    }
    const std::string text(platform::TrimSpace(textarea.Value()));
    if (text.empty()) return nullptr;
    textarea.Reset();
    if (text.starts_with("/")) return handleSlashCommand(text);
    return sendMessage(text);
  }
  if (k == "alt+enter") {
    textarea.InsertString("\n");
    noteRefusal();
    return nullptr;
  }
  if (k == "ctrl+n") return createSession();
  if (k == "ctrl+p" || k == "ctrl+s" || k == "ctrl+k" || k == "ctrl+shift+p") {
    blurTextarea();
    if (k == "ctrl+p") openProviderDialog();
    if (k == "ctrl+s") openSettings();
    if (k == "ctrl+k") openModelDialog();
    if (k == "ctrl+shift+p") openCommandPalette();
    return nullptr;
  }
  if (k == "ctrl+l") {
    openSessionList();
    return nullptr;
  }
  if (k == "ctrl+j") return cycleAgent(+1);
  // Typing goes on during a turn; what is typed waits in the input.
  if (focusInput) {
    Cmd cmd = textarea.Update(key);
    noteRefusal();
    return cmd;
  }
  Cmd cmd = viewport.Update(key);
  scrolled();
  return cmd;
}

Cmd Model::quit() {
  if (cancel) {
    cancelTurn();
    // The worker holds the guard until Run has returned, that is until the
    // store has written what the turn produced. Bounded: a turn stuck in a
    // tool that ignores cancellation must not keep the terminal hostage.
    // Against the system clock: the steady-clock forms of a timed lock go
    // through pthread_mutex_clocklock, which ThreadSanitizer (GCC 12) does
    // not intercept, so it would take the worker's unlock for an unlock of
    // a mutex nobody holds. A clock step during the wait only moves its end.
    if (turnGuard_->TryLockUntil(std::chrono::system_clock::now() + quitWait_)) {
      turnGuard_->Unlock();
    }
  }
  return term::Quit();
}

void Model::cancelTurn() {
  if (cancel) cancel();
  cancel = nullptr;
  isStreaming = false;
  streamingText.clear();
  currentTool.clear();
  cancelledCh_ = std::move(streamCh);
  streamCh.reset();
}

Cmd Model::createSession() {
  if (isStreaming) {
    setStatus("Cannot start a new session while a turn is running");
    return nullptr;
  }
  return track([store = Store, agent = Agent, model = Model_, provider = Provider]() -> Msg {
    if (!store) return ErrorMsg{Error("no session store")};
    auto s = store->Create(agent, model, provider);
    if (!s) return ErrorMsg{s.error()};
    return SessionCreatedMsg{*s};
  });
}

bool Model::reload() {
  if (sessionID.empty() || !Store) return false;
  auto s = Store->Get(sessionID);
  if (!s) return false;
  // The kept errors of a failed turn go back after what that turn stored.
  std::vector<Placed> errors;
  for (const TurnError& e : turnErrors_) {
    if (e.session != sessionID) continue;
    errors.push_back({e.after, e.cancelled ? cancelMark() : turnErrorMessage(e.text)});
  }
  conversation.Reload((*s)->Messages, errors);
  return true;
}

namespace {
// An error text of a service can be its whole reply body (up to 64 KiB):
// the conversation shows this much of it.
constexpr size_t kTurnErrorBytes = 2000;
}  // namespace

void Model::showTurnError(const Error& error) {
  // The conversation keeps showing what it showed (a failed attempt's
  // partial text is no answer and goes); the error joins it at the end.
  std::string text = error.What();
  if (text.size() > kTurnErrorBytes) text = std::string(cutBytes(text, kTurnErrorBytes)) + "…";
  // Kept for later reloads, after the last message the turn stored; when
  // the session could not be made there is none, and the error lasts until
  // the next reload, as the user message shown at send time does.
  std::string after;
  if (!sessionID.empty() && Store) {
    if (auto s = Store->Get(sessionID); s && !(*s)->Messages.empty()) {
      after = (*s)->Messages.back().ID;
    }
  }
  if (!after.empty()) turnErrors_.push_back({sessionID, after, text});
  conversation.Append(turnErrorMessage(std::move(text)));
  updateViewport();
}

void Model::markUnansweredCancel() {
  if (sessionID.empty() || !Store) return;
  auto s = Store->Get(sessionID);
  if (!s || (*s)->Messages.empty()) return;
  const session::Message& last = (*s)->Messages.back();
  // The prompt itself is the last word: nothing of an answer was stored.
  if (last.Role != session::Role::kUser || last.Content.empty() || last.ID.empty()) return;
  turnErrors_.push_back({.session = sessionID, .after = last.ID, .cancelled = true});
  reload();
  updateViewport();
}

session::Message Model::turnErrorMessage(std::string text) {
  return session::Message{
      .Role = session::Role::kAssistant,
      .Parts = {{.Type = session::PartType::kError, .Content = std::move(text)}}};
}

}  // namespace nimbo::tui
