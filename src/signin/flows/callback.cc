#include "signin/flows/callback.h"

#include <openssl/crypto.h>

namespace qo::signin {
namespace {

constexpr std::string_view kNotForThis =
    "This link is not for the sign-in that the Quellora CLI is waiting for.";
constexpr std::string_view kSignedIn =
    "The Quellora CLI is signed in. You can close this tab.";
constexpr std::string_view kAlreadyFinished =
    "This sign-in is already finished. You can close this tab.";

Page NotFound() {
  Page page;
  page.status = 404;
  page.headers.Set("Content-Type", "text/plain; charset=utf-8");
  page.headers.Set("X-Content-Type-Options", "nosniff");
  page.body = "404 page not found\n";
  return page;
}

// Equal length, then the bytes in constant time.
bool SameState(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Page MakePage(int status, std::string_view text) {
  Page page;
  page.status = status;
  page.headers.Set("Content-Type", "text/html; charset=utf-8");
  page.headers.Set("Cache-Control", "no-store");
  page.headers.Set("Content-Security-Policy", "default-src 'none'");
  page.headers.Set("Referrer-Policy", "no-referrer");
  page.headers.Set("X-Content-Type-Options", "nosniff");
  page.body = "<!DOCTYPE html><meta charset=\"utf-8\"><title>qo</title><p>" +
              HtmlEscape(text) + "</p>\n";
  return page;
}

Callback::Callback(std::string host, std::string state, std::string issuer,
                   Redeem redeem)
    : host_(std::move(host)),
      state_(std::move(state)),
      issuer_(std::move(issuer)),
      redeem_(std::move(redeem)) {}

Result<Tokens> Callback::Finish(const form::Values& query) const {
  std::string iss = form::First(query, "iss");
  // An answer that names another issuer is not this server's, whatever it
  // says (RFC 9207): not even its error is believed.
  if (!iss.empty() && iss != issuer_) {
    return Failf("the answer came from another server");
  }
  std::string error = form::First(query, "error");
  if (error == "access_denied") return Fail(Error::From(kErrDenied));
  if (!error.empty()) {
    std::string description = form::First(query, "error_description");
    return Failf("the server ended the sign-in: {}",
                 description.empty() ? error : description);
  }
  if (iss != issuer_) return Failf("the answer came from another server");
  std::string code = form::First(query, "code");
  if (code.empty()) return Failf("the answer holds no sign-in code");
  return redeem_(code);
}

Page Callback::Serve(std::string_view method, std::string_view target,
                     std::string_view host_header) {
  size_t qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  std::string_view raw_query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
  if (method != "GET" || path != "/callback" || host_header != host_) {
    return NotFound();
  }
  form::Values query = form::ParseQuery(raw_query);
  if (!SameState(form::First(query, "state"), state_)) {
    return MakePage(400, kNotForThis);
  }
  if (claimed_.exchange(true)) return MakePage(200, kAlreadyFinished);
  Result<Tokens> outcome = Finish(query);
  Page page = outcome ? MakePage(200, kSignedIn)
                      : MakePage(400, "Sign-in failed: " +
                                          outcome.error().Text() + ".");
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
  return page;
}

std::optional<Result<Tokens>> Callback::Wait(const Context& ctx) {
  // Subscribed outside the lock: the callback runs at once when the context
  // has ended already.
  Context::Subscription ended = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return outcome_.has_value() || ctx.Done(); });
  std::optional<Result<Tokens>> outcome = std::move(outcome_);
  outcome_.reset();
  return outcome;
}

}  // namespace qo::signin
