// Service-neutral helpers that several clients share: classification of a
// failed reply, and clean-up of a conversation copy before conversion.
//
// The engine decides on retrying from an error's text alone, so
// ClassifyError's job is mostly to word the message: it keeps "rate limit",
// "overloaded" or the status code where a retry is right, and "Context
// window" where it never is.
//
// All functions are thread-safe; the patterns are compiled once and only
// read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/provider/provider.h"

namespace nimbo::provider {

// True when the text matches one of the known "the prompt is too long"
// phrasings of the services.
bool IsContextOverflow(std::string_view text);

// nullopt without an error. The tested text is the error's text, plus a blank
// and the body when the body is not empty.
std::optional<ClassifiedError> ClassifyError(const std::optional<nimbo::Error>& err,
                                             int64_t status_code, std::string_view body);

// A cleaned copy of the messages for the named service; the input is left
// alone. "copilot", "anthropic" and "bedrock" get tool-call identifiers of
// the form [a-zA-Z0-9_-]+ (missing ones generated); "anthropic" and
// "bedrock" also lose blank text blocks of assistant messages; "mistral"
// gets nine-character alphanumeric identifiers and no two user messages in a
// row. Other names get a plain copy.
std::vector<Message> NormalizeMessages(const std::vector<Message>& messages,
                                       std::string_view provider_name);

// "call_" and 24 lower-case hex digits.
std::string generateNormalizeID();
// Alphanumerics only, exactly nine: cut, or padded with "0".
std::string normalizeMistralToolCallID(std::string_view id);

}  // namespace nimbo::provider
