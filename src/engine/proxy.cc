// The proxy: the commands' unary read and organise calls, forwarded to the
// selected account's server with that account's credentials, and the answer
// streamed back as it arrives.

#include <array>
#include <cctype>

#include "base/strings.h"
#include "engine/engine.h"
#include "rpc/error.h"

namespace qo::engine {
namespace {

constexpr size_t kBodyLimit = 1 << 20;

// The caller's headers that travel on.
constexpr std::array<std::string_view, 3> kForwardedRequestHeaders = {
    "Content-Type", "Connect-Protocol-Version", "Connect-Timeout-Ms"};

// The server's headers that stop here: they belong to one hop, set state in
// the caller, or describe a body that is relayed in chunks.
constexpr std::array<std::string_view, 8> kDroppedResponseHeaders = {
    "Set-Cookie",         "Connection", "Keep-Alive", "Transfer-Encoding",
    "Content-Length",     "Proxy-Authenticate", "Trailer", "Upgrade"};

// A header name as Go canonicalises it: the first letter and each letter
// after "-" upper case, the rest lower case (names holding a blank or
// another byte that no token has stay as they are).
std::string Canonical(std::string_view name) {
  for (char c : name) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                     std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool Dropped(std::string_view name) {
  std::string canonical = Canonical(name);
  for (std::string_view dropped : kDroppedResponseHeaders) {
    if (canonical == dropped) return true;
  }
  return false;
}

void Answer(rpc::ResponseWriter& writer, const Error& error) {
  (void)rpc::WriteUnaryError(writer, error);
}

}  // namespace

const std::vector<std::string>& ProxyProcedures() {
  static const std::vector<std::string> paths = {
      "/quellora.orgsvc.v1.OrgService/ListOrganizations",
      "/quellora.orgsvc.v1.OrgService/ListMembers",
      "/quellora.orgsvc.v1.OrgService/ListGroups",
      "/quellora.vaultcatalog.v1.VaultCatalogService/ListVaults",
      "/quellora.vaultcatalog.v1.VaultCatalogService/ListSharedWithMe",
      "/quellora.vaultcatalog.v1.VaultCatalogService/ListStarredNodes",
      "/quellora.vaultbrowse.v1.VaultBrowseService/DescribeVault",
      "/quellora.vaultbrowse.v1.VaultBrowseService/GetNode",
      "/quellora.vaultbrowse.v1.VaultBrowseService/ListNodes",
      "/quellora.vaultbrowse.v1.VaultBrowseService/GetRecord",
      "/quellora.vaultbrowse.v1.VaultBrowseService/ListGrants",
      "/quellora.vaultbrowse.v1.VaultBrowseService/ListSharedWithMe",
      "/quellora.vaultbrowse.v1.VaultBrowseService/ListStarredNodes",
      "/quellora.orgsvc.v1.OrgService/GetMembersByEmail",
  };
  return paths;
}

const std::vector<std::string>& ProxyWrites() {
  static const std::vector<std::string> paths = {
      "/quellora.vaultbrowse.v1.VaultBrowseService/SetNodeStarred",
      "/quellora.vaultbrowse.v1.VaultBrowseService/CreateFolder",
      "/quellora.vaultbrowse.v1.VaultBrowseService/MoveNode",
      "/quellora.vaultbrowse.v1.VaultBrowseService/RenameNode",
      "/quellora.vaultbrowse.v1.VaultBrowseService/DeleteFolder",
      "/quellora.vaultbrowse.v1.VaultBrowseService/SetDefaultFolder",
      "/quellora.vaultbrowse.v1.VaultBrowseService/PutGrants",
      "/quellora.vaultbrowse.v1.VaultBrowseService/DeleteGrant",
  };
  return paths;
}

Error Engine::ProxyTooLarge() {
  return Error::Rpc(Code::kResourceExhausted,
                    "the call is larger than the daemon forwards (1 MiB)");
}

void MountProxy(rpc::Router& router, Engine& engine) {
  for (const std::string& path : ProxyProcedures()) {
    router.Http(path, engine.Proxy(false), Engine::ProxyTooLarge());
  }
  for (const std::string& path : ProxyWrites()) {
    router.Http(path, engine.Proxy(true), Engine::ProxyTooLarge());
  }
}

rpc::Router::HttpFn Engine::Proxy(bool write) {
  return [this, write](const Context& ctx, const rpc::HttpRequest& request,
                       rpc::ResponseWriter& writer) {
    std::string_view target = request.target;
    std::string path(target.substr(0, target.find('?')));
    if (request.method != "POST") {
      return Answer(writer,
                    Error::Rpc(Code::kUnimplemented,
                               fmt::format("the daemon does not forward {} {}",
                                           request.method, path)));
    }
    std::string type = request.headers.Get("Content-Type");
    if (type != "application/proto" && type != "application/json") {
      return Answer(
          writer,
          Error::Rpc(Code::kInvalidArgument,
                     fmt::format("the daemon forwards unary Connect calls "
                                 "only, not {}",
                                 Q(type))));
    }
    if (request.body.size() > kBodyLimit) return Answer(writer, ProxyTooLarge());

    // qo names the environment on every call it forwards; a call without it
    // cannot choose an account (a service account needs no choice).
    if (!opts_.service_account && request.headers.Get("QO-Env").empty()) {
      return Answer(writer,
                    Error::Rpc(Code::kInvalidArgument,
                               "the QO-Env header is missing: name the "
                               "environment of the call"));
    }
    Result<AccountClient> selected = Selected(
        request.headers.Get("QO-Account"), request.headers.Get("QO-Env"));
    if (!selected) return Answer(writer, selected.error());
    const account::Record& record = selected->rec;
    if (write) {
      log().Info("forwarding a vault write",
                 {{"procedure", path}, {"account_id", record.id}});
    }

    std::string_view base = record.server_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    http::Request forwarded;
    forwarded.ctx = ctx;
    forwarded.method = "POST";
    forwarded.url = std::string(base) + path;
    forwarded.body = request.body;
    forwarded.body_replayable = true;
    for (std::string_view name : kForwardedRequestHeaders) {
      std::string value = request.headers.Get(name);
      if (!value.empty()) forwarded.headers.Set(name, value);
    }

    Result<http::Response> answer = selected->http->Send(forwarded);
    if (!answer) {
      Error explained = Explain(record, std::move(answer).error());
      if (FindRpc(explained) != nullptr) {
        return Answer(writer, explained);
      }
      log().Debug("proxied call failed",
                  {{"procedure", path}, {"error", explained}});
      return Answer(writer,
                    Error::Rpc(Code::kUnavailable,
                               Wrapf(explained, "calling {}", record.server_url)));
    }

    http::Headers headers;
    for (const auto& [name, value] : answer->headers.entries()) {
      if (Dropped(name)) continue;
      headers.Add(Canonical(name), value);
    }
    if (!writer.WriteHeader(answer->status, headers)) return;
    // Once the status is out, a failure can only end the connection: the
    // caller's client then fails the call instead of reading a cut body as
    // a whole (and perhaps shorter, valid) message.
    std::array<char, 32 << 10> buffer;
    for (;;) {
      Result<size_t> got = answer->body->Read(buffer);
      if (!got) {
        log().Debug("a proxied answer broke off",
                    {{"procedure", path}, {"error", got.error()}});
        writer.Abort();
        return;
      }
      if (*got == 0) return;
      if (!writer.Write(std::string_view(buffer.data(), *got))) {
        writer.Abort();
        return;
      }
    }
  };
}

}  // namespace qo::engine
