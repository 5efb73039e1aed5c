/*
 * Holds a static table of model identifiers, each tied by a bitmask to the providers that list it,
 * along with how it is called, its per-million-token prices and its token limits, and answers
 * lookups against it. FindModel resolves a provider and identifier to one line. It prefers the
 * provider's own line, then falls back to any line with that id, and retries once with a trailing
 * date stamp removed. FactsOf layers the provider row from Providers() over that line to settle
 * call kind, limits and prices. CostOf, DisplayName, DefaultModels, KnownMaxOutput and
 * OutputTokensFor all build on these lookups, so a line's listed_by bits only mean something in
 * the order of Providers(). The only state built at run time is DefaultModels' map, made once on
 * first call.
 */
#include "internal/config/models.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nimbo::config {

namespace {

// How the models are called.
constexpr ModelKind kChat{};
// Sonar Pro and Replicate's unlisted default carry this kind, so ModelTakesTools reports false for
// them and FactsOf copies tools = false into their facts.
constexpr ModelKind kNoTools{.tools = false};
// OpenAI's reasoning models, and those of them OpenAI serves only through
// its Responses API (the codex and "-pro" models).
constexpr ModelKind kOpenAIReasoning{.reasoning = true, .temperature = false};
// The same flags as kOpenAIReasoning plus api = kResponses. It is the only kind here that sets
// api, and lines such as gpt-5.1-codex and o3-pro carry it.
constexpr ModelKind kResponsesOnly{
    .api = ModelAPI::kResponses, .reasoning = true, .temperature = false};

// The services' published prices, US dollars per million tokens: input,
// output, cache write, cache read. The same model costs the same wherever
// it is served (Anthropic's on Bedrock, Gemini's on Vertex AI, OpenAI's on
// Azure); OpenRouter passes its upstream's prices on, and GitLab's Duo
// models are priced as the models they are.
constexpr std::optional<Prices> kUnpriced{};
// Anthropic: a cache write costs 1.25 times the input, a cache read a tenth.
constexpr Prices kOpus45{5, 25, 6.25, 0.50};
// Also used for the claude-3-opus lines, which the table bills at these prices.
constexpr Prices kOpus4{15, 75, 18.75, 1.50};
constexpr Prices kSonnet{3, 15, 3.75, 0.30};
constexpr Prices kHaiku45{1, 5, 1.25, 0.10};
constexpr Prices kHaiku35{0.80, 4, 1, 0.08};
constexpr Prices kHaiku3{0.25, 1.25, 0.30, 0.03};
// OpenAI: cached input at its own price; no cache write is billed.
constexpr Prices kGPT52{1.75, 14, kAsInput, 0.175};
// Given without cache prices, like the other two-value entries. CostOf then bills any cache tokens
// at whatever Prices defaults those two fields to.
constexpr Prices kGPT52Pro{21, 168};
constexpr Prices kGPT5{1.25, 10, kAsInput, 0.125};
constexpr Prices kGPT5Mini{0.25, 2, kAsInput, 0.025};
constexpr Prices kGPT5Nano{0.05, 0.40, kAsInput, 0.005};
constexpr Prices kGPT5Pro{15, 120};
constexpr Prices kCodexMini{1.50, 6, kAsInput, 0.375};
constexpr Prices kGPT41{2, 8, kAsInput, 0.50};
constexpr Prices kGPT41Mini{0.40, 1.60, kAsInput, 0.10};
constexpr Prices kGPT41Nano{0.10, 0.40, kAsInput, 0.025};
constexpr Prices kGPT4o{2.50, 10, kAsInput, 1.25};
constexpr Prices kGPT4o0513{5, 15};
constexpr Prices kGPT4oMini{0.15, 0.60, kAsInput, 0.075};
constexpr Prices kGPT4Turbo{10, 30};
constexpr Prices kGPT4{30, 60};
constexpr Prices kGPT4x32k{60, 120};
constexpr Prices kGPT35{0.50, 1.50};
constexpr Prices kO3{2, 8, kAsInput, 0.50};
constexpr Prices kO3Mini{1.10, 4.40, kAsInput, 0.55};
constexpr Prices kO3Pro{20, 80};
constexpr Prices kO3DeepResearch{10, 40, kAsInput, 2.50};
constexpr Prices kO4Mini{1.10, 4.40, kAsInput, 0.275};
constexpr Prices kO4MiniDeepResearch{2, 8, kAsInput, 0.50};
constexpr Prices kO1{15, 60, kAsInput, 7.50};
constexpr Prices kO1Pro{150, 600};
constexpr Prices kO1Mini{1.10, 4.40, kAsInput, 0.55};
// An output price of zero: for these embedding models only input tokens add to the cost.
constexpr Prices kEmbedding3Large{0.13, 0};
constexpr Prices kEmbedding3Small{0.02, 0};
constexpr Prices kEmbeddingAda{0.10, 0};
// xAI.
constexpr Prices kGrok4{3, 15, kAsInput, 0.75};
constexpr Prices kGrok4Fast{0.20, 0.50, kAsInput, 0.05};
constexpr Prices kGrok3{3, 15, kAsInput, 0.75};
constexpr Prices kGrok3Fast{5, 25, kAsInput, 1.25};
constexpr Prices kGrok3Mini{0.30, 0.50, kAsInput, 0.075};
constexpr Prices kGrok3MiniFast{0.60, 4, kAsInput, 0.15};
constexpr Prices kGrokCodeFast{0.20, 1.50, kAsInput, 0.02};
constexpr Prices kGrok2{2, 10};
constexpr Prices kGrokBeta{5, 15};
// Gemini, for prompts up to 200K tokens; thinking is billed as output.
// Context caching bills storage by the hour, not per token written.
constexpr Prices kGemini3Pro{2, 12, kAsInput, 0.20};
constexpr Prices kGemini3Flash{0.50, 3, kAsInput, 0.05};
constexpr Prices kGemini25Pro{1.25, 10, kAsInput, 0.125};
// 2.5 Flash at its first published prices (thinking billed as output); the
// later preview and the -latest alias at the current ones.
constexpr Prices kGemini25Flash{0.15, 0.60, kAsInput, 0.0375};
constexpr Prices kGemini25Flash0925{0.30, 2.50, kAsInput, 0.03};
constexpr Prices kGemini25FlashLite{0.10, 0.40, kAsInput, 0.01};
constexpr Prices kGemini20Flash{0.10, 0.40, kAsInput, 0.025};
constexpr Prices kGemini20FlashLite{0.075, 0.30};
constexpr Prices kGemini15Pro{1.25, 5, kAsInput, 0.3125};
constexpr Prices kGemini15Flash{0.075, 0.30, kAsInput, 0.01875};
constexpr Prices kGemini15Flash8B{0.0375, 0.15, kAsInput, 0.01};
constexpr Prices kGeminiEmbedding{0.15, 0};
// DeepSeek: a cache miss is input, a hit a tenth of it (the chat model's)
// or a quarter (the reasoner's).
constexpr Prices kDeepSeekChat{0.14, 0.28, kAsInput, 0.014};
constexpr Prices kDeepSeekReasoner{0.55, 2.19, kAsInput, 0.14};

// The table. Each client lists the lines that name its service, in this
// order. A default model's line holds the limits the default table gives
// it (1047576 for gpt-5.1-codex is deliberate, not 2^20). A model two
// services bill differently has a line on each (Groq's and OpenRouter's
// Llama 4); any other model is one line, naming every service that lists
// it.
constexpr ModelLine kModelLines[] = {
    // Anthropic.
    {"claude-opus-4-6", By("anthropic"), kChat, kOpus45, {200000, 0}},
    {"claude-sonnet-4-5", By("anthropic"), kChat, kSonnet, {200000, 16384}, "Claude Sonnet 4.5"},
    {"claude-sonnet-4-5-20250929", By("anthropic"), kChat, kSonnet, {200000, 0}},
    {"claude-opus-4-5", By("anthropic"), kChat, kOpus45, {200000, 0}},
    {"claude-opus-4-5-20251101", By("anthropic"), kChat, kOpus45, {200000, 0}},
    {"claude-opus-4-1", By("anthropic"), kChat, kOpus4, {200000, 0}},
    {"claude-opus-4-1-20250805", By("anthropic"), kChat, kOpus4, {200000, 0}},
    {"claude-opus-4-0", By("anthropic"), kChat, kOpus4, {200000, 0}},
    {"claude-opus-4-20250514", By("anthropic"), kChat, kOpus4, {200000, 0}},
    {"claude-sonnet-4-0", By("anthropic"), kChat, kSonnet, {200000, 0}},
    {"claude-sonnet-4-20250514", By("anthropic"), kChat, kSonnet, {200000, 0}},
    {"claude-haiku-4-5", By("anthropic"), kChat, kHaiku45, {200000, 0}},
    {"claude-haiku-4-5-20251001", By("anthropic"), kChat, kHaiku45, {200000, 0}},
    {"claude-3-7-sonnet-latest", By("anthropic"), kChat, kSonnet, {200000, 0}},
    {"claude-3-7-sonnet-20250219", By("anthropic"), kChat, kSonnet, {200000, 0}},
    {"claude-3-5-sonnet-20241022", By("anthropic"), kChat, kSonnet, {200000, 8192}},
    {"claude-3-5-sonnet-20240620", By("anthropic"), kChat, kSonnet, {200000, 8192}},
    {"claude-3-5-haiku-latest", By("anthropic"), kChat, kHaiku35, {200000, 8192}},
    {"claude-3-5-haiku-20241022", By("anthropic"), kChat, kHaiku35, {200000, 8192}},
    {"claude-3-opus-20240229", By("anthropic"), kChat, kOpus4, {200000, 4096}},
    {"claude-3-sonnet-20240229", By("anthropic"), kChat, kSonnet, {200000, 4096}},
    {"claude-3-haiku-20240307", By("anthropic"), kChat, kHaiku3, {200000, 4096}},
    // Anthropic's models on Bedrock, under its identifiers.
    {"anthropic.claude-opus-4-6-v1", By("bedrock"), kChat, kOpus45, {200000, 0}},
    {"anthropic.claude-sonnet-4-5-20250929-v1:0",
     By("bedrock"),
     kChat,
     kSonnet,
     {200000, 16384},
     "Claude Sonnet 4.5"},
    {"anthropic.claude-opus-4-5-20251101-v1:0", By("bedrock"), kChat, kOpus45, {200000, 0}},
    {"anthropic.claude-opus-4-1-20250805-v1:0", By("bedrock"), kChat, kOpus4, {200000, 0}},
    {"anthropic.claude-sonnet-4-20250514-v1:0", By("bedrock"), kChat, kSonnet, {200000, 0}},
    {"anthropic.claude-opus-4-20250514-v1:0", By("bedrock"), kChat, kOpus4, {200000, 0}},
    {"anthropic.claude-haiku-4-5-20251001-v1:0", By("bedrock"), kChat, kHaiku45, {200000, 0}},
    {"anthropic.claude-3-7-sonnet-20250219-v1:0", By("bedrock"), kChat, kSonnet, {200000, 0}},
    {"anthropic.claude-3-5-sonnet-20241022-v2:0", By("bedrock"), kChat, kSonnet, {200000, 8192}},
    {"anthropic.claude-3-5-haiku-20241022-v1:0", By("bedrock"), kChat, kHaiku35, {200000, 8192}},
    {"anthropic.claude-3-opus-20240229-v1:0", By("bedrock"), kChat, kOpus4, {200000, 4096}},
    {"us.anthropic.claude-opus-4-6-v1", By("bedrock"), kChat, kOpus45, {200000, 0}},
    {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", By("bedrock"), kChat, kSonnet, {200000, 0}},
    {"us.anthropic.claude-opus-4-5-20251101-v1:0", By("bedrock"), kChat, kOpus45, {200000, 0}},
    {"us.anthropic.claude-opus-4-1-20250805-v1:0", By("bedrock"), kChat, kOpus4, {200000, 0}},
    {"us.anthropic.claude-sonnet-4-20250514-v1:0", By("bedrock"), kChat, kSonnet, {200000, 0}},
    {"us.anthropic.claude-opus-4-20250514-v1:0", By("bedrock"), kChat, kOpus4, {200000, 0}},
    {"eu.anthropic.claude-sonnet-4-20250514-v1:0", By("bedrock"), kChat, kSonnet, {200000, 0}},
    {"eu.anthropic.claude-3-5-sonnet-20241022-v2:0", By("bedrock"), kChat, kSonnet, {200000, 8192}},
    // Claude on Copilot, under Copilot's identifiers.
    {"claude-opus-4.6", By("copilot"), kChat, kUnpriced, {200000, 0}},
    {"claude-sonnet-4.5", By("copilot"), kChat, kUnpriced, {200000, 16384}, "Claude Sonnet 4.5"},
    {"claude-opus-4.5", By("copilot"), kChat, kUnpriced, {200000, 0}},
    {"claude-opus-41", By("copilot"), kChat, kUnpriced, {200000, 0}},
    {"claude-sonnet-4", By("copilot"), kChat, kUnpriced, {200000, 0}},
    {"claude-haiku-4.5", By("copilot"), kChat, kUnpriced, {200000, 0}},
    // OpenAI, and the same models on Azure OpenAI and Copilot.
    {"gpt-5.3-codex", By("openai"), kResponsesOnly, kUnpriced, {400000, 0}},
    {"gpt-5.3-codex-spark", By("openai"), kResponsesOnly, kUnpriced},
    {"gpt-5.2-codex", By("openai", "copilot"), kResponsesOnly, kGPT52, {400000, 0}},
    {"gpt-5.2", By("openai", "copilot"), kOpenAIReasoning, kGPT52, {400000, 0}},
    {"gpt-5.2-pro", By("openai"), kResponsesOnly, kGPT52Pro, {400000, 0}},
    {"gpt-5.2-chat-latest", By("openai"), kOpenAIReasoning, kGPT52, {128000, 0}},
    {"gpt-5.1-codex-max", By("openai", "copilot"), kResponsesOnly, kGPT5, {400000, 0}},
    {"gpt-5.1-codex",
     By("openai", "copilot"),
     kResponsesOnly,
     kGPT5,
     {1047576, 32768},
     "GPT-5.1 Codex"},
    {"gpt-5.1-codex-mini", By("openai", "copilot"), kResponsesOnly, kGPT5Mini, {400000, 0}},
    {"gpt-5.1", By("openai", "copilot"), kOpenAIReasoning, kGPT5, {400000, 0}},
    {"gpt-5.1-chat-latest", By("openai"), kOpenAIReasoning, kGPT5, {128000, 0}},
    {"gpt-5-codex", By("openai"), kResponsesOnly, kGPT5, {400000, 0}},
    {"gpt-5", By("openai", "copilot"), kOpenAIReasoning, kGPT5, {400000, 0}},
    {"gpt-5-pro", By("openai"), kResponsesOnly, kGPT5Pro, {400000, 0}},
    {"gpt-5-mini", By("openai", "copilot"), kOpenAIReasoning, kGPT5Mini, {400000, 0}},
    {"gpt-5-nano", By("openai"), kOpenAIReasoning, kGPT5Nano, {400000, 0}},
    {"gpt-5-chat-latest", By("openai"), kOpenAIReasoning, kGPT5, {128000, 0}},
    {"codex-mini-latest", By("openai"), kResponsesOnly, kCodexMini, {200000, 0}},
    {"gpt-4.1", By("openai", "copilot"), kChat, kGPT41, {1047576, 0}},
    {"gpt-4.1-mini", By("openai"), kChat, kGPT41Mini, {1047576, 0}},
    {"gpt-4.1-nano", By("openai"), kChat, kGPT41Nano, {1047576, 0}},
    {"gpt-4o", By("openai", "azure", "copilot"), kChat, kGPT4o, {128000, 0}},
    {"gpt-4o-mini", By("openai", "azure"), kChat, kGPT4oMini, {128000, 0}},
    {"gpt-4o-2024-11-20", By("openai"), kChat, kGPT4o, {128000, 0}},
    {"gpt-4o-2024-08-06", By("openai"), kChat, kGPT4o, {128000, 0}},
    {"gpt-4o-2024-05-13", By("openai"), kChat, kGPT4o0513, {128000, 4096}},
    {"gpt-4-turbo", By("openai", "azure"), kChat, kGPT4Turbo, {128000, 4096}},
    {"gpt-4-turbo-2024-04-09", By("azure"), kChat, kGPT4Turbo, {128000, 4096}},
    {"gpt-4", By("openai", "azure"), kChat, kGPT4, {8192, 8192}},
    {"gpt-4-32k", By("azure"), kChat, kGPT4x32k, {32768, 0}},
    {"gpt-3.5-turbo", By("openai"), kChat, kGPT35, {16385, 4096}},
    {"gpt-35-turbo", By("azure"), kChat, kGPT35, {16385, 4096}},
    {"gpt-35-turbo-16k", By("azure"), kChat, kUnpriced, {16385, 0}},
    {"o3", By("openai"), kOpenAIReasoning, kO3, {200000, 0}},
    {"o3-mini", By("openai"), kOpenAIReasoning, kO3Mini, {200000, 0}},
    {"o3-pro", By("openai"), kResponsesOnly, kO3Pro, {200000, 0}},
    {"o3-deep-research", By("openai"), kOpenAIReasoning, kO3DeepResearch, {200000, 0}},
    {"o4-mini", By("openai"), kOpenAIReasoning, kO4Mini, {200000, 0}},
    {"o4-mini-deep-research", By("openai"), kOpenAIReasoning, kO4MiniDeepResearch, {200000, 0}},
    {"o1", By("openai"), kOpenAIReasoning, kO1, {200000, 0}},
    {"o1-pro", By("openai"), kResponsesOnly, kO1Pro, {200000, 0}},
    {"o1-preview", By("openai"), kOpenAIReasoning, kO1, {128000, 0}},
    {"o1-mini", By("openai"), kOpenAIReasoning, kO1Mini, {128000, 0}},
    {"text-embedding-3-large", By("openai", "azure"), kChat, kEmbedding3Large, {8191, 0}},
    {"text-embedding-3-small", By("openai", "azure"), kChat, kEmbedding3Small, {8191, 0}},
    {"text-embedding-ada-002", By("openai", "azure"), kChat, kEmbeddingAda, {8191, 0}},
    // xAI (grok-code-fast-1 on Copilot too).
    {"grok-4", By("xai"), kChat, kGrok4, {131072, 16384}, "Grok 4"},
    {"grok-4-fast", By("xai"), kChat, kGrok4Fast},
    {"grok-4-fast-non-reasoning", By("xai"), kChat, kGrok4Fast},
    {"grok-4-1-fast", By("xai"), kChat, kGrok4Fast},
    {"grok-4-1-fast-non-reasoning", By("xai"), kChat, kGrok4Fast},
    {"grok-3", By("xai"), kChat, kGrok3},
    {"grok-3-latest", By("xai"), kChat, kGrok3},
    {"grok-3-fast", By("xai"), kChat, kGrok3Fast},
    {"grok-3-fast-latest", By("xai"), kChat, kGrok3Fast},
    {"grok-3-mini", By("xai"), kChat, kGrok3Mini},
    {"grok-3-mini-latest", By("xai"), kChat, kGrok3Mini},
    {"grok-3-mini-fast", By("xai"), kChat, kGrok3MiniFast},
    {"grok-3-mini-fast-latest", By("xai"), kChat, kGrok3MiniFast},
    {"grok-code-fast-1", By("xai", "copilot"), kChat, kGrokCodeFast},
    {"grok-2", By("xai"), kChat, kGrok2},
    {"grok-2-latest", By("xai"), kChat, kGrok2},
    {"grok-2-1212", By("xai"), kChat, kGrok2},
    {"grok-2-vision", By("xai"), kChat, kGrok2},
    {"grok-2-vision-latest", By("xai"), kChat, kGrok2},
    {"grok-2-vision-1212", By("xai"), kChat, kGrok2},
    {"grok-beta", By("xai"), kChat, kGrokBeta},
    {"grok-vision-beta", By("xai"), kChat, kGrokBeta},
    // Gemini, and the same models on Vertex AI and Copilot.
    {"gemini-3-flash-preview",
     By("google", "google-vertex", "copilot"),
     kChat,
     kGemini3Flash,
     {1048576, 0}},
    {"gemini-3-pro-preview",
     By("google", "google-vertex", "copilot"),
     kChat,
     kGemini3Pro,
     {1048576, 0}},
    {"gemini-2.5-pro", By("google", "google-vertex", "copilot"), kChat, kGemini25Pro, {1048576, 0}},
    {"gemini-2.5-pro-preview-06-05",
     By("google", "google-vertex"),
     kChat,
     kGemini25Pro,
     {1048576, 0}},
    {"gemini-2.5-pro-preview-05-06",
     By("google", "google-vertex"),
     kChat,
     kGemini25Pro,
     {1048576, 0}},
    {"gemini-2.5-pro-preview-tts", By("google", "google-vertex"), kChat, kUnpriced},
    {"gemini-2.5-flash",
     By("google", "google-vertex"),
     kChat,
     kGemini25Flash,
     {1048576, 65536},
     "Gemini 2.5 Flash"},
    {"gemini-2.5-flash-lite",
     By("google", "google-vertex"),
     kChat,
     kGemini25FlashLite,
     {1048576, 0}},
    {"gemini-2.5-flash-preview-09-2025",
     By("google", "google-vertex"),
     kChat,
     kGemini25Flash0925,
     {1048576, 0}},
    {"gemini-2.5-flash-preview-05-20",
     By("google", "google-vertex"),
     kChat,
     kGemini25Flash,
     {1048576, 0}},
    {"gemini-2.5-flash-preview-04-17",
     By("google", "google-vertex"),
     kChat,
     kGemini25Flash,
     {1048576, 0}},
    {"gemini-2.5-flash-lite-preview-09-2025",
     By("google", "google-vertex"),
     kChat,
     kGemini25FlashLite,
     {1048576, 0}},
    {"gemini-2.5-flash-lite-preview-06-17",
     By("google", "google-vertex"),
     kChat,
     kGemini25FlashLite,
     {1048576, 0}},
    {"gemini-2.5-flash-image", By("google", "google-vertex"), kChat, kUnpriced},
    {"gemini-2.5-flash-image-preview", By("google"), kChat, kUnpriced},
    {"gemini-2.5-flash-preview-tts", By("google"), kChat, kUnpriced},
    {"gemini-2.0-flash", By("google", "google-vertex"), kChat, kGemini20Flash, {1048576, 8192}},
    {"gemini-2.0-flash-lite",
     By("google", "google-vertex"),
     kChat,
     kGemini20FlashLite,
     {1048576, 8192}},
    {"gemini-1.5-pro", By("google", "google-vertex"), kChat, kGemini15Pro, {2097152, 8192}},
    {"gemini-1.5-flash", By("google", "google-vertex"), kChat, kGemini15Flash, {1048576, 8192}},
    {"gemini-1.5-flash-8b", By("google"), kChat, kGemini15Flash8B, {1048576, 8192}},
    {"gemini-flash-latest", By("google"), kChat, kGemini25Flash0925, {1048576, 0}},
    {"gemini-flash-lite-latest", By("google"), kChat, kGemini25FlashLite, {1048576, 0}},
    {"gemini-live-2.5-flash", By("google"), kChat, kUnpriced},
    {"gemini-live-2.5-flash-preview-native-audio", By("google"), kChat, kUnpriced},
    {"gemini-embedding-001", By("google"), kChat, kGeminiEmbedding},
    // Vertex AI's partner models.
    {"zai-org/glm-5-maas", By("google-vertex"), kChat, kUnpriced},
    {"zai-org/glm-4.7-maas", By("google-vertex"), kChat, kUnpriced},
    {"openai/gpt-oss-120b-maas", By("google-vertex"), kChat, kUnpriced},
    {"openai/gpt-oss-20b-maas", By("google-vertex"), kChat, kUnpriced},
    // Groq.
    {"llama-3.3-70b-versatile",
     By("groq"),
     kChat,
     Prices{0.59, 0.79},
     {128000, 32768},
     "Llama 3.3 70B"},
    {"llama-3.1-8b-instant", By("groq"), kChat, Prices{0.05, 0.08}},
    {"llama-guard-3-8b", By("groq"), kChat, Prices{0.20, 0.20}},
    {"meta-llama/llama-4-scout-17b-16e-instruct", By("groq"), kChat, Prices{0.11, 0.34}, {0, 8192}},
    {"meta-llama/llama-4-maverick-17b-128e-instruct",
     By("groq"),
     kChat,
     Prices{0.20, 0.60},
     {0, 8192}},
    {"meta-llama/llama-guard-4-12b", By("groq"), kChat, Prices{0.20, 0.20}, {0, 1024}},
    {"llama3-70b-8192", By("groq"), kChat, Prices{0.59, 0.79}, {0, 8192}},
    {"llama3-8b-8192", By("groq"), kChat, Prices{0.05, 0.08}, {0, 8192}},
    {"qwen-qwq-32b", By("groq"), kChat, kUnpriced},
    {"qwen/qwen3-32b", By("groq"), kChat, Prices{0.29, 0.59}},
    {"deepseek-r1-distill-llama-70b", By("groq"), kChat, Prices{0.75, 0.99}},
    {"mistral-saba-24b", By("groq"), kChat, Prices{0.79, 0.79}},
    {"gemma2-9b-it", By("groq"), kChat, Prices{0.20, 0.20}, {0, 8192}},
    {"moonshotai/kimi-k2-instruct", By("groq"), kChat, Prices{1, 3}},
    {"moonshotai/kimi-k2-instruct-0905", By("groq"), kChat, Prices{1, 3}},
    {"openai/gpt-oss-120b", By("groq"), kChat, kUnpriced},
    {"openai/gpt-oss-20b", By("groq"), kChat, kUnpriced},
    // OpenRouter.
    {"anthropic/claude-opus-4.6", By("openrouter"), kChat, kOpus45},
    {"anthropic/claude-sonnet-4.5",
     By("openrouter"),
     kChat,
     kSonnet,
     {200000, 16384},
     "Claude Sonnet 4.5"},
    {"anthropic/claude-opus-4.5", By("openrouter"), kChat, kOpus45},
    {"anthropic/claude-opus-4.1", By("openrouter"), kChat, kOpus4},
    {"anthropic/claude-sonnet-4", By("openrouter"), kChat, kSonnet},
    {"anthropic/claude-opus-4", By("openrouter"), kChat, kOpus4},
    {"anthropic/claude-haiku-4.5", By("openrouter"), kChat, kHaiku45},
    {"anthropic/claude-3.7-sonnet", By("openrouter"), kChat, kSonnet},
    {"anthropic/claude-3.5-sonnet", By("openrouter"), kChat, kSonnet, {0, 8192}},
    {"anthropic/claude-3.5-haiku", By("openrouter"), kChat, kHaiku35, {0, 8192}},
    {"anthropic/claude-3-opus", By("openrouter"), kChat, kOpus4, {0, 4096}},
    {"openai/gpt-5.2-codex", By("openrouter"), kChat, kGPT52},
    {"openai/gpt-5.2", By("openrouter"), kChat, kGPT52},
    {"openai/gpt-5.1-codex-max", By("openrouter"), kChat, kGPT5},
    {"openai/gpt-5.1-codex", By("openrouter"), kChat, kGPT5},
    {"openai/gpt-5.1", By("openrouter"), kChat, kGPT5},
    {"openai/gpt-5", By("openrouter"), kChat, kGPT5},
    {"openai/gpt-5-mini", By("openrouter"), kChat, kGPT5Mini},
    {"openai/gpt-4.1", By("openrouter"), kChat, kGPT41},
    {"openai/gpt-4o", By("openrouter"), kChat, kGPT4o},
    {"openai/gpt-4o-mini", By("openrouter"), kChat, kGPT4oMini},
    {"openai/o3", By("openrouter"), kChat, kO3},
    {"openai/o3-pro", By("openrouter"), kChat, kO3Pro},
    {"openai/o4-mini", By("openrouter"), kChat, kO4Mini},
    {"google/gemini-3-flash-preview", By("openrouter"), kChat, kGemini3Flash},
    {"google/gemini-3-pro-preview", By("openrouter"), kChat, kGemini3Pro},
    {"google/gemini-2.5-pro", By("openrouter"), kChat, kGemini25Pro},
    {"google/gemini-2.5-flash", By("openrouter"), kChat, kGemini25Flash},
    {"google/gemini-2.0-flash", By("openrouter"), kChat, kGemini20Flash, {0, 8192}},
    {"x-ai/grok-4", By("openrouter"), kChat, kGrok4},
    {"x-ai/grok-4-fast", By("openrouter"), kChat, kGrok4Fast},
    {"x-ai/grok-3", By("openrouter"), kChat, kGrok3},
    {"x-ai/grok-3-fast", By("openrouter"), kChat, kGrok3Fast},
    {"x-ai/grok-3-mini", By("openrouter"), kChat, kGrok3Mini},
    {"meta-llama/llama-4-maverick-17b-128e-instruct",
     By("openrouter"),
     kChat,
     kUnpriced,
     {0, 8192}},
    {"meta-llama/llama-4-scout-17b-16e-instruct", By("openrouter"), kChat, kUnpriced, {0, 8192}},
    {"meta-llama/llama-3.3-70b-instruct", By("openrouter"), kChat, kUnpriced},
    {"meta-llama/llama-3.1-405b-instruct", By("openrouter"), kChat, kUnpriced},
    {"deepseek/deepseek-r1", By("openrouter"), kChat, kUnpriced},
    {"deepseek/deepseek-chat", By("openrouter"), kChat, kUnpriced},
    {"mistralai/devstral-medium", By("openrouter"), kChat, kUnpriced},
    {"mistralai/magistral-medium", By("openrouter"), kChat, kUnpriced},
    {"mistralai/mistral-large", By("openrouter"), kChat, kUnpriced},
    {"mistralai/codestral", By("openrouter"), kChat, kUnpriced},
    {"qwen/qwen3-coder-480b", By("openrouter"), kChat, kUnpriced},
    {"qwen/qwen3-235b", By("openrouter"), kChat, kUnpriced},
    {"qwen/qwq-32b", By("openrouter"), kChat, kUnpriced},
    {"moonshotai/kimi-k2.5", By("openrouter"), kChat, kUnpriced},
    {"moonshotai/kimi-k2-instruct", By("openrouter"), kChat, kUnpriced},
    {"cohere/command-r-plus", By("openrouter"), kChat, kUnpriced, {0, 4096}},
    {"cohere/command-r", By("openrouter"), kChat, kUnpriced, {0, 4096}},
    {"perplexity/sonar-pro", By("openrouter"), kChat, kUnpriced},
    {"perplexity/sonar", By("openrouter"), kChat, kUnpriced},
    // Mistral.
    {"devstral-medium-latest",
     By("mistral"),
     kChat,
     Prices{0.40, 2},
     {131072, 8192},
     "Devstral Medium"},
    {"devstral-medium-2507", By("mistral"), kChat, Prices{0.40, 2}},
    {"devstral-2512", By("mistral"), kChat, kUnpriced},
    {"devstral-small-2505", By("mistral"), kChat, Prices{0.10, 0.30}},
    {"devstral-small-2507", By("mistral"), kChat, Prices{0.10, 0.30}},
    {"labs-devstral-small-2512", By("mistral"), kChat, kUnpriced},
    {"magistral-medium-latest", By("mistral"), kChat, Prices{2, 5}},
    {"magistral-small", By("mistral"), kChat, Prices{0.50, 1.50}},
    {"mistral-large-latest", By("mistral"), kChat, kUnpriced},
    {"mistral-large-2512", By("mistral"), kChat, Prices{0.50, 1.50}},
    {"mistral-large-2411", By("mistral"), kChat, Prices{2, 6}},
    {"mistral-medium-latest", By("mistral"), kChat, Prices{0.40, 2}},
    {"mistral-medium-2508", By("mistral"), kChat, Prices{0.40, 2}},
    {"mistral-medium-2505", By("mistral"), kChat, Prices{0.40, 2}},
    {"mistral-small-latest", By("mistral"), kChat, Prices{0.10, 0.30}},
    {"mistral-small-2506", By("mistral"), kChat, Prices{0.10, 0.30}},
    {"codestral-latest", By("mistral"), kChat, Prices{0.30, 0.90}},
    {"ministral-8b-latest", By("mistral"), kChat, Prices{0.10, 0.10}},
    {"ministral-3b-latest", By("mistral"), kChat, Prices{0.04, 0.04}},
    {"pixtral-large-latest", By("mistral"), kChat, Prices{2, 6}},
    {"pixtral-12b", By("mistral"), kChat, Prices{0.15, 0.15}},
    {"mistral-nemo", By("mistral"), kChat, Prices{0.15, 0.15}},
    {"open-mistral-7b", By("mistral"), kChat, Prices{0.25, 0.25}},
    {"open-mixtral-8x7b", By("mistral"), kChat, Prices{0.70, 0.70}},
    {"open-mixtral-8x22b", By("mistral"), kChat, Prices{2, 6}},
    {"mistral-embed", By("mistral"), kChat, Prices{0.10, 0}},
    // Cohere.
    {"command-r-plus", By("cohere"), kChat, Prices{2.50, 10}, {128000, 4096}, "Command R+"},
    {"command-r", By("cohere"), kChat, Prices{0.15, 0.60}, {0, 4096}},
    {"command", By("cohere"), kChat, Prices{1, 2}, {0, 4096}},
    {"command-light", By("cohere"), kChat, Prices{0.30, 0.60}, {0, 4096}},
    {"embed-english-v3.0", By("cohere"), kChat, kUnpriced},
    {"embed-multilingual-v3.0", By("cohere"), kChat, kUnpriced},
    {"embed-english-light-v3.0", By("cohere"), kChat, kUnpriced},
    {"embed-multilingual-light-v3.0", By("cohere"), kChat, kUnpriced},
    {"command-nightly", By("cohere"), kChat, kUnpriced, {0, 4096}},
    {"command-light-nightly", By("cohere"), kChat, kUnpriced, {0, 4096}},
    // Together AI.
    {"meta-llama/Llama-3.3-70B-Instruct-Turbo",
     By("together"),
     kChat,
     Prices{0.88, 0.88},
     {131072, 4096},
     "Llama 3.3 70B"},
    {"meta-llama/Llama-3.2-90B-Vision-Instruct-Turbo", By("together"), kChat, kUnpriced},
    {"meta-llama/Meta-Llama-3.1-405B-Instruct-Turbo", By("together"), kChat, Prices{3.50, 3.50}},
    {"meta-llama/Meta-Llama-3.1-70B-Instruct-Turbo", By("together"), kChat, Prices{0.88, 0.88}},
    {"meta-llama/Meta-Llama-3.1-8B-Instruct-Turbo", By("together"), kChat, Prices{0.18, 0.18}},
    {"meta-llama/Llama-3.2-11B-Vision-Instruct-Turbo", By("together"), kChat, kUnpriced},
    {"meta-llama/Llama-3.2-3B-Instruct-Turbo", By("together"), kChat, Prices{0.06, 0.06}},
    {"google/gemma-2-27b-it", By("together"), kChat, kUnpriced},
    {"google/gemma-2-9b-it", By("together"), kChat, kUnpriced},
    {"mistralai/Mixtral-8x7B-Instruct-v0.1", By("together"), kChat, Prices{0.60, 0.60}},
    {"mistralai/Mistral-7B-Instruct-v0.3", By("together"), kChat, Prices{0.20, 0.20}},
    {"Qwen/Qwen2.5-72B-Instruct-Turbo", By("together"), kChat, Prices{1.20, 1.20}},
    {"Qwen/Qwen2.5-7B-Instruct-Turbo", By("together"), kChat, Prices{0.30, 0.30}},
    {"deepseek-ai/deepseek-llm-67b-chat", By("together"), kChat, kUnpriced},
    {"NousResearch/Nous-Hermes-2-Mixtral-8x7B-DPO", By("together"), kChat, kUnpriced},
    {"upstage/SOLAR-10.7B-Instruct-v1.0", By("together"), kChat, kUnpriced},
    {"zero-one-ai/Yi-34B-Chat", By("together"), kChat, kUnpriced},
    // Replicate.
    {"meta/llama-3.1-405b-instruct", By("replicate"), kChat, kUnpriced},
    {"meta/llama-3.1-70b-instruct", By("replicate"), kChat, kUnpriced},
    {"meta/llama-3.1-8b-instruct", By("replicate"), kChat, kUnpriced},
    {"meta/llama-2-70b-chat", By("replicate"), kChat, kUnpriced},
    {"meta/llama-2-13b-chat", By("replicate"), kChat, kUnpriced},
    {"meta/llama-2-7b-chat", By("replicate"), kChat, kUnpriced},
    {"mistralai/mixtral-8x7b-instruct-v0.1", By("replicate"), kChat, kUnpriced},
    {"mistralai/mistral-7b-instruct-v0.2", By("replicate"), kChat, kUnpriced},
    {"stability-ai/stable-diffusion", By("replicate"), kChat, kUnpriced},
    {"stability-ai/sdxl", By("replicate"), kChat, kUnpriced},
    {"black-forest-labs/flux-schnell", By("replicate"), kChat, kUnpriced},
    // Replicate's default, which its list does not show.
    {"meta/meta-llama-3-70b-instruct",
     kListedByNone,
     kNoTools,
     kUnpriced,
     {8192, 4096},
     "Llama 3 70B"},
    // Perplexity, whose models take no tools.
    {"sonar", By("perplexity"), kChat, Prices{1, 1}},
    {"sonar-pro", By("perplexity"), kNoTools, Prices{3, 15}, {200000, 8192}, "Sonar Pro"},
    {"sonar-reasoning", By("perplexity"), kChat, Prices{1, 5}},
    {"llama-3.1-sonar-small-128k-online", By("perplexity"), kChat, kUnpriced},
    {"llama-3.1-sonar-large-128k-online", By("perplexity"), kChat, kUnpriced},
    {"llama-3.1-sonar-huge-128k-online", By("perplexity"), kChat, kUnpriced},
    {"llama-3.1-sonar-small-128k-chat", By("perplexity"), kChat, kUnpriced},
    {"llama-3.1-sonar-large-128k-chat", By("perplexity"), kChat, kUnpriced},
    {"llama-3.1-8b-instruct", By("perplexity"), kChat, kUnpriced},
    {"llama-3.1-70b-instruct", By("perplexity"), kChat, kUnpriced},
    // DeepInfra.
    {"anthropic/claude-4-opus", By("deepinfra"), kChat, kUnpriced},
    {"anthropic/claude-3-7-sonnet-latest", By("deepinfra"), kChat, kUnpriced},
    {"openai/gpt-oss-120b", By("deepinfra"), kChat, kUnpriced},
    {"openai/gpt-oss-20b", By("deepinfra"), kChat, kUnpriced},
    {"Qwen/Qwen3-Coder-480B-A35B-Instruct-Turbo", By("deepinfra"), kChat, kUnpriced},
    {"Qwen/Qwen3-Coder-480B-A35B-Instruct", By("deepinfra"), kChat, kUnpriced},
    {"moonshotai/Kimi-K2-Instruct", By("deepinfra"), kChat, kUnpriced},
    {"moonshotai/Kimi-K2.5", By("deepinfra"), kChat, kUnpriced},
    {"moonshotai/Kimi-K2-Thinking", By("deepinfra"), kChat, kUnpriced},
    {"deepseek-ai/DeepSeek-R1-0528", By("deepinfra"), kChat, kUnpriced},
    {"deepseek-ai/DeepSeek-V3.2",
     By("deepinfra"),
     kChat,
     kUnpriced,
     {131072, 8192},
     "DeepSeek V3.2"},
    {"MiniMaxAI/MiniMax-M2", By("deepinfra"), kChat, kUnpriced},
    {"MiniMaxAI/MiniMax-M2.1", By("deepinfra"), kChat, kUnpriced},
    {"zai-org/GLM-4.7-Flash", By("deepinfra"), kChat, kUnpriced},
    {"zai-org/GLM-4.7", By("deepinfra"), kChat, kUnpriced},
    {"zai-org/GLM-4.5", By("deepinfra"), kChat, kUnpriced},
    // GitLab Duo.
    {"duo-chat-opus-4-6", By("gitlab"), kChat, kOpus45},
    {"duo-chat-sonnet-4-5", By("gitlab"), kChat, kSonnet, {200000, 16384}, "Claude Sonnet 4.5"},
    {"duo-chat-opus-4-5", By("gitlab"), kChat, kOpus45},
    {"duo-chat-haiku-4-5", By("gitlab"), kChat, kHaiku45},
    {"duo-chat-gpt-5-2-codex", By("gitlab"), kChat, kGPT52},
    {"duo-chat-gpt-5-2", By("gitlab"), kChat, kGPT52},
    {"duo-chat-gpt-5-codex", By("gitlab"), kChat, kGPT5},
    {"duo-chat-gpt-5-mini", By("gitlab"), kChat, kGPT5Mini},
    {"duo-chat-gpt-5-1", By("gitlab"), kChat, kGPT5},
    // Cloudflare Workers AI.
    {"@cf/openai/gpt-oss-120b",
     By("cloudflare-workers-ai"),
     kChat,
     kUnpriced,
     {131072, 4096},
     "GPT-OSS 120B"},
    {"@cf/openai/gpt-oss-20b", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/qwen/qwq-32b", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/qwen/qwen3-30b-a3b-fp8", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/qwen/qwen2.5-coder-32b-instruct", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/meta/llama-3.3-70b-instruct-fp8-fast", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/meta/llama-4-scout-17b-16e-instruct", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/meta/llama-3.2-11b-vision-instruct", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/meta/llama-3.2-3b-instruct", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/meta/llama-3.1-8b-instruct", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/google/gemma-3-12b-it", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/google/gemma-3-4b-it", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/mistralai/mistral-small-3.1-24b-instruct", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/deepseek-ai/deepseek-r1-distill-qwen-32b", By("cloudflare-workers-ai"), kChat, kUnpriced},
    {"@cf/deepseek-ai/deepseek-math-7b-instruct", By("cloudflare-workers-ai"), kChat, kUnpriced},
    // Cerebras.
    {"qwen-3-235b-a22b-instruct-2507",
     By("cerebras"),
     kChat,
     Prices{0.60, 1.20},
     {128000, 8192},
     "Qwen 3 235B"},
    {"gpt-oss-120b", By("cerebras"), kChat, kUnpriced},
    {"llama3.1-8b", By("cerebras"), kChat, Prices{0.10, 0.10}},
    {"zai-glm-4.7", By("cerebras"), kChat, kUnpriced},
    // DeepSeek.
    {"deepseek-reasoner", By("deepseek"), kChat, kDeepSeekReasoner},
    {"deepseek-chat", By("deepseek"), kChat, kDeepSeekChat, {65536, 8192}, "DeepSeek Chat"},
    // The default models of the providers without a client of their own.
    {"Meta-Llama-3.3-70B-Instruct",
     By("sambanova"),
     kChat,
     kUnpriced,
     {128000, 8192},
     "Llama 3.3 70B"},
    {"accounts/fireworks/models/llama-v3p3-70b-instruct",
     By("fireworks"),
     kChat,
     kUnpriced,
     {131072, 4096},
     "Llama 3.3 70B"},
    {"meta-llama/Llama-3.3-70B-Instruct",
     By("huggingface"),
     kChat,
     kUnpriced,
     {128000, 4096},
     "Llama 3.3 70B"},
};

// Tests bit row of the line's mask. Since >> binds tighter than &, this is (listed_by >> row) & 1.
// For example, row 2 against mask 0b101 gives true and row 1 gives false. Row is the provider's
// index in Providers(), so a mask only lists the right providers if its bits follow that order.
// Callers check that row is below Providers().size() before calling.
bool Listed(const ModelLine& line, size_t row) { return (line.listed_by >> row & 1) != 0; }

// A linear search over Providers() by exact name. An unknown or empty name returns rows.size(), a
// sentinel that callers check before using the index as a bit position.
size_t RowIndex(std::string_view provider) {
  const auto rows = Providers();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == provider) return i;
  }
  return rows.size();
}

// Finds a line whose id equals model exactly. A line listed by this provider returns at once.
// Otherwise the first line with that id in table order is kept as a fallback, so an id that only
// another service lists still resolves. Example: openai/gpt-oss-120b has a Groq line and a
// DeepInfra line. Provider deepinfra gets the DeepInfra line, while an unknown or empty provider
// gets the Groq line because it comes first. Returns null only when no line has that id.
const ModelLine* Exact(std::string_view provider, std::string_view model) {
  const size_t row = RowIndex(provider);
  const ModelLine* any = nullptr;
  for (const ModelLine& line : kModelLines) {
    if (line.id != model) continue;
    // The size check keeps the sentinel from RowIndex from being used as a bit index, so an
    // unknown provider goes straight to the first-match fallback.
    if (row < Providers().size() && Listed(line, row)) return &line;
    if (any == nullptr) any = &line;
  }
  return any;
}

// True only for a non-empty run of ASCII digits. The empty check matters because std::all_of
// returns true on an empty range.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The identifier without a trailing date stamp ("-2025-04-16", "-20250514"),
// or empty when it has none.
std::string_view Undated(std::string_view model) {
  // The date is matched by dash positions and digit runs alone; the digits are never checked as a
  // real calendar date.
  const size_t n = model.size();
  // The long form is an eleven-character -YYYY-MM-DD suffix. Example: gpt-4o-mini-2024-07-18 has n
  // = 22, dashes at 11, 16 and 19, and digit runs 2024, 07 and 18, so it returns gpt-4o-mini.
  // Requiring n > 11 keeps the returned base non-empty.
  if (n > 11 && model[n - 11] == '-' && model[n - 6] == '-' && model[n - 3] == '-' &&
      Digits(model.substr(n - 10, 4)) && Digits(model.substr(n - 5, 2)) &&
      Digits(model.substr(n - 2))) {
    return model.substr(0, n - 11);
  }
  // The short form is a dash followed by exactly eight trailing digits. For example,
  // claude-opus-4-20250514 gives claude-opus-4. Any eight digits qualify, and n > 9 again keeps
  // the base non-empty.
  if (n > 9 && model[n - 9] == '-' && Digits(model.substr(n - 8))) return model.substr(0, n - 9);
  // No stamp was found. The empty view tells FindModel and KnownMaxOutput not to retry.
  return {};
}

}  // namespace

// A view over the static table, valid for the whole run, with the lines in the order written
// above.
std::span<const ModelLine> ModelLines() { return kModelLines; }

// Tries the exact identifier first, then once more with a trailing date stamp removed, so an
// unlisted snapshot such as gpt-4.1-2025-04-14 borrows the gpt-4.1 line. An exact dated line wins
// over its base: claude-sonnet-4-5-20250929 finds its own line, not the one for claude-sonnet-4-5.
// Only one stamp is stripped, and the base gets the same provider preference as the full id.
const ModelLine* FindModel(std::string_view provider, std::string_view model) {
  if (const ModelLine* line = Exact(provider, model)) return line;
  if (std::string_view base = Undated(model); !base.empty()) return Exact(provider, base);
  return nullptr;
}

// Merges three sources in priority order: the model's own line, a fine-tune's base line, and the
// provider row. Kind, limits and prices are each settled separately below, so a model can take its
// kind from one source and its prices from another.
ModelFacts FactsOf(std::string_view provider, std::string_view model) {
  const ProviderRow* row = FindProvider(provider);
  ModelFacts f;
  // Because FindModel prefers this provider's line, one id can give different facts per provider.
  // Groq's Llama 4 Scout line is priced, while OpenRouter's is unpriced and falls through to the
  // row's prices.
  f.line = FindModel(provider, model);
  // A fine-tune ("ft:gpt-4o-mini-2024-07-18:org::id") is called as the
  // model it was tuned from, and billed at prices of its own: the row's.
  const ModelLine* tunedFrom = nullptr;
  // Tried only when the full id has no line of its own, exact or undated.
  if (f.line == nullptr && model.starts_with("ft:")) {
    // The base runs from after ft: up to the next colon. For ft:gpt-4o-mini-2024-07-18:org::id
    // that is gpt-4o-mini-2024-07-18, which FindModel then reduces to gpt-4o-mini. With no second
    // colon, find returns npos, the length becomes huge and substr just takes the rest, so
    // ft:gpt-4o gives gpt-4o.
    const std::string_view base = model.substr(3, model.find(':', 3) - 3);
    // Used for the kind only. The tuned model's context window and prices still come from the
    // provider row below, and it gets no max_output from its base.
    tunedFrom = FindModel(provider, base);
  }
  if (f.line != nullptr) {
    f.kind = f.line->kind;
  } else if (tunedFrom != nullptr) {
    f.kind = tunedFrom->kind;
  } else if (row != nullptr && row->reasoning_by_default) {
    f.kind.reasoning = true;
    f.kind.temperature = false;
  }
  // Applied after every kind source, so a provider that takes no tools overrides even a line whose
  // kind says tools are taken.
  if (row != nullptr && !row->takes_tools) f.kind.tools = false;
  // Limits come only from the matched line, exact or undated; fine-tunes and unknown models get
  // none here.
  if (f.line != nullptr) {
    f.context_window = f.line->limits.context_window;
    f.max_output = f.line->limits.max_output;
  }
  // A zero window is replaced here. It comes from having no line, or from a line that leaves the
  // window at 0, such as Groq's {0, 8192} Llama 4 lines. The replacement is the window of the
  // provider's default model, looked up as that provider's line. kFallbackContextWindow is used
  // when the provider is unknown or its default model has no line. max_output gets no such
  // fallback.
  if (f.context_window == 0) {
    const ModelLine* fallback = row != nullptr ? FindModel(provider, row->model_id) : nullptr;
    f.context_window =
        fallback != nullptr ? fallback->limits.context_window : kFallbackContextWindow;
  }
  // For subscription providers all four prices are zero, overriding any prices on the line, so
  // CostOf reports nothing for them.
  if (row != nullptr && row->subscription) {
    f.prices = Prices{0, 0, 0, 0};
  } else if (f.line != nullptr && f.line->prices) {
    f.prices = *f.line->prices;
  } else {
    // With neither a priced line nor a known provider, Prices{3, 15} is the last resort: 3 dollars
    // per million input tokens, 15 per million output, and the cache fields at Prices' defaults.
    f.prices = row != nullptr ? row->prices : Prices{3, 15};
  }
  return f;
}

// Returns the ids of every line whose mask has this provider's bit, in table order. A shared line
// appears for each provider that lists it, e.g. gpt-4o for openai, azure and copilot.
std::vector<std::string> ModelsOf(std::string_view provider) {
  std::vector<std::string> out;
  const size_t row = RowIndex(provider);
  // An unknown provider gets an empty list here, before row could be used as a bit position past
  // the last provider.
  if (row == Providers().size()) return out;
  for (const ModelLine& line : kModelLines) {
    if (Listed(line, row)) out.emplace_back(line.id);
  }
  return out;
}

// Prices are per million tokens, so each count is multiplied by its rate and the sum is divided
// once. Example with kSonnet and 1000 input, 500 output and 2000 cache-read tokens: 1000*3 +
// 500*15 + 2000*0.30 = 11100, giving 0.0111 dollars. Prices come from FactsOf, so a subscription
// provider always costs 0.
double CostOf(std::string_view provider, std::string_view model, const TokenCounts& counts) {
  const Prices p = FactsOf(provider, model).prices;
  // kAsInput marks a cache price that follows the input price. Only the two cache fields are
  // mapped; input and output are used as stored.
  auto rate = [&](double price) { return price == kAsInput ? p.input : price; };
  // Summed per million first, so that whole prices give the cost exactly
  // as the service states it (0.013251, not 0.013250999999999998).
  const double per_million = static_cast<double>(counts.input) * p.input +
                             static_cast<double>(counts.output) * p.output +
                             static_cast<double>(counts.cache_write) * rate(p.cache_write) +
                             static_cast<double>(counts.cache_read) * rate(p.cache_read);
  return per_million / 1e6;
}

std::string FormatCost(double dollars) {
  std::string text = fmt::format("{:.9f}", dollars);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  // A tiny negative amount rounds to -0.000000000, which the trimming leaves as -0; it is shown as
  // 0 instead. Larger negatives keep their minus sign, placed after the dollar sign.
  if (text == "-0") text = "0";
  return "$" + text;
}

// Uses the line's display name plus the provider's name_suffix, or the raw id when no line matches
// or the line has no name. Exact matches come first, so a dated id with its own unnamed line, such
// as claude-sonnet-4-5-20250929, shows as the raw id rather than Claude Sonnet 4.5.
std::string DisplayName(std::string_view provider, std::string_view model) {
  const ModelLine* line = FindModel(provider, model);
  if (line == nullptr || line->name.empty()) return std::string(model);
  const ProviderRow* row = FindProvider(provider);
  return std::string(line->name) + std::string(row != nullptr ? row->name_suffix : "");
}

const std::map<std::string, ModelInfo>& DefaultModels() {
  // Built once, on the first call, under C++ rules for function-local statics, so concurrent first
  // calls still build it only once. Each entry is keyed by provider name, and a later row with the
  // same name would replace an earlier one.
  static const std::map<std::string, ModelInfo> table = [] {
    std::map<std::string, ModelInfo> m;
    for (const ProviderRow& r : Providers()) {
      // Going through FactsOf and DisplayName makes each entry agree with a direct lookup of that
      // provider's default. For example, supports_tools is false for a provider that takes no
      // tools even when its default line says otherwise.
      const ModelFacts f = FactsOf(r.name, r.model_id);
      m[std::string(r.name)] = ModelInfo{std::string(r.model_id),
                                         DisplayName(r.name, r.model_id),
                                         std::string(r.name),
                                         f.context_window,
                                         f.max_output,
                                         f.kind.tools};
    }
    return m;
  }();
  return table;
}

// Looks the model up with no provider, so the first line with that id in table order decides, and
// no provider's takes_tools flag is consulted. Unknown ids are assumed to take tools, while
// sonar-pro and meta/meta-llama-3-70b-instruct return false.
bool ModelTakesTools(std::string_view model) {
  const ModelLine* line = FindModel({}, model);
  return line == nullptr || line->kind.tools;
}

// With a provider, returns the max_output that FactsOf finds for that pair. Without one, returns
// the smallest positive max_output among all lines with exactly this id across services, so a
// model that two services cap differently gets the tighter cap. Returns 0 when nothing is known.
int64_t KnownMaxOutput(std::string_view model, std::string_view provider) {
  if (!provider.empty()) return FactsOf(provider, model).max_output;
  int64_t limit = 0;
  // Captures limit by reference and only lowers it. Zero means unset, so the first positive value
  // replaces it, and a line whose cap is 0 never counts.
  auto least = [&](std::string_view id) {
    for (const ModelLine& line : kModelLines) {
      const int64_t v = line.limits.max_output;
      if (line.id == id && v > 0 && (limit == 0 || v < limit)) limit = v;
    }
  };
  least(model);
  // Falls back to the undated base only when the full id gave no cap. A positive cap on the full
  // id is kept even if the base's cap is smaller.
  if (limit == 0) {
    if (std::string_view base = Undated(model); !base.empty()) least(base);
  }
  return limit;
}

// Clamps a requested token count to the known cap. For gpt-4 with no provider, max_tokens 10000
// gives 8192 and 4000 stays 4000. When the cap is unknown (0), max_tokens passes through
// unchanged, whatever its value.
int64_t OutputTokensFor(std::string_view model, int64_t max_tokens, std::string_view provider) {
  const int64_t limit = KnownMaxOutput(model, provider);
  return limit > 0 && max_tokens > limit ? limit : max_tokens;
}

// Writes ModelInfo under these six keys in this order. For DefaultModels' entries, supports_tools
// reflects the kind as FactsOf resolved it, after the provider's tools rule.
platform::OrderedJson ToJSON(const ModelInfo& m) {
  platform::OrderedJson o = platform::OrderedJson::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["provider"] = m.provider;
  o["context_window"] = m.context_window;
  o["max_output"] = m.max_output;
  o["supports_tools"] = m.supports_tools;
  return o;
}

}  // namespace nimbo::config
