/*
 * Classifies provider failures and prepares message lists for particular providers. ClassifyError
 * joins the error text with the reply body and tests them in a fixed order: status 429, the
 * overflow regexes, rate-limit words, then auth, not-found and server statuses, and finally
 * overload words. It returns a type, a user message and a retry flag. NormalizeMessages copies a
 * conversation and adjusts it by provider name. For Mistral it inserts filler assistant turns and
 * rewrites tool IDs to nine characters. For Anthropic and Bedrock it drops blank text blocks. For
 * Copilot, Anthropic and Bedrock it replaces characters in tool IDs. The regexes are compiled
 * once, in a shared static.
 */
#include "internal/provider/transform.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "internal/platform/strings.h"

namespace nimbo::provider {

namespace {

constexpr std::array<const char*, 19> kOverflowPatterns = {
    "prompt is too long",
    "exceeds the model'?s maximum context",
    "content exceeds model token limit",
    "maximum context length",
    "context_length_exceeded",
    "max_tokens.*exceeds.*limit",
    "exceeds the maximum number of tokens",
    "RESOURCE_EXHAUSTED.*token",
    "GenerateContentRequest.*too large",
    "Input is too long",
    "Too many input tokens",
    "Request too large",
    "Please reduce the length",
    "context_length_exceeded",
    "(?i)context.*(?:too long|overflow|exceeded|limit)",
    "(?i)token.*(?:limit|exceeded|maximum)",
    R"((?:400|413)\s*\(no body\))",
    "context size exceeded",
    "(?i)token count.*exceeds",
};

struct Patterns {
  std::vector<std::unique_ptr<RE2>> overflow;
  RE2 id_sanitizer{"[^a-zA-Z0-9_-]"};
  RE2 non_alnum{"[^a-zA-Z0-9]"};

  // The static in P() builds these once, on first use. Every caller then shares the compiled
  // regexes.
  Patterns() {
    for (const char* p : kOverflowPatterns) {
      // Service bodies are not always valid UTF-8; match them as bytes so an
      // odd byte cannot make a pattern miss.
      RE2::Options opts;
      opts.set_encoding(RE2::Options::EncodingLatin1);
      opts.set_log_errors(false);
      overflow.push_back(std::make_unique<RE2>(p, opts));
    }
  }
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string SanitizeID(std::string id) {
  RE2::GlobalReplace(&id, P().id_sanitizer, "_");
  return id;
}

bool IsBlank(const ContentBlock& b) {
  return b.Type == BlockType::kText && platform::TrimSpace(b.Text).empty();
}

// Gives every tool call an identifier and maps call and result identifiers
// through `fix`; calls and results go through the same mapping so they keep
// matching.
template <typename Fix>
void FixToolIDs(std::vector<ContentBlock>& blocks, Fix fix) {
  for (auto& b : blocks) {
    if (b.Type == BlockType::kToolUse) {
      // A call without an ID gets a generated one before the mapping. A result with an empty
      // ToolUseID is left empty.
      if (b.ID.empty()) b.ID = generateNormalizeID();
      b.ID = fix(std::move(b.ID));
    } else if (b.Type == BlockType::kToolResult && !b.ToolUseID.empty()) {
      b.ToolUseID = fix(std::move(b.ToolUseID));
    }
  }
}

}  // namespace

bool IsContextOverflow(std::string_view text) {
  // RE2 matches a StringPiece, so the view is passed as pointer and length with no copy.
  re2::StringPiece sp(text.data(), text.size());
  for (const auto& re : P().overflow) {
    if (RE2::PartialMatch(sp, *re)) return true;
  }
  return false;
}

std::optional<ClassifiedError> ClassifyError(const std::optional<nimbo::Error>& err,
                                             int64_t status_code, std::string_view body) {
  // With no error there is nothing to classify, whatever the status or body.
  if (!err) return std::nullopt;
  const std::string own = err->What();
  std::string text = own;
  // The body is appended to the error's own text, so the patterns and keywords see both. The
  // user-facing messages below use only the error's own text.
  if (!body.empty()) {
    text += ' ';
    text += body;
  }
  const std::string lower = platform::ToLower(text);

  ClassifiedError c;
  c.StatusCode = status_code;
  c.Original = *err;
  auto set = [&](std::string_view type, std::string message, bool retryable) {
    c.Type = std::string(type);
    c.Message = std::move(message);
    c.IsRetryable = retryable;
    return c;
  };

  // A 429 is a rate limit whatever its body says: its bodies speak of
  // "tokens per minute ... limit", which the loose overflow patterns would
  // take for a prompt that is too long, and an overflow is never retried.
  if (status_code == 429) {
    return set(kErrRateLimit, "Rate limited by provider. Retrying...", true);
  }
  if (IsContextOverflow(text)) {
    return set(kErrContextOverflow,
               "Context window exceeded. Consider compacting the conversation.", false);
  }
  // This check comes after the overflow check. So a 400 whose body says "context_length_exceeded"
  // is an overflow and is not retried, even if it also mentions a quota.
  if (ContainsAny(lower, {"rate_limit", "too_many_requests", "quota"})) {
    return set(kErrRateLimit, "Rate limited by provider. Retrying...", true);
  }
  if (status_code == 401 || status_code == 403) {
    return set(kErrAuth, fmt::format("Authentication error ({}): {}", status_code, own), false);
  }
  if (status_code == 404) {
    // Unlike auth errors, a 404 is marked retryable.
    return set(kErrNotFound, fmt::format("Model or endpoint not found: {}", own), true);
  }
  if (status_code >= 500) {
    return set(kErrAPI, fmt::format("Provider server error ({}): {}", status_code, own), true);
  }
  // This check sits below the status checks, so a 500 that says "overloaded" keeps its
  // server-error message.
  if (ContainsAny(lower, {"overloaded", "exhausted", "unavailable"})) {
    return set(kErrAPI, "Provider is overloaded. Retrying...", true);
  }
  return set(kErrAPI, own, false);
}

std::string generateNormalizeID() { return generateToolCallID(); }

// Non-alphanumerics are stripped first, then the result is cut or zero-padded to nine. For
// example, "call_AbC-123xyz" gives "callAbC123xyz", which is cut to "callAbC12", and "ab" gives
// "ab0000000".
std::string normalizeMistralToolCallID(std::string_view id) {
  std::string out(id);
  RE2::GlobalReplace(&out, P().non_alnum, "");
  if (out.size() > 9) {
    out.resize(9);
  } else {
    out.append(9 - out.size(), '0');
  }
  return out;
}

std::vector<Message> NormalizeMessages(const std::vector<Message>& messages,
                                       std::string_view provider_name) {
  std::vector<Message> out;
  if (messages.empty()) return out;
  const bool copilot = provider_name == "copilot";
  const bool anthropic = provider_name == "anthropic" || provider_name == "bedrock";
  const bool mistral = provider_name == "mistral";

  out.reserve(messages.size());
  for (const Message& m : messages) {
    // The check looks at `out`, so a run of user messages gets one filler turn between each pair.
    if (mistral && !out.empty() && out.back().Role == Role::kUser && m.Role == Role::kUser) {
      out.push_back(Message{.Role = Role::kAssistant,
                            .Content = std::string("I understand. Please continue.")});
    }
    Message copy = m;
    if (auto* blocks = std::get_if<std::vector<ContentBlock>>(&copy.Content)) {
      // Blank text blocks go only when some other block is not blank, so an assistant message made
      // only of blanks is kept as it is.
      if (anthropic && copy.Role == Role::kAssistant &&
          std::any_of(blocks->begin(), blocks->end(),
                      [](const ContentBlock& b) { return !IsBlank(b); })) {
        std::erase_if(*blocks, IsBlank);
      }
      if (copilot || anthropic) {
        // Each character outside letters, digits, "_" and "-" becomes "_", so "call:1.a" becomes
        // "call_1_a".
        FixToolIDs(*blocks, [](std::string id) { return SanitizeID(std::move(id)); });
      } else if (mistral) {
        FixToolIDs(*blocks, [](const std::string& id) { return normalizeMistralToolCallID(id); });
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace nimbo::provider
