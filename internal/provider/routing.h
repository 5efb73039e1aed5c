// What the services have answered about a model in this process, so that
// each refusal costs one round trip and no more.
//
// Two kinds of answer are kept, each by the service's address and the
// model:
//   - chat completions says the model is served only over the Responses
//     API (Azure's "OperationNotSupported", OpenAI's "only supported in
//     v1/responses", Copilot's "unsupported_api_for_model"): the request
//     goes to Responses, now and for the rest of the process;
//   - the service refuses a sampling parameter (a reasoning model's
//     "Unsupported parameter: 'temperature'"): the request is sent once
//     more without it, and later ones leave it out.
// Nothing is written anywhere: a new process asks afresh, so a service
// that changes its mind is heard.
//
//   if (SaysResponsesOnly(r.status, r.body)) RememberResponsesOnly(base, model);
//   if (auto p = RefusedParameter(r.status, r.body, {"temperature"})) ...
//
// Thread-safe: one lock guards both tables.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo::provider {

// The parameters a request may go without.
inline constexpr std::string_view kParamTemperature = "temperature";
// The Responses API's "include": ["reasoning.encrypted_content"].
inline constexpr std::string_view kParamInclude = "include";

// Whether a failed chat-completions reply says that the model is served
// only over the Responses API.
bool SaysResponsesOnly(int status, std::string_view body);
void RememberResponsesOnly(std::string_view base_url, std::string_view model);
bool ResponsesOnly(std::string_view base_url, std::string_view model);

// Which of the `sent` parameters a failed reply refuses: a 400 whose error
// names it (its "param", or its message quoting the name beside
// "unsupported" / "not supported"); nullopt for any other failure.
std::optional<std::string> RefusedParameter(int status, std::string_view body,
                                            std::initializer_list<std::string_view> sent);
void RememberRefused(std::string_view base_url, std::string_view model, std::string_view param);
bool Refused(std::string_view base_url, std::string_view model, std::string_view param);

}  // namespace nimbo::provider
