#include "signin/flows/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/base64.h"
#include "base/file.h"
#include "crypto/nist.h"
#include "crypto/wipe.h"
#include "rpc/router.h"
#include "rpc/server.h"
#include "signin/flows/callback.h"

namespace qo::signin {
namespace {

constexpr Duration kLongestWait = std::chrono::minutes(10);

// 32 random bytes as 43 characters of unpadded base64url.
Result<std::string> RandomString(const crypto::RandomFill& random) {
  std::array<uint8_t, 32> bytes{};
  Status filled = random ? random(bytes)
                         : (crypto::SystemRandom().Fill(bytes), Status(Ok()));
  if (!filled) return Fail(Wrap(filled.error(), "reading random bytes"));
  std::string text = Base64Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      Base64Alphabet::kUrl, /*pad=*/false);
  crypto::Wipe(bytes.data(), bytes.size());
  return text;
}

std::string S256(std::string_view verifier) {
  std::array<uint8_t, 32> digest = crypto::Sha256Sum(
      crypto::ByteView(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()));
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
      Base64Alphabet::kUrl, /*pad=*/false);
}

Result<int> ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::New(ErrnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::New(ErrnoText(err)));
  }
  return fd;
}

// The port of a listening IPv4 or IPv6 TCP socket.
std::optional<int> TcpPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
      type != SOCK_STREAM) {
    return std::nullopt;
  }
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  return std::nullopt;
}

std::string TrimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The pushed request's answer.
struct ParResponse {
  std::string request_uri;
  int64_t expires_in = 0;
  std::string error;
  std::string error_description;

  void Bind(JsonFields& fields) {
    fields.String("request_uri", &request_uri);
    fields.Int("expires_in", &expires_in);
    fields.String("error", &error);
    fields.String("error_description", &error_description);
  }
};

// Serves the listener on a task of its own until stopped; stopping lets an
// answer being written finish.
class LoopbackServer {
 public:
  LoopbackServer(Callback& callback) {
    auto router = std::make_shared<rpc::Router>();
    router->Http("/callback", [&callback](const Context&,
                                          const rpc::HttpRequest& request,
                                          rpc::ResponseWriter& writer) {
      Page page = callback.Serve(request.method, request.target,
                                 request.headers.Get("Host"));
      page.headers.Set("Content-Length", std::to_string(page.body.size()));
      if (writer.WriteHeader(page.status, page.headers)) {
        (void)writer.Write(page.body);
      }
    });
    rpc::ServerOptions options;
    options.header_timeout = std::chrono::seconds(10);
    // One browser calls back: a small crowd of connections is plenty.
    options.max_connections = 128;
    server_ = std::make_unique<rpc::Server>(router, options);
  }
  ~LoopbackServer() { Stop(); }

  void Start(int fd) {
    task_ = std::thread([this, fd] { (void)server_->Serve(fd); });
  }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    (void)server_->Shutdown(std::chrono::seconds(2));
    if (task_.joinable()) task_.join();
  }

 private:
  std::unique_ptr<rpc::Server> server_;
  std::thread task_;
  bool stopped_ = false;
};

}  // namespace

Duration BrowserWait(int64_t expires_in) {
  if (expires_in <= 0 || expires_in > 600) return kLongestWait;
  return std::chrono::seconds(expires_in);
}

Result<Tokens> Browser::Run(const Context& ctx, const ShowFunc& show) const {
  if (!signer) return Failf("the browser sign-in needs a DPoP key");
  QO_ASSIGN_OR_RETURN(std::string verifier, RandomString(random));
  QO_ASSIGN_OR_RETURN(std::string state, RandomString(random));

  Result<int> listener = listen ? listen() : ListenLoopback();
  if (!listener) {
    return Fail(Wrap(listener.error(), "listening for the browser on 127.0.0.1"));
  }
  // The listener is the server's to close once it serves; until then ours.
  int fd = *listener;
  bool served = false;
  struct CloseUnserved {
    int fd;
    bool& served;
    ~CloseUnserved() {
      if (!served) ::close(fd);
    }
  } close_unserved{fd, served};

  std::optional<int> port = TcpPort(fd);
  if (!port) return Failf("the loopback listener has no TCP port");
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  const std::string redirect_uri = "http://" + host + "/callback";

  Call call{server_url, http, signer};
  ParResponse par;
  JsonFields par_fields;
  par.Bind(par_fields);
  Call::Answer pushed = call.Post(ctx, "/authn/cli/par",
                                  {{"client_id", {std::string(kClientID)}},
                                   {"redirect_uri", {redirect_uri}},
                                   {"code_challenge", {S256(verifier)}},
                                   {"code_challenge_method", {"S256"}},
                                   {"state", {state}},
                                   {"device_name", {device.name}},
                                   {"platform", {device.platform}}},
                                  &par_fields);
  if (pushed.error) return Fail(*pushed.error);
  if (pushed.status != 201 || par.request_uri.empty()) {
    return Failf("the server refused to start the sign-in (HTTP {}): {}",
                 pushed.status,
                 !par.error_description.empty() ? par.error_description : par.error);
  }

  const Duration wait = BrowserWait(par.expires_in);
  const Time deadline = SaturatedAdd(Now(now), wait);
  auto [wait_ctx, cancel_wait] = WithTimeout(ctx, wait);
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel_wait};

  const std::string issuer = TrimSlashes(server_url) + "/authn";
  Context exchange_ctx = wait_ctx;
  Callback callback(host, state, issuer,
                    [&](std::string_view code) -> Result<Tokens> {
                      TokenResponse answer;
                      JsonFields fields;
                      answer.Bind(fields);
                      Call::Answer redeemed = call.Post(
                          exchange_ctx, "/authn/exchange",
                          {{"grant_type", {"authorization_code"}},
                           {"code", {std::string(code)}},
                           {"code_verifier", {verifier}},
                           {"redirect_uri", {redirect_uri}},
                           {"client_id", {std::string(kClientID)}}},
                          &fields);
                      if (redeemed.error) return Fail(*redeemed.error);
                      if (!answer.error.empty() || redeemed.status != 200) {
                        return Failf(
                            "the server refused the sign-in code (HTTP {}): {}",
                            redeemed.status, answer.RefusalText());
                      }
                      return answer.ToTokens();
                    });
  LoopbackServer server(callback);
  served = true;
  server.Start(fd);

  const std::string authorize = TrimSlashes(server_url) +
                                "/authn/cli/authorize?client_id=" +
                                form::QueryEscape(kClientID) + "&request_uri=" +
                                form::QueryEscape(par.request_uri);
  if (show) show(authorize, deadline);

  std::optional<Result<Tokens>> outcome = callback.Wait(wait_ctx);
  server.Stop();
  if (outcome) return std::move(*outcome);
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  return Fail(Error::From(kErrExpired));
}

}  // namespace qo::signin
