/*
 * Keeps, for the life of the process, what services have said about a model. All answers are kept
 * in one set of (address, model, what) triples behind one mutex. A route answer stores "responses"
 * as the third element; a refused parameter stores the parameter's name. The two classifiers read
 * a failed reply's status and body: one spots the Responses-only messages, the other finds which
 * sent parameter was refused.
 */
#include "internal/provider/routing.h"

#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/strings.h"

namespace nimbo::provider {

namespace {

using platform::Json;

// (address, model, what): "responses" for the route, else a parameter.
using Key = std::tuple<std::string, std::string, std::string>;
constexpr std::string_view kRoute = "responses";

// A single set holds both kinds of answer; the third key element tells them apart.
struct Answers {
  platform::Mutex mu;
  std::set<Key, std::less<>> keys GUARDED_BY(mu);
};

Answers& TheAnswers() {
  // This is a function-local static, built on first use and shared by every caller.
  static platform::NoDestructor<Answers> answers;
  return *answers;
}

void Remember(std::string_view base_url, std::string_view model, std::string_view what) {
  Answers& a = TheAnswers();
  platform::MutexLock l(a.mu);
  // Remembering the same triple again leaves the set unchanged.
  a.keys.emplace(std::string(base_url), std::string(model), std::string(what));
}

bool Known(std::string_view base_url, std::string_view model, std::string_view what) {
  Answers& a = TheAnswers();
  platform::MutexLock l(a.mu);
  return a.keys.contains(Key(std::string(base_url), std::string(model), std::string(what)));
}

// The error object's member, when the body is {"error": {...}}.
std::string ErrorMember(const Json& body, std::string_view key) {
  if (!body.is_object()) return "";
  const Json* e = platform::FindKey(body, "error");
  if (e == nullptr || !e->is_object()) return "";
  const Json* v = platform::FindKey(*e, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

bool SaysResponsesOnly(int status, std::string_view body) {
  // Only 400 and 404 are considered. Any other status returns false whatever the body says.
  if (status != 400 && status != 404) return false;
  return body.find("OperationNotSupported") != std::string_view::npos ||
         body.find("only supported in v1/responses") != std::string_view::npos ||
         body.find("unsupported_api_for_model") != std::string_view::npos;
}

void RememberResponsesOnly(std::string_view base_url, std::string_view model) {
  Remember(base_url, model, kRoute);
}

bool ResponsesOnly(std::string_view base_url, std::string_view model) {
  return Known(base_url, model, kRoute);
}

std::optional<std::string> RefusedParameter(int status, std::string_view body,
                                            std::initializer_list<std::string_view> sent) {
  if (status != 400) return std::nullopt;
  auto parsed = platform::ParseJSON(body);
  // A body that does not parse becomes a null Json, for which ErrorMember gives "".
  const Json doc = parsed ? *parsed : Json();
  const std::string param = ErrorMember(doc, "param");
  for (std::string_view p : sent) {
    // An exact "param" match wins before any message text is read.
    if (param == p) return std::string(p);
  }
  const std::string message =
      platform::ToLower(parsed ? ErrorMember(doc, "message") : std::string(body));
  const bool refuses = message.find("unsupported") != std::string::npos ||
                       message.find("not supported") != std::string::npos ||
                       message.find("does not support") != std::string::npos;
  if (!refuses) return std::nullopt;
  for (std::string_view p : sent) {
    for (const std::string& quoted :
         {"'" + std::string(p) + "'", "\"" + std::string(p) + "\"", "`" + std::string(p) + "`"}) {
      if (message.find(quoted) != std::string::npos) return std::string(p);
    }
    // The refused "include" is named by what it asks for.
    if (p == kParamInclude && message.find("encrypted") != std::string::npos) {
      return std::string(p);
    }
  }
  return std::nullopt;
}

void RememberRefused(std::string_view base_url, std::string_view model, std::string_view param) {
  Remember(base_url, model, param);
}

bool Refused(std::string_view base_url, std::string_view model, std::string_view param) {
  return Known(base_url, model, param);
}

}  // namespace nimbo::provider
