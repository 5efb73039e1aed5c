// How each service's usage figures become the engine's token counts.
//
// Usage (provider.h) counts by the kinds a service bills, apart from each
// other on the input side: InputTokens is what is billed at the input
// price, the cache reads and writes are not in it; OutputTokens holds every
// output token, the reasoning among them. The services count otherwise:
//
//   Anthropic, Bedrock  input_tokens without the cache, which comes as
//                       cache_read_input_tokens and cache_creation_input_tokens
//   chat completions    prompt_tokens with prompt_tokens_details.cached_tokens
//                       in it (DeepSeek: prompt_cache_hit_tokens), and
//                       completion_tokens with the reasoning_tokens of its
//                       details in it
//   Responses           input_tokens with input_tokens_details.cached_tokens
//                       in it; output_tokens with output_tokens_details.
//                       reasoning_tokens in it
//   Gemini, Vertex AI   promptTokenCount with cachedContentTokenCount in it;
//                       thoughtsTokenCount apart from candidatesTokenCount,
//                       and billed as output
//
// so that nothing is billed twice nor left out. A figure that is missing,
// or not a whole number, counts nothing.
#pragma once

#include "internal/platform/json.h"
#include "internal/provider/chat_client.h"
#include "internal/provider/provider.h"

namespace nimbo::provider {

Usage AnthropicUsage(const platform::Json& usage);
Usage ChatCompletionUsage(const ChatUsage& usage);
// The details of a chat-completions "usage" object, read into `out` beside
// its two counts (which the caller reads as strictly as it reads the rest).
void ReadChatUsageDetails(const platform::Json& usage, ChatUsage& out);
Usage ResponsesUsage(const platform::Json& usage);
Usage GeminiUsage(const platform::Json& usage_metadata);

}  // namespace nimbo::provider
