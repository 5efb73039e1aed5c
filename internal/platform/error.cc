/*
 * Walks an Error's chain of causes: What joins the messages, while Is and RetryAdvice search from
 * this error outward.
 */
#include "internal/platform/error.h"

namespace nimbo {

std::string Error::What() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    // ": " goes in only when both sides have text, so an empty wrapper message adds no separator.
    if (!out.empty() && !c->message_.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

const Error::RetryHeaders* Error::RetryAdvice() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The nearest error carrying advice wins over deeper ones.
    if (e->retry_) return e->retry_.get();
  }
  return nullptr;
}

Error Error::WithRetryAdvice(RetryHeaders headers) && {
  // Empty headers leave any existing advice in place.
  if (!headers.empty()) retry_ = std::make_shared<const RetryHeaders>(std::move(headers));
  return std::move(*this);
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace nimbo
