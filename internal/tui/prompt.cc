// A prompt's run: the engine, the worker that holds the turn guard, the
// event queue and the handling of what arrives through it.
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "internal/config/providers.h"
#include "internal/engine/build.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

using term::Cmd;
using term::Msg;

namespace {
constexpr size_t kQueueSize = 256;
}  // namespace

bool Model::engineStale() const {
  return !Engine || Engine->provider != Provider || Engine->agent != Agent;
}

void Model::refusePrompt(const std::string& text, const std::string& why) {
  // The user's words stay where they typed them.
  if (!text.empty() && textarea.Value().empty()) textarea.SetValue(text);
  setStatus(why);
}

Cmd Model::sendMessage(const std::string& text) {
  if (providerInitializing) {
    refusePrompt(text, "Provider initializing, please wait...");
    return nullptr;
  }
  if (providerInitError) {
    refusePrompt(text, providerInitError->What());
    return nullptr;
  }
  if (engineStale()) {
    // The engine follows the user's provider and agent; building it looks
    // up a key (possibly through the GitHub client), so it runs off the UI
    // thread and the prompt waits for it.
    pendingPrompt = text;
    providerInitializing = true;
    providerInitError.reset();
    return term::Batch({buildEngine(), spinnerStart()});
  }
  return startTurn(text);
}

Cmd Model::buildEngine() {
  return track([store = Store, settings = Config, provider = Provider, agentName = Agent,
                slot = engineSlot_]() -> Msg {
    auto built = engine::BuildEngine(*store, *settings, {.provider = provider, .agent = agentName});
    if (!built && built.error().step == engine::BuildFailure::Step::kKey) {
      config::MissingKey missing = config::MissingKeyFor(provider);
      return EngineBuiltMsg{nimbo::Error(missingKeyError(missing)), std::move(missing)};
    }
    if (!built) {
      return EngineBuiltMsg{
          Wrap(fmt::format("failed to create provider {}", provider), built.error().error)};
    }
    auto handle = std::make_shared<EngineHandle>();
    handle->store = store;
    handle->config = settings;
    handle->provider = provider;
    handle->agent = agentName;
    handle->engine = std::move(*built);
    {
      platform::MutexLock lock(slot->mu);
      slot->handle = std::move(handle);
    }
    return EngineBuiltMsg{std::nullopt};
  });
}

Cmd Model::startTurn(const std::string& text) {
  if (!Engine || !Engine->engine || !Store) {
    refusePrompt(text, "Provider initializing, please wait...");
    return nullptr;
  }
  isStreaming = true;
  streamingText.clear();
  attemptStart_ = 0;
  currentTool.clear();
  // The last turn's cancel is no news about this one.
  if (statusCancelled_) {
    statusMsg.clear();
    statusCancelled_ = false;
  }
  conversation.Append(session::Message{.Role = session::Role::kUser, .Content = text});
  updateViewport(true);

  if (sessionID.empty()) {
    auto s = Store->Create(Agent, Model_, Provider);
    if (!s) {
      Error err = s.error();
      return [err]() -> Msg { return ErrorMsg{.error = err, .turn = true}; };
    }
    sessionID = (*s)->ID;
  } else if (auto s = Store->Get(sessionID);
             s && ((*s)->Provider != Provider || (*s)->Model != Model_)) {
    // A model or provider chosen while the session is open applies to its
    // next turn: the turn reads the model from the session.
    if (auto st = Store->UpdateModel(sessionID, Provider, Model_); !st) {
      Error err = st.error();
      return [err]() -> Msg { return ErrorMsg{.error = err, .turn = true}; };
    }
  }

  if (cancel) cancel();
  auto queue = std::make_shared<EventQueue>(kQueueSize);
  streamCh = queue;
  cancelledCh_.reset();
  auto [token, cancelFn] = Context::WithCancel(Context::Background());
  cancel = cancelFn;

  // What the turn uses travels in one record that the worker drops before
  // it says it is done, so the last reference to the engine (and the model
  // client under it) is never let go on this thread while the process exits.
  struct Turn {
    std::shared_ptr<EngineHandle> engine;
    std::shared_ptr<platform::TimedMutex> guard;
    std::shared_ptr<EventQueue> queue;
    Context token;
    std::string id, text;
  };
  auto turn = std::make_unique<Turn>(Turn{Engine, turnGuard_, queue, token, sessionID, text});
  inFlight_->Enter();
  std::thread([turn = std::move(turn), inflight = inFlight_]() mutable {
    {
      // Turns never overlap: the listener is replaced only between turns,
      // and a turn's events reach only its own queue.
      platform::TimedMutexLock lock(*turn->guard);
      engine::PromptEngine& engine = *turn->engine->engine;
      engine.OnStream([q = turn->queue, token = turn->token](engine::StreamEvent ev) {
        (void)q->Put(StreamMsg{std::move(ev), q->ID()}, token);
      });
      Status st = engine.Run(turn->token, turn->id, turn->text);
      if (!st && !turn->token.Done()) {
        (void)turn->queue->Put(
            ErrorMsg{.error = st.error(), .queue = turn->queue->ID(), .turn = true}, turn->token);
      }
      turn->queue->Close();
    }
    turn.reset();
    inflight->Leave();
  }).detach();

  return term::Batch({waitForStream(queue), spinnerStart()});
}

// The receive holds no thread while the turn thinks: the queue hands the
// next message over on the worker's thread as it is put.
Cmd Model::waitForStream(const std::shared_ptr<EventQueue>& q) const {
  return term::Await([q](std::function<void(Msg)> deliver) {
    q->TakeAsync([id = q->ID(), deliver = std::move(deliver)](std::optional<Msg> m) {
      deliver(m ? std::move(*m) : Msg(DoneMsg{id}));
    });
  });
}

Cmd Model::handleStreamMsg(const StreamMsg& msg) {
  const engine::StreamEvent& ev = msg.Event;
  if (!streamCh && cancelledCh_ && msg.queue == cancelledCh_->ID()) {
    // A turn cancelled with Esc winds down: read on to its close.
    return waitForStream(cancelledCh_);
  }
  if (ev.Type == engine::kEventDone) {
    isStreaming = false;
    streamingText.clear();
    reload();
    updateViewport();
    return nullptr;
  }
  if (ev.Type == engine::kEventText) {
    // The first text of a later step starts a line of its own, not glued
    // to the last sentence of the step before.
    if (attemptStart_ > 0 && streamingText.size() == attemptStart_ &&
        streamingText.back() != '\n' && !ev.Content.empty()) {
      streamingText += '\n';
    }
    streamingText += ev.Content;
    updateLive();
  } else if (ev.Type == engine::kEventError) {
    setStatus(errorStatus(ev.Content, Engine ? Engine->provider : Provider));
  } else if (ev.Type == engine::kEventToolStart) {
    currentTool = ev.ToolName;
    updateViewport();
  } else if (ev.Type == engine::kEventToolEnd) {
    currentTool.clear();
    attemptStart_ = streamingText.size();
  } else if (ev.Type == engine::kEventRetry) {
    // The failed attempt's text goes; what earlier steps said stays.
    if (attemptStart_ < streamingText.size()) {
      streamingText.resize(attemptStart_);
      updateViewport();
    }
  } else if (ev.Type == engine::kEventCompaction) {
    // The engine compacts nothing itself: the user is told how to.
    setStatus("Context overflow detected. Use /compact to shorten the session.");
  }
  if (streamCh) return waitForStream(streamCh);
  return nullptr;
}

Cmd Model::handleDoneMsg() {
  cancelledCh_.reset();
  isStreaming = false;
  streamingText.clear();
  reload();
  updateViewport();
  return nullptr;
}

}  // namespace nimbo::tui
