// The authenticating request sender: a bearer token and a DPoP proof on each
// request to one origin.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"

namespace qo::authn {

// A request to another origin than the transport's, refused before anything
// is sent ("%w: scheme://host").
inline constexpr Sentinel kErrForeignOrigin{
    "authn: the request goes to another origin than the transport's"};

// Access tokens for one session.
class Tokens {
 public:
  virtual ~Tokens() = default;
  virtual Result<std::string> Token(const Context& ctx) = 0;
  // The token was refused: do not hand it out again.
  virtual void Invalidate(std::string_view token) = 0;
};

// Signs a DPoP proof for one request.
class Prover {
 public:
  virtual ~Prover() = default;
  virtual Result<std::string> Proof(std::string_view method,
                                    std::string_view url,
                                    std::string_view access_token) = 0;
};

// Sends requests to `origin` ("scheme://host[:port]") only, each with
// "Authorization: Bearer <token>" and "DPoP: <proof>" for the method, the
// address (scheme, host and path) and the token. A 401 answer invalidates the
// token and, when the body can be sent again and a new token comes, the
// request goes once more with it; otherwise that first 401 is the answer.
class Transport : public http::RequestSender {
 public:
  Transport(std::string origin, std::shared_ptr<http::RequestSender> base,
            std::shared_ptr<Tokens> tokens, std::shared_ptr<Prover> signer);
  Result<http::Response> Send(const http::Request& request) override;

 private:
  std::string origin_;
  std::shared_ptr<http::RequestSender> base_;
  std::shared_ptr<Tokens> tokens_;
  std::shared_ptr<Prover> signer_;
};

}  // namespace qo::authn
