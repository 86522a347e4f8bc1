#include "frame/authn.h"

#include <mutex>

#include "base/strings.h"

namespace qo::authn {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
    if (x != y) return false;
  }
  return true;
}

struct Origin {
  std::string scheme;
  std::string host;
};

// "scheme://host[:port]" and nothing more.
Result<Origin> ParseOrigin(std::string_view origin) {
  auto refuse = [&] {
    return Fail(
        Errorf("authn: the transport's origin {} is not scheme://host[:port]",
               Q(origin)));
  };
  auto url = http::ParseURL(origin);
  if (!url || url->scheme.empty() || url->host.empty() || url->has_user ||
      !url->opaque.empty() ||
      url->path.find_first_not_of('/') != std::string::npos ||
      !url->raw_query.empty() || !url->fragment.empty() ||
      origin.find_first_of("?#") != std::string::npos) {
    return refuse();
  }
  return Origin{url->scheme, url->host};
}

// The platform's default sender, for a transport made without one.
Result<std::shared_ptr<http::RequestSender>> DefaultSender() {
  static std::mutex mu;
  static std::shared_ptr<http::RequestSender> sender;
  std::lock_guard lock(mu);
  if (!sender) {
    QO_ASSIGN_OR_RETURN(auto client, http::Client::New({}));
    sender = std::move(client);
  }
  return sender;
}

}  // namespace

Transport::Transport(std::string origin,
                     std::shared_ptr<http::RequestSender> base,
                     std::shared_ptr<Tokens> tokens,
                     std::shared_ptr<Prover> signer)
    : origin_(std::move(origin)),
      base_(std::move(base)),
      tokens_(std::move(tokens)),
      signer_(std::move(signer)) {}

Result<http::Response> Transport::Send(const http::Request& request) {
  QO_ASSIGN_OR_RETURN(Origin origin, ParseOrigin(origin_));
  QO_ASSIGN_OR_RETURN(http::URL target, http::ParseURL(request.url));
  if (!EqualFold(target.scheme, origin.scheme) ||
      !EqualFold(target.host, origin.host)) {
    return Fail(Error::WithCause(
        fmt::format("{}: {}://{}", kErrForeignOrigin.text(), target.scheme,
                    target.host),
        Error::From(kErrForeignOrigin)));
  }
  std::shared_ptr<http::RequestSender> base = base_;
  if (!base) {
    QO_ASSIGN_OR_RETURN(base, DefaultSender());
  }
  // The proof binds the method and the address without query or fragment.
  const std::string address = target.scheme + "://" + target.host + target.path;

  auto send_with = [&](const std::string& token) -> Result<http::Response> {
    auto proof = signer_->Proof(request.method, address, token);
    if (!proof) return Fail(Wrap(proof.error(), "signing the DPoP proof"));
    http::Request copy = request;
    copy.headers.Set("Authorization", "Bearer " + token);
    copy.headers.Set("DPoP", *proof);
    return base->Send(copy);
  };

  QO_ASSIGN_OR_RETURN(std::string token, tokens_->Token(request.ctx));
  QO_ASSIGN_OR_RETURN(http::Response response, send_with(token));
  if (response.status != 401) return response;
  tokens_->Invalidate(token);
  // Without a body to send again, or without a new token, the refused
  // answer is the caller's.
  if (!request.body_replayable) return response;
  Result<std::string> fresh = tokens_->Token(request.ctx);
  if (!fresh) return response;
  response.body.reset();
  return send_with(*fresh);
}

}  // namespace qo::authn
