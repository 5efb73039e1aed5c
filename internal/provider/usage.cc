/*
 * Converts each service's usage figures into the engine's Usage, so that input excludes cache
 * reads and output includes reasoning. Every figure is read through Count, which gives zero for a
 * missing object, a missing key, a non-number or a negative value, and Member goes down one level
 * with the same checks, so a missing details object also yields zero. The chat-completions path
 * takes two steps: the caller fills ChatUsage's own counts, ReadChatUsageDetails adds the detail
 * figures, and ChatCompletionUsage then converts the result.
 */
#include "internal/provider/usage.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace nimbo::provider {

namespace {

using platform::Json;

// A whole count of `obj`; anything else counts nothing. Gemini writes its
// counts as JSON numbers that may come with a fraction part of zero.
int64_t Count(const Json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return 0;
  const Json* v = platform::FindKey(*obj, key);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // An unsigned value above INT64_MAX gives zero rather than wrapping to a negative count.
    return u <= INT64_MAX ? static_cast<int64_t>(u) : 0;
  }
  // A negative integer clamps to zero.
  if (v->is_number_integer()) return std::max<int64_t>(v->get<int64_t>(), 0);
  const double d = v->get<double>();
  // 9.2e18 lies just below INT64_MAX, about 9.223e18, so the cast below cannot overflow; NaN and
  // infinities are rejected here as well.
  if (!std::isfinite(d) || d < 0 || d >= 9.2e18) return 0;
  // The cast truncates toward zero: 56.0 gives 56, and 12.7 gives 12.
  return static_cast<int64_t>(d);
}

const Json* Member(const Json* obj, std::string_view key) {
  return obj != nullptr && obj->is_object() ? platform::FindKey(*obj, key) : nullptr;
}

}  // namespace

Usage AnthropicUsage(const Json& u) {
  return {.InputTokens = Count(&u, "input_tokens"),
          .OutputTokens = Count(&u, "output_tokens"),
          .CacheReadTokens = Count(&u, "cache_read_input_tokens"),
          .CacheCreateTokens = Count(&u, "cache_creation_input_tokens")};
}

void ReadChatUsageDetails(const Json& u, ChatUsage& out) {
  out.CachedTokens = Count(Member(&u, "prompt_tokens_details"), "cached_tokens");
  // The fallback key is read only when the details figure is zero or absent; if both are present,
  // the details value wins.
  if (out.CachedTokens == 0) out.CachedTokens = Count(&u, "prompt_cache_hit_tokens");
  out.ReasoningTokens = Count(Member(&u, "completion_tokens_details"), "reasoning_tokens");
  out.TotalTokens = Count(&u, "total_tokens");
}

Usage ChatCompletionUsage(const ChatUsage& u) {
  // The cached count is held within [0, prompt]: with prompt 100 and cached 150, cached becomes
  // 100 and InputTokens 0; a negative prompt count gives a cache of 0.
  const int64_t cached =
      std::clamp<int64_t>(u.CachedTokens, 0, std::max<int64_t>(u.PromptTokens, 0));
  Usage out{.InputTokens = u.PromptTokens - cached,
            .OutputTokens = u.CompletionTokens,
            .CacheReadTokens = cached,
            .ReasoningTokens = u.ReasoningTokens};
  // OpenAI counts the reasoning inside completion_tokens; a service whose
  // total counts it on top of them (xAI) bills it on top of them too.
  if (u.ReasoningTokens > 0 && u.TotalTokens > 0 &&
      u.TotalTokens >= u.PromptTokens + u.CompletionTokens + u.ReasoningTokens) {
    out.OutputTokens += u.ReasoningTokens;
  }
  return out;
}

Usage ResponsesUsage(const Json& u) {
  const int64_t input = Count(&u, "input_tokens");
  const int64_t cached =
      std::min(Count(Member(&u, "input_tokens_details"), "cached_tokens"), input);
  return {.InputTokens = input - cached,
          .OutputTokens = Count(&u, "output_tokens"),
          .CacheReadTokens = cached,
          .ReasoningTokens = Count(Member(&u, "output_tokens_details"), "reasoning_tokens")};
}

Usage GeminiUsage(const Json& u) {
  const int64_t prompt = Count(&u, "promptTokenCount");
  const int64_t cached = std::min(Count(&u, "cachedContentTokenCount"), prompt);
  const int64_t thoughts = Count(&u, "thoughtsTokenCount");
  // Thoughts are added to the candidates: 56 candidates and 10 thoughts give an output of 66, with
  // 10 also reported as reasoning.
  return {.InputTokens = prompt - cached,
          .OutputTokens = Count(&u, "candidatesTokenCount") + thoughts,
          .CacheReadTokens = cached,
          .ReasoningTokens = thoughts};
}

}  // namespace nimbo::provider
