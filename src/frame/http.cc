#include "frame/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "frame/curl_loader.h"
#include "base/strings.h"

namespace qo::http {
namespace {

// ---------------------------------------------------------------------------
// Small text helpers.

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The operation word of a failed call, as Go names it: "Get", "Post".
std::string CallOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = LowerAscii(op[i]);
  return op;
}

// The address as a failure shows it: a password in it reads "xxxxx".
std::string Redacted(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

// ---------------------------------------------------------------------------
// RAII over the library handles.

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The last OpenSSL failure in words; clears the thread's error queue.
std::string OpenSslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) text = reason;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// Every certificate of the PEM text (blocks of type CERTIFICATE without
// headers that parse; other blocks are skipped).
std::vector<X509Ptr> PemCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) out.emplace_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

Status GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  QO_TRY(LoadCurl());
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return Failf("initialising libcurl: {}", curl_easy_strerror(code));
  }
  return Ok();
}

// The TLS additions of one client, installed into each new TLS context.
struct TlsMaterial {
  std::vector<X509Ptr> roots;
  X509Ptr cert;
  std::vector<X509Ptr> chain;
  PkeyPtr key;

  bool empty() const { return roots.empty() && !cert; }
};

// Adds the extra roots to the context's store, which already holds the
// system's, and installs the client certificate.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsMaterial*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!tls->roots.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    for (const X509Ptr& root : tls->roots) {
      if (X509_STORE_add_cert(store, root.get()) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
  }
  if (tls->cert) {
    if (SSL_CTX_use_certificate(ctx, tls->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, tls->key.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
    for (const X509Ptr& link : tls->chain) {
      if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CERTPROBLEM;
      }
    }
  }
  return CURLE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// What a client and its transfers share: the TLS additions, the DNS and TLS
// session caches, and idle multi handles whose connection caches hold
// connections for reuse. A multi handle serves one transfer at a time, so
// connections are never shared between threads.
namespace internal {

class Core {
 public:
  Core(ClientOptions options, TlsMaterial tls)
      : options_(std::move(options)), tls_(std::move(tls)) {}
  ~Core() {
    idle_.clear();
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Status Init() {
    share_ = curl_share_init();
    if (share_ == nullptr)
      return Failf("making the HTTP client: out of memory");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Core::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Core::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return Ok();
  }

  const ClientOptions& options() const { return options_; }
  const TlsMaterial& tls() const { return tls_; }
  CURLSH* share() const { return share_; }

  MultiPtr TakeMulti() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        MultiPtr multi = std::move(idle_.back());
        idle_.pop_back();
        return multi;
      }
    }
    return MultiPtr(curl_multi_init());
  }

  void ReturnMulti(MultiPtr multi) {
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(multi));
  }

 private:
  static constexpr size_t kMaxIdle = 16;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* core = static_cast<Core*>(user);
    core->locks_[static_cast<size_t>(data) % core->locks_.size()].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    auto* core = static_cast<Core*>(user);
    core->locks_[static_cast<size_t>(data) % core->locks_.size()].unlock();
  }

  ClientOptions options_;
  TlsMaterial tls_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;
  std::vector<MultiPtr> idle_;
};

}  // namespace internal

namespace {

using internal::Core;

// Wakes a transfer's wait from another thread when its context ends. The
// pointer is cleared under the mutex before the multi handle goes away.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Set(CURLM* m) {
    std::lock_guard lock(mu);
    multi = m;
  }
};

// One request in flight, driven by whoever waits on it: first Send (until the
// header fields are in), then the body's reader.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Transfer() { Release(false); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Start(const Request& request);
  Status WaitForHeaders();
  Result<size_t> Read(std::span<char> buffer);

  int status() const { return status_; }
  Headers TakeHeaders() { return std::move(headers_); }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static size_t OnBody(char* data, size_t size, size_t count, void* user);

  Error CallError(std::string_view reason) const {
    return Errorf("{} {}: {}", CallOp(method_), Q(Redacted(url_)), reason);
  }
  // One round: let curl work, then wait for activity unless `ready` holds.
  template <typename Ready>
  Status Pump(Ready ready);
  // Detaches the transfer from its handles; a multi handle whose transfer
  // ended cleanly goes back to the pool with its connections.
  void Release(bool reusable);

  std::shared_ptr<Core> core_;
  Context ctx_;
  std::string method_;
  std::string url_;
  std::string body_;
  MultiPtr multi_;
  EasyPtr easy_;
  SlistPtr header_list_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  Context::Subscription subscription_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // The answer.
  bool headers_done_ = false;
  int status_ = 0;
  Headers headers_;
  std::string field_name_;  // the field being read (it may be folded)
  std::string field_value_;
  std::string received_;
  size_t consumed_ = 0;
  bool finished_ = false;
  std::optional<Error> failure_;
};

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  if (t->headers_done_) return total;  // trailers
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // The status line of a new answer (after an interim one).
    t->headers_ = Headers();
    t->field_name_.clear();
    return total;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A folded continuation of the field before.
    if (!t->field_name_.empty()) {
      t->field_value_ += ' ';
      t->field_value_ += TrimOws(line);
    }
    return total;
  }
  if (!t->field_name_.empty()) {
    t->headers_.Add(t->field_name_, t->field_value_);
    t->field_name_.clear();
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200 && code != 101) {
      t->headers_ = Headers();  // an interim answer; the final one follows
      return total;
    }
    t->status_ = static_cast<int>(code);
    t->headers_done_ = true;
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  t->field_name_ = std::string(TrimOws(line.substr(0, colon)));
  t->field_value_ = std::string(TrimOws(line.substr(colon + 1)));
  return total;
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  if (t->consumed_ > 0 && t->consumed_ == t->received_.size()) {
    t->received_.clear();
    t->consumed_ = 0;
  }
  t->received_.append(data, total);
  return total;
}

Status Transfer::Start(const Request& request) {
  ctx_ = request.ctx;
  method_ = request.method.empty() ? "GET" : request.method;
  url_ = request.url;
  body_ = request.body;
  if (ctx_.Done()) return Fail(*ctx_.Err());

  multi_ = core_->TakeMulti();
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return Fail(CallError("out of memory"));
  CURL* e = easy_.get();
  const ClientOptions& options = core_->options();

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SHARE, core_->share());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                            options.connect_timeout)
                            .count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (!core_->tls().empty()) {
    // A store of our own for each connection: the extra roots never reach
    // a cached store that other transfers use.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA,
                     const_cast<TlsMaterial*>(&core_->tls()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  // Method and body.
  bool sends_body = !body_.empty() || method_ == "POST" || method_ == "PUT" ||
                    method_ == "PATCH";
  if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    if (method_ != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
  } else if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method_ == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // Header fields: exactly the caller's, with none of curl's additions
  // (Accept, Expect, a form Content-Type).
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : request.headers.entries()) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(list);
      return Fail(CallError(fmt::format("invalid header field {}", Q(name))));
    }
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* drop : {"Accept", "Expect", "Content-Type"}) {
    if (!request.headers.Has(drop)) ok = ok && append(std::string(drop) + ":");
  }
  header_list_.reset(list);
  if (!ok) return Fail(CallError("out of memory"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());

  CURLMcode added = curl_multi_add_handle(multi_.get(), e);
  if (added != CURLM_OK) {
    return Fail(CallError(curl_multi_strerror(added)));
  }
  waker_->Set(multi_.get());
  std::shared_ptr<Waker> waker = waker_;
  subscription_ = ctx_.OnDone([waker] { waker->Wake(); });
  return Ok();
}

template <typename Ready>
Status Transfer::Pump(Ready ready) {
  if (ctx_.Done()) {
    Release(false);
    return Fail(*ctx_.Err());
  }
  int running = 0;
  CURLMcode code = curl_multi_perform(multi_.get(), &running);
  if (code != CURLM_OK) {
    failure_ = CallError(curl_multi_strerror(code));
    Release(false);
    return Ok();
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_.get()) continue;
    CURLcode result = msg->data.result;
    if (result != CURLE_OK) {
      failure_ = CallError(error_buffer_[0] != '\0'
                               ? std::string_view(error_buffer_)
                               : std::string_view(curl_easy_strerror(result)));
    } else if (!headers_done_) {
      failure_ = CallError("the server sent no answer");
    }
    Release(result == CURLE_OK);
    return Ok();
  }
  if (ready()) return Ok();
  // curl shortens the wait to its own time-outs; the waker ends it when the
  // context ends.
  code = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  if (code != CURLM_OK) {
    failure_ = CallError(curl_multi_strerror(code));
    Release(false);
  }
  return Ok();
}

void Transfer::Release(bool reusable) {
  finished_ = true;
  subscription_.Reset();
  waker_->Set(nullptr);
  if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
  easy_.reset();
  header_list_.reset();
  if (multi_) {
    if (reusable) {
      core_->ReturnMulti(std::move(multi_));
    } else {
      multi_.reset();
    }
  }
}

Status Transfer::WaitForHeaders() {
  while (!headers_done_ && !finished_) {
    QO_TRY(Pump([this] { return headers_done_; }));
  }
  if (!headers_done_) {
    return Fail(failure_ ? *failure_ : CallError("the server sent no answer"));
  }
  return Ok();
}

Result<size_t> Transfer::Read(std::span<char> buffer) {
  if (ctx_.Done()) {
    Release(false);
    return Fail(*ctx_.Err());
  }
  while (consumed_ == received_.size() && !finished_) {
    QO_TRY(Pump([this] { return consumed_ < received_.size(); }));
  }
  if (consumed_ < received_.size()) {
    size_t n = std::min(buffer.size(), received_.size() - consumed_);
    std::memcpy(buffer.data(), received_.data() + consumed_, n);
    consumed_ += n;
    return n;
  }
  if (failure_) return Fail(*failure_);
  return size_t{0};
}

class BodyReader : public Reader {
 public:
  explicit BodyReader(std::unique_ptr<Transfer> transfer)
      : transfer_(std::move(transfer)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) return size_t{0};
    return transfer_->Read(buffer);
  }

 private:
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Headers.

std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
    return EqualFoldAscii(entry.first, name);
  });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) {
    return EqualFoldAscii(entry.first, name);
  });
}

// ---------------------------------------------------------------------------
// URLs.

namespace {

// The first bad escape of the text: "%" not followed by two hex digits.
std::optional<std::string_view> BadEscape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return text.substr(i, std::min<size_t>(3, text.size() - i));
    }
    i += 2;
  }
  return std::nullopt;
}

bool ValidHostByte(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) !=
         std::string_view::npos;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

// Go's validUserinfo: the characters RFC 3986 allows in user information,
// read as code points (an invalid byte is none of them).
bool ValidUserinfo(std::string_view info) {
  for (char c : info) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Go's unescape of a host (or, with `zone`, of an IPv6 zone): the decoded
// text, or the reason it fails.
Result<std::string> UnescapeHost(std::string_view text, bool zone) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        std::string_view bad = text.substr(i, std::min<size_t>(3, text.size() - i));
        return Fail(Errorf("invalid URL escape {}", Q(bad)));
      }
      std::string_view escape = text.substr(i, 3);
      char value = static_cast<char>(Unhex(text[i + 1]) << 4 | Unhex(text[i + 2]));
      if (!zone && Unhex(text[i + 1]) < 8 && escape != "%25") {
        return Fail(Errorf("invalid URL escape {}", Q(escape)));
      }
      if (zone && escape != "%25" && value != ' ' &&
          static_cast<unsigned char>(value) < 0x80 && !ValidHostByte(value)) {
        return Fail(Errorf("invalid URL escape {}", Q(escape)));
      }
      out.push_back(value);
      i += 2;
      continue;
    }
    if (!ValidHostByte(c)) {
      return Fail(Errorf("invalid character {} in host name",
                         Q(std::string_view(&c, 1))));
    }
    out.push_back(c);
  }
  return out;
}

// Go's unescape of a path: every escape decoded; only malformed escapes
// fail (checked before).
std::string UnescapePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(
          static_cast<char>(Unhex(text[i + 1]) << 4 | Unhex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool PathKeeps(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (PathKeeps(c)) {
      out.push_back(c);
    } else {
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kUpperHex[byte >> 4]);
      out.push_back(kUpperHex[byte & 0x0f]);
    }
  }
  return out;
}

std::string Hostname(const URL& url) {
  std::string_view host = url.unescaped_host;
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(segment);
      }
      continue;
    }
    parts.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

Result<URL> ParseWithoutFragment(std::string_view raw);

}  // namespace

// As Go's url.Parse: the text before the first "#" is parsed (its failures
// name that text), then the fragment's escapes are checked (naming the
// whole text).
Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  QO_ASSIGN_OR_RETURN(URL url, ParseWithoutFragment(raw.substr(0, hash)));
  if (hash == std::string_view::npos) return url;
  std::string_view fragment = raw.substr(hash + 1);
  if (auto bad = BadEscape(fragment)) {
    return Fail(Errorf("parse {}: invalid URL escape {}", Q(raw), Q(*bad)));
  }
  url.fragment = std::string(fragment);
  return url;
}

namespace {

Result<URL> ParseWithoutFragment(std::string_view raw) {
  auto fail = [&](std::string_view reason) {
    return Fail(Errorf("parse {}: {}", Q(raw), reason));
  };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  URL url;
  if (raw == "*") {
    url.path = url.decoded_path = "*";
    return url;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) url.scheme += LowerAscii(s);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view()
                                           : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.user = std::string(authority.substr(0, at));
      url.has_user = true;
      host = authority.substr(at + 1);
    }
    Result<std::string> unescaped = std::string();
    if (host.starts_with('[')) {
      size_t close = host.rfind(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view port = host.substr(close + 1);
      if (!ValidOptionalPort(port)) {
        return fail(fmt::format("invalid port {} after host", Q(port)));
      }
      size_t zone = host.substr(0, close).find("%25");
      if (zone == std::string_view::npos) {
        unescaped = UnescapeHost(host, false);
      } else {
        Result<std::string> first = UnescapeHost(host.substr(0, zone), false);
        Result<std::string> second =
            UnescapeHost(host.substr(zone, close - zone), true);
        Result<std::string> third = UnescapeHost(host.substr(close), false);
        if (!first) {
          unescaped = first;
        } else if (!second) {
          unescaped = second;
        } else if (!third) {
          unescaped = third;
        } else {
          unescaped = *first + *second + *third;
        }
      }
    } else {
      if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon);
        if (!ValidOptionalPort(port)) {
          return fail(fmt::format("invalid port {} after host", Q(port)));
        }
      }
      unescaped = UnescapeHost(host, false);
    }
    if (!unescaped) return fail(unescaped.error().Text());
    url.host = std::string(host);
    url.unescaped_host = std::move(*unescaped);
    if (url.has_user) {
      if (!ValidUserinfo(url.user)) return fail("net/url: invalid userinfo");
      std::string_view info = url.user;
      size_t colon = info.find(':');
      for (std::string_view part :
           {info.substr(0, colon),
            colon == std::string_view::npos ? std::string_view()
                                            : info.substr(colon + 1)}) {
        if (auto bad = BadEscape(part)) {
          return fail(fmt::format("invalid URL escape {}", Q(*bad)));
        }
      }
    }
  }
  if (auto bad = BadEscape(rest)) {
    return fail(fmt::format("invalid URL escape {}", Q(*bad)));
  }
  url.path = std::string(rest);
  url.decoded_path = UnescapePath(rest);
  url.needs_raw_path = EscapePath(url.decoded_path) != url.path;
  return url;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies and the client.

Result<std::string> ReadBody(Response& response, size_t limit) {
  std::string out;
  char chunk[16384];
  for (;;) {
    QO_ASSIGN_OR_RETURN(size_t n, response.body->Read(chunk));
    if (n == 0) return out;
    if (out.size() + n > limit) {
      return Failf("the answer is larger than {} bytes", limit);
    }
    out.append(chunk, n);
  }
}

Result<std::string> ReadAtMost(Response& response, size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    size_t want = std::min(sizeof chunk, limit - out.size());
    QO_ASSIGN_OR_RETURN(size_t n, response.body->Read(std::span<char>(chunk, want)));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

Client::Client(ClientOptions options, std::shared_ptr<internal::Core> core)
    : options_(std::move(options)), core_(std::move(core)) {}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  QO_TRY(GlobalInit());
  TlsMaterial tls;
  if (!options.ca_file.empty()) {
    auto pem = ReadFile(options.ca_file);
    if (!pem) return Fail(Wrap(pem.error(), "reading the CA file"));
    tls.roots = PemCertificates(*pem);
    if (tls.roots.empty()) {
      return Failf("the CA file {} holds no PEM certificate", options.ca_file);
    }
  }
  if (options.client_cert) {
    std::vector<X509Ptr> certs = PemCertificates(options.client_cert->cert_pem);
    if (certs.empty()) {
      return Fail(Wrap(Error::New("no PEM certificate"),
                       "parsing the client certificate"));
    }
    tls.cert = std::move(certs.front());
    for (size_t i = 1; i < certs.size(); ++i) {
      tls.chain.push_back(std::move(certs[i]));
    }
    const std::string& key_pem = options.client_cert->key_pem;
    BioPtr bio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    tls.key.reset(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
            : nullptr);
    if (!tls.key) {
      return Fail(Wrap(Error::New(OpenSslReason("no PEM private key")),
                       "parsing the client key"));
    }
    if (X509_check_private_key(tls.cert.get(), tls.key.get()) != 1) {
      ERR_clear_error();
      return Failf("the client key does not match the certificate");
    }
  }
  // The core keeps the parsed key only, not a second copy of its text.
  ClientOptions core_options = options;
  if (core_options.client_cert) {
    OPENSSL_cleanse(core_options.client_cert->key_pem.data(),
                    core_options.client_cert->key_pem.size());
    core_options.client_cert.reset();
  }
  auto core =
      std::make_shared<internal::Core>(std::move(core_options), std::move(tls));
  QO_TRY(core->Init());
  return std::shared_ptr<Client>(
      new Client(std::move(options), std::move(core)));
}

Result<Response> Client::Send(const Request& request) {
  auto transfer = std::make_unique<Transfer>(core_);
  QO_TRY(transfer->Start(request));
  QO_TRY(transfer->WaitForHeaders());
  Response response;
  response.status = transfer->status();
  response.headers = transfer->TakeHeaders();
  response.body = std::make_unique<BodyReader>(std::move(transfer));
  return response;
}

}  // namespace qo::http
