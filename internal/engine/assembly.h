// Translation between the session's records and the model service's.
//
// streamMessage turns a provider's stream into one reply (through the
// provider's StreamAssembler, the one reading of the stream vocabulary) and
// passes text and reasoning on as they arrive; buildLLMMessages turns a
// stored history into the provider's message list; extractText gives the
// plain text of a reply; generateToolID makes tool-call identifiers.
//
//   AssembledReply r = streamMessage(ctx, provider, req, {
//       .on_text = [&](std::string_view t) { emit("text", t); },
//       .on_reasoning = [&](std::string_view t) { emit("thinking", t); }});
//   if (r.Err) ...                       // retry or give up; r.Response is partial
//   req.Messages = buildLLMMessages(store, sessionID, session->Messages);
//
// Every tool call of a reply leaves here with an identifier, so that the
// call and the result made for it always share one.
//
// Everything runs on the caller's thread; the listener is called there, one
// piece at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/provider/provider.h"
#include "internal/session/session.h"

namespace nimbo::engine {

// Text and reasoning pieces of a streamed reply, as they arrive.
using StreamListener = provider::StreamAssembler::Listener;

struct AssembledReply {
  // What was assembled; partial when Err is set.
  provider::MessageResponse Response{};
  // The provider's failure, unchanged.
  std::optional<Error> Err{};
};

// Streams one reply from `p` and assembles it. The listener only hears the
// pieces; it cannot stop the stream.
AssembledReply streamMessage(const Context& ctx, provider::Provider& p,
                             const provider::MessageRequest& req, StreamListener listener);

// Readies a reply (streamed or whole) for storing and running: a "tool_use"
// block without an identifier gets one from generateToolID, and one whose
// input is missing or not an object gets an empty object. streamMessage
// applies it; callers of CreateMessage apply it themselves.
void completeToolCalls(provider::MessageResponse& reply);

// The provider messages for a stored history, in order:
//  - "tool_use" parts of "assistant" messages that lack an identifier get
//    one, recorded on the stored part through store.UpdateMessage (a failure
//    there is ignored; the identifier is still used);
//  - "system" messages are left out; a message without parts is sent as its
//    text; parts become blocks ("text" as is, "reasoning" wrapped in
//    <thinking>…</thinking> when not empty, "tool_use" with a name, and
//    "tool_result" with an identifier, "[compacted]" when compacted; a
//    signature of a text or call goes with it, and a reply's reasoning with
//    its message, for the clients that send it back); a message whose parts give
//    no block is left out, and so is an assistant message with neither text
//    nor parts (a reply that brought nothing: services refuse an empty
//    message);
//  - a tool call is sent only when the next message sent answers it, and a
//    result only when the message sent just before holds its call: a turn
//    that ended with calls pending (or a store failure between call and
//    result) otherwise makes every later request of the session fail.
//    Identifiers repeat across steps with some services, so only adjacent
//    messages are matched.
// `messages` is only read; the stored session changes only by the
// identifiers recorded.
std::vector<provider::Message> buildLLMMessages(session::Store& store, const std::string& sessionID,
                                                const std::vector<session::Message>& messages);

// The non-empty texts of the reply's "text" blocks, joined with "\n".
std::string extractText(const std::vector<provider::ContentBlock>& content);

// The reasoning a reply gave, to store with it; nullopt when it gave none.
// The Responses API's reasoning items are kept with the client that made
// them, and go back only to it.
std::optional<session::ReasoningTrace> keptReasoning(const provider::MessageResponse& reply);

// What the user is told of a reply that ended for any reason but a finished
// answer or a turn of tool calls, in one line naming the service's reason
// ("The answer was cut off at the output token limit (max_tokens)."); nullopt
// for those two and for an answer the user's own cancellation cut short.
std::optional<std::string> StopNotice(std::string_view reason);

// The calls of a reply that must not run, by identifier, each with the
// result the model gets instead: those whose arguments did not arrive as a
// JSON object, and the last block of a reply cut at the output limit when
// it is a call (its arguments stopped where the reply did).
std::vector<std::pair<std::string, std::string>> cutToolCalls(
    const provider::MessageResponse& reply);

// "call_" and 24 lowercase hex digits from the secure random source.
std::string generateToolID();

}  // namespace nimbo::engine
