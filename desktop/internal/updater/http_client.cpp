#include "internal/updater/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "internal/base/strings.h"

namespace velmora::updater {

std::string_view StatusReason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const base::Context* ctx = nullptr;
  const HttpClient::BodySink* sink = nullptr;
  HttpStatus status;
  base::Error sinkError;
};

// Keeps the last status line: redirects and interim answers each bring one.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (base::HasPrefix(line, "HTTP/")) {
    std::string text = base::TrimSpace(line);
    size_t sp = text.find(' ');
    std::string rest = sp == std::string::npos ? "" : base::TrimSpace(std::string_view(text).substr(sp + 1));
    int code = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    std::string reason = base::TrimSpace(std::string_view(rest).substr(i));
    if (reason.empty()) reason = std::string(StatusReason(code));
    t->status.code = code;
    t->status.text = reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->status.ok() || t->sink == nullptr || !*t->sink) return len;
  if (auto err = (*t->sink)(std::string_view(data, len))) {
    t->sinkError = err;
    return 0;
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpClientOptions& o) : options_(o) { GlobalInit(); }

  base::Result<HttpStatus> Get(const base::Context& ctx, const std::string& url, const BodySink& sink) override {
    auto fail = [&](const std::string& why) {
      return base::Error::New("Get " + base::Quote(base::RedactAccessTokens(url)) + ": " + why);
    };
    if (auto err = ctx.Err()) return base::Error::Wrap("Get " + base::Quote(base::RedactAccessTokens(url)) + ": ", err);
    auto timeout = options_.timeout;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(1)));
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) return fail("cannot create a transfer");
    Transfer t;
    t.ctx = &ctx;
    t.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const char* protocols = options_.allowPlainHttp ? "http,https" : "https";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "VelmoraDesktop-Updater");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (t.sinkError) return t.sinkError;
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
      return base::Error::Wrap("Get " + base::Quote(base::RedactAccessTokens(url)) + ": ", ctx.Err());
    }
    if (rc != CURLE_OK) return fail(errbuf[0] != 0 ? base::TrimSpace(errbuf) : curl_easy_strerror(rc));
    return t.status;
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_shared<CurlHttpClient>(options);
}

}  // namespace velmora::updater
