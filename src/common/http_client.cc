/*
 * Sends one blocking HTTP request through libcurl, which is resolved with dlopen the first time
 * any request is made. LoadCurl binds the needed curl functions into a static table once per
 * process and caches the outcome, so a failed load gives every later call the same
 * RemoteKind::kLocal error. Do builds a fresh easy handle per call, applies the client options and
 * the request, and collects the body through OnData into a Sink that enforces the byte cap.
 * Transport failures and overflow become Fail results; the HTTP status is returned without being
 * judged.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <type_traits>

namespace norvalith::http {
namespace {

// The write target for one transfer: where body bytes go, the cap, and whether the cap was hit.
struct Sink {
  std::string* body;
  size_t cap;
  bool overflow = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // A chunk that would pass the cap is cut to fit, so an overflowing body holds exactly cap bytes:
  // with cap 10 and 8 bytes stored, a 5-byte chunk appends only 2.
  if (sink->body->size() + n > sink->cap) {
    sink->body->append(data, sink->cap - sink->body->size());
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

// libcurl and the two dozen libraries behind it are loaded on the first
// request instead of at exec: they make up half of the start-up time, and a
// stdio server answers its first messages without any remote call.
constexpr const char* kCurlSoname = "libcurl.so.4";

// The function pointers are typed with decltype of curl's own declarations, so every call is
// checked against the header even though the symbols come from dlsym.
struct CurlAPI {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

Result<const CurlAPI*> LoadCurl() {
  // The library stays loaded for the life of the process.
  static const Result<const CurlAPI*> loaded = []() -> Result<const CurlAPI*> {
    void* lib = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected(Error(fmt::format("HTTP client unavailable: {}", why ? why : kCurlSoname))
                                 .WithKind(RemoteKind::kLocal));
    }
    // Static so that the returned pointer stays valid after the lambda returns.
    static CurlAPI api;
    const char* missing = nullptr;
    // Every symbol is bound, but only the first missing name is kept, for the error message.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr && missing == nullptr) missing = name;
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    if (missing != nullptr) {
      return std::unexpected(
          Error(fmt::format("HTTP client unavailable: {} has no {}", kCurlSoname, missing)).WithKind(RemoteKind::kLocal));
    }
    // Global initialisation runs here once, before any easy handle is created.
    api.global_init(CURL_GLOBAL_DEFAULT);
    return &api;
  }();
  return loaded;
}

}  // namespace

Result<Response> Client::Do(const Request& request) const {
  auto loaded = LoadCurl();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlAPI& api = **loaded;
  // The deleter cleans up the handle on every return path below.
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return Fail("{} {}: cannot create HTTP handle", request.method, request.url);
  CURL* h = curl.get();

  Response response;
  Sink sink{&response.body, options_.max_body_bytes};
  // Zeroed so that errbuf[0] shows whether curl wrote a message of its own.
  char errbuf[CURL_ERROR_SIZE] = {0};

  api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM; threads call this
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Only HTTP and HTTPS are allowed, for the first request and for each of at most 10 followed
  // redirects.
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // An empty string makes curl offer every encoding it supports and decode the reply, so the cap
  // counts the decoded bytes passed to OnData.
  api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  // POSTFIELDS points into request.body without copying it, which is enough because perform
  // finishes before Do returns; the explicit size lets bytes after an embedded NUL be sent.
  if (request.method == "POST") {
    api.easy_setopt(h, CURLOPT_POST, 1L);
    api.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      api.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    headers = api.slist_append(headers, (k + ": " + v).c_str());
  }
  // curl adds "Expect: 100-continue" to large POSTs; peers need not support it.
  headers = api.slist_append(headers, "Expect:");
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = api.easy_perform(h);
  // The header list must live through perform, so it is freed only after it.
  api.slist_free_all(headers);

  // Overflow is checked before rc because the callback's short return makes curl report a write
  // error; in truncate mode the cut body and the status are returned as a success.
  if (sink.overflow && options_.truncate_body) {
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
  if (sink.overflow) {
    return Fail("{} {}: response body exceeds {} bytes", request.method, request.url, options_.max_body_bytes);
  }
  if (rc != CURLE_OK) {
    // curl's own message is preferred over the generic text for the code.
    const char* detail = errbuf[0] ? errbuf : api.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail("{} {}: timeout after {}ms: {}", request.method, request.url, options_.timeout.count(), detail);
    }
    return Fail("{} {}: {}", request.method, request.url, detail);
  }
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace norvalith::http
