// The libcurl functions the HTTP client calls, defined here and forwarded to
// the library, which LoadCurl opens on first use. The program does not link
// libcurl, so its dependencies cost nothing at start-up.
#include "frame/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace qo::http {
namespace {

struct Api {
  void* lib = nullptr;
  std::string error;
#define QO_CURL_FN(name) decltype(&::name) name = nullptr;
  QO_CURL_FN(curl_global_init)
  QO_CURL_FN(curl_easy_init)
  QO_CURL_FN(curl_easy_cleanup)
  QO_CURL_FN(curl_easy_setopt)
  QO_CURL_FN(curl_easy_getinfo)
  QO_CURL_FN(curl_easy_strerror)
  QO_CURL_FN(curl_multi_init)
  QO_CURL_FN(curl_multi_cleanup)
  QO_CURL_FN(curl_multi_add_handle)
  QO_CURL_FN(curl_multi_remove_handle)
  QO_CURL_FN(curl_multi_perform)
  QO_CURL_FN(curl_multi_poll)
  QO_CURL_FN(curl_multi_wakeup)
  QO_CURL_FN(curl_multi_info_read)
  QO_CURL_FN(curl_multi_strerror)
  QO_CURL_FN(curl_share_init)
  QO_CURL_FN(curl_share_cleanup)
  QO_CURL_FN(curl_share_setopt)
  QO_CURL_FN(curl_slist_append)
  QO_CURL_FN(curl_slist_free_all)
#undef QO_CURL_FN
};

Api& TheApi() {
  static Api api;
  return api;
}

template <typename Fn>
bool Bind(void* lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(lib, name));
  return out != nullptr;
}

void Load(Api& api) {
  // OpenSSL is set up by the program before libcurl loads it, so that its
  // state is not freed by an exit handler while other threads use it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  api.lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (api.lib == nullptr) {
    const char* why = dlerror();
    api.error = why ? why : "dlopen failed";
    return;
  }
  bool ok = true;
#define QO_CURL_BIND(name) ok = Bind(api.lib, #name, api.name) && ok;
  QO_CURL_BIND(curl_global_init)
  QO_CURL_BIND(curl_easy_init)
  QO_CURL_BIND(curl_easy_cleanup)
  QO_CURL_BIND(curl_easy_setopt)
  QO_CURL_BIND(curl_easy_getinfo)
  QO_CURL_BIND(curl_easy_strerror)
  QO_CURL_BIND(curl_multi_init)
  QO_CURL_BIND(curl_multi_cleanup)
  QO_CURL_BIND(curl_multi_add_handle)
  QO_CURL_BIND(curl_multi_remove_handle)
  QO_CURL_BIND(curl_multi_perform)
  QO_CURL_BIND(curl_multi_poll)
  QO_CURL_BIND(curl_multi_wakeup)
  QO_CURL_BIND(curl_multi_info_read)
  QO_CURL_BIND(curl_multi_strerror)
  QO_CURL_BIND(curl_share_init)
  QO_CURL_BIND(curl_share_cleanup)
  QO_CURL_BIND(curl_share_setopt)
  QO_CURL_BIND(curl_slist_append)
  QO_CURL_BIND(curl_slist_free_all)
#undef QO_CURL_BIND
  if (!ok) api.error = "libcurl.so.4 lacks a function this program calls";
}

Api& Loaded() {
  static std::once_flag once;
  Api& api = TheApi();
  std::call_once(once, [&] { Load(api); });
  return api;
}

}  // namespace

Status LoadCurl() {
  Api& api = Loaded();
  if (!api.error.empty()) return Failf("loading libcurl: {}", api.error);
  return Ok();
}

}  // namespace qo::http

// The forwarders. Callers make a client (which loads the library) before
// they call any of these. The variadic options of libcurl are each one long,
// pointer, function pointer or curl_off_t: all passed as one machine word.
using qo::http::LoadCurl;
namespace {
qo::http::Api& A() { return qo::http::Loaded(); }
}  // namespace

#define QO_CURL_WORD(last)        \
  va_list ap;                     \
  va_start(ap, last);             \
  void* word = va_arg(ap, void*); \
  va_end(ap)

extern "C" {

CURLcode curl_global_init(long flags) { return A().curl_global_init(flags); }
CURL* curl_easy_init(void) { return A().curl_easy_init(); }
void curl_easy_cleanup(CURL* curl) { A().curl_easy_cleanup(curl); }
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  QO_CURL_WORD(option);
  return A().curl_easy_setopt(curl, option, word);
}
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  QO_CURL_WORD(info);
  return A().curl_easy_getinfo(curl, info, word);
}
const char* curl_easy_strerror(CURLcode code) {
  if (!LoadCurl()) return "libcurl is not loaded";
  return A().curl_easy_strerror(code);
}
CURLM* curl_multi_init(void) { return A().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return A().curl_multi_cleanup(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return A().curl_multi_add_handle(multi, curl);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return A().curl_multi_remove_handle(multi, curl);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return A().curl_multi_perform(multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[],
                          unsigned int extra_nfds, int timeout_ms, int* ret) {
  return A().curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* multi) { return A().curl_multi_wakeup(multi); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return A().curl_multi_info_read(multi, left);
}
const char* curl_multi_strerror(CURLMcode code) {
  if (!LoadCurl()) return "libcurl is not loaded";
  return A().curl_multi_strerror(code);
}
CURLSH* curl_share_init(void) { return A().curl_share_init(); }
CURLSHcode curl_share_cleanup(CURLSH* share) { return A().curl_share_cleanup(share); }
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  QO_CURL_WORD(option);
  return A().curl_share_setopt(share, option, word);
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return A().curl_slist_append(list, text);
}
void curl_slist_free_all(struct curl_slist* list) { A().curl_slist_free_all(list); }

}  // extern "C"
