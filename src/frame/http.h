// HTTP requests and responses, and the client that sends them (libcurl).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace qo::http {

namespace internal {
class Core;
}  // namespace internal

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  // The first value of the name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every earlier value of the name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  Context ctx;  // the call ends (with the context's error) when it ends
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // False for a body that cannot be sent a second time.
  bool body_replayable = true;
};

struct Response {
  int status = 0;
  Headers headers;
  // The body as it arrives; read it to its end (or drop it) before the next
  // call on the same connection. Never null.
  std::unique_ptr<Reader> body;
};

// The parts of a URL as Go's net/url splits them: "scheme://user@host/path?
// query#fragment", or "scheme:opaque".
struct URL {
  std::string scheme;  // lower-case; empty for a relative reference
  std::string opaque;
  std::string user;  // the user information as written, without the "@"
  bool has_user = false;
  std::string host;  // host and port as written
  std::string path;  // as written (escaped)
  std::string raw_query;
  std::string fragment;
  // Go's URL.Host: the host and port with their escapes decoded.
  std::string unescaped_host;
  // Go's URL.Path: the path decoded.
  std::string decoded_path;
  // Go's URL.RawPath != "": re-escaping the decoded path does not give the
  // path as written.
  bool needs_raw_path = false;
};

// Go's URL.Hostname(): the unescaped host without its port and without the
// brackets of an IPv6 literal.
std::string Hostname(const URL& url);
// Go's path.Clean.
std::string CleanPath(std::string_view path);
// Go's url.PathEscape-style escaping of a decoded path (URL.EscapedPath's
// encoding: "/" and the sub-delimiters that paths keep stay as they are).
std::string EscapePath(std::string_view path);

// Parses an absolute URL or a relative reference. Failures read as Go's:
// parse "<url>": <reason> (an invalid control character, a missing scheme,
// an invalid port or escape, a colon in the first path segment). A host
// escapes only bytes from 0x80 and "%25", as Go's parser allows.
Result<URL> ParseURL(std::string_view raw);

// Reads the whole body of a response; fails beyond `limit` bytes with
// "the answer is larger than %d bytes".
Result<std::string> ReadBody(Response& response, size_t limit = 64 << 20);

// Reads the body up to `limit` bytes and no further; the rest is left
// unread (drop the body afterwards).
Result<std::string> ReadAtMost(Response& response, size_t limit);

// Sends one request and gives its response (any status) or the failure to
// get one.
class RequestSender {
 public:
  virtual ~RequestSender() = default;
  virtual Result<Response> Send(const Request& request) = 0;
};

// A TLS client certificate with its private key, both PEM.
struct ClientCert {
  std::string cert_pem;
  std::string key_pem;
};

struct ClientOptions {
  // PEM file of roots trusted besides the system's.
  std::string ca_file;
  std::optional<ClientCert> client_cert;
  // Connect over this Unix socket instead of TCP (the URL's host then only
  // names the peer).
  std::string unix_socket;
  Duration connect_timeout = std::chrono::seconds(30);
};

// An HTTP/1.1 and HTTP/2 client over libcurl: TLS 1.2 or later, the system's
// roots plus the CA file, the client certificate, proxies from the usual
// environment variables, and never a redirect (a 3xx answer is handed to the
// caller as it is). Send returns once the status line and the header fields
// have arrived; the body streams as the caller reads it. A call (or a read of
// its body) ends early, with the context's error, when the request's context
// ends. Other failures read as Go's: Post "https://host/path": <reason>.
// Safe for concurrent calls; idle connections are kept for reuse.
//
// New checks the CA file ("reading the CA file: %w"; "the CA file %s holds no
// PEM certificate") and the client certificate ("parsing the client
// certificate: %w", "parsing the client key: %w", "the client key does not
// match the certificate").
class Client : public RequestSender {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client() override;
  Result<Response> Send(const Request& request) override;
  const ClientOptions& options() const { return options_; }

 private:
  Client(ClientOptions options, std::shared_ptr<internal::Core> core);
  ClientOptions options_;
  std::shared_ptr<internal::Core> core_;
};

}  // namespace qo::http
