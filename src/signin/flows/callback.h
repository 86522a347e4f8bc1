// The loopback callback of the browser sign-in: the one request that the
// browser brings back from the authorization server, judged and answered
// with a small page.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"
#include "signin/flows/call.h"

namespace qo::signin {

// An answer of the listener.
struct Page {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// The browser's page: five headers and one line holding the HTML-escaped
// text.
Page MakePage(int status, std::string_view text);
// "&", "'", "<", ">" and the double quote as character references.
std::string HtmlEscape(std::string_view text);

class Callback {
 public:
  using Redeem = std::function<Result<Tokens>(std::string_view code)>;

  // `host` is "127.0.0.1:<port>", `issuer` the server URL less trailing "/"
  // plus "/authn".
  Callback(std::string host, std::string state, std::string issuer,
           Redeem redeem);

  // Answers one request on the listener. Only a GET of exactly "/callback"
  // with exactly the expected Host and state can finish the sign-in, and
  // only the first one does; it leaves its outcome for Wait.
  Page Serve(std::string_view method, std::string_view target,
             std::string_view host_header);

  // The outcome of the finishing request, once there is one, or nullopt
  // when `ctx` ends first.
  std::optional<Result<Tokens>> Wait(const Context& ctx);

  // Judges the authorization answer (its first values) and redeems its
  // code.
  Result<Tokens> Finish(const form::Values& query) const;

 private:
  std::string host_;
  std::string state_;
  std::string issuer_;
  Redeem redeem_;
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<Tokens>> outcome_;
};

}  // namespace qo::signin
