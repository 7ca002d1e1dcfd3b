#include "internal/app/nativehttp/nativehttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "internal/base/base64.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"

namespace velmora::app::nativehttp {

// ---------------------------------------------------------------------------
// Records

base::Json NativeHTTPResponse::ToJson() const {
  base::Json out = base::Json::object();
  out["url"] = url;
  out["status"] = status;
  base::Json h = base::Json::object();
  for (const auto& [name, values] : headers) h[name] = values;
  out["headers"] = std::move(h);
  out["bodyBase64"] = bodyBase64;
  return out;
}

namespace {

base::Error Mismatch(const std::string& field, const base::Json& j, const char* want) {
  return base::Error::New(std::string("json: cannot unmarshal ") + base::json_record::Kind(j) + " into field " + field +
                          " of type " + want);
}

// One text field: absent or null leaves it empty.
base::Error ReadText(const base::Json& obj, const char* key, std::string& out) {
  const base::Json* j = base::FindKeyFold(obj, key);
  if (!j || j->is_null()) return {};
  if (!j->is_string()) return Mismatch(key, *j, "string");
  out = j->get<std::string>();
  return {};
}

}  // namespace

base::Result<NativeHTTPRequest> RequestFromJson(const base::Json& json) {
  NativeHTTPRequest r;
  if (json.is_null()) return r;
  if (!json.is_object()) {
    return base::Error::New(std::string("json: cannot unmarshal ") + base::json_record::Kind(json) + " into object");
  }
  if (auto err = ReadText(json, "url", r.url)) return err;
  if (auto err = ReadText(json, "method", r.method)) return err;
  if (auto err = ReadText(json, "bodyBase64", r.bodyBase64)) return err;
  if (const base::Json* h = base::FindKeyFold(json, "headers"); h && !h->is_null()) {
    if (!h->is_object()) return Mismatch("headers", *h, "map of strings");
    for (const auto& [name, value] : h->items()) {
      if (value.is_null()) {
        r.headers.emplace_back(name, "");
        continue;
      }
      if (!value.is_string()) return Mismatch("headers." + name, value, "string");
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (const base::Json* t = base::FindKeyFold(json, "timeoutMs"); t && !t->is_null()) {
    if (t->is_number_integer()) {
      // Unsigned values beyond int64 do not fit a time limit either.
      if (t->is_number_unsigned() && t->get<uint64_t>() > uint64_t(INT64_MAX)) return Mismatch("timeoutMs", *t, "int64");
      r.timeoutMs = t->get<int64_t>();
    } else {
      return Mismatch("timeoutMs", *t, "int64");
    }
  }
  return r;
}

base::Result<NativeHTTPRequest> ParseRequest(std::string_view jsonText) {
  auto json = base::ParseJson(jsonText);
  if (!json.ok()) return json.error();
  return RequestFromJson(*json);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string DesktopUserAgent(std::string_view appVersion) {
  std::string version = base::TrimSpace(appVersion);
  if (version.empty()) return "Velmora Desktop (Windows)";
  return "Velmora Desktop (Windows) " + version;
}

// ---------------------------------------------------------------------------
// Client

struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

namespace {

constexpr size_t kMaxIdleHandles = 16;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A header value may not break the header line.
bool IsHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// "Get", "Post": the form request errors name the method in.
std::string MethodWord(const std::string& method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + base::ToLower(method.substr(1));
}

// The error's URL with access tokens removed, since callers may log it.
std::string Quoted(const std::string& url) { return "\"" + base::RedactAccessTokens(url) + "\""; }

// Scheme of an absolute URL (lower-cased); empty for a relative reference.
// Fails for a text that starts with ":".
base::Result<std::string> SchemeOf(const std::string& url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      return base::ToLower(url.substr(0, i));
    }
    break;
  }
  return std::string();
}

// Spaces and bytes outside ASCII after the authority are sent escaped.
std::string EscapeForWire(const std::string& url) {
  size_t start = url.find("//");
  start = start == std::string::npos ? 0 : url.find_first_of("/?#", start + 2);
  if (start == std::string::npos) return url;
  std::string out = url.substr(0, start);
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = start; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ' ' || c >= 0x80) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct ParsedTarget {
  std::string wireURL;
  std::string hostPort;  // lower-cased host with its port (the scheme's default when absent)
};

// Validates an http(s) URL and gives the form handed to the transfer.
base::Result<ParsedTarget> ParseTarget(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::Error::New("invalid control character in URL");
  }
  CURLU* u = curl_url();
  if (!u) return base::Error::New("out of memory");
  ParsedTarget out;
  std::string wire = EscapeForWire(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, wire.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* full = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    rc = curl_url_get(u, CURLUPART_URL, &full, 0);
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (rc == CURLUE_OK) {
      out.wireURL = full;
      out.hostPort = base::ToLower(host) + ":" + port;
    }
    curl_free(full);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Error::New(curl_url_strerror(rc));
  return out;
}

struct Transfer {
  size_t maxBody = 0;
  std::string body;
  bool tooLarge = false;
  int blockStatus = 0;
  bool headersComplete = false;  // the final (non-informational) header block ended
  std::vector<std::pair<std::string, std::string>> headers;

  void Reset() {
    body.clear();
    tooLarge = false;
    blockStatus = 0;
    headersComplete = false;
    headers.clear();
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > t->maxBody) {
      t->tooLarge = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (base::HasPrefix(line, "HTTP/")) {
      // A new response block: an informational answer or the next one.
      t->headers.clear();
      t->headersComplete = false;
      t->blockStatus = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          t->blockStatus = t->blockStatus * 10 + (line[i] - '0');
        }
      }
      return n;
    }
    if (line.empty()) {
      if (t->blockStatus >= 200) t->headersComplete = true;
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      // A folded continuation of the previous header.
      t->headers.back().second += " " + base::TrimSpace(line);
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    t->headers.emplace_back(CanonicalHeaderKey(base::TrimSpace(line.substr(0, colon))),
                            base::TrimSpace(line.substr(colon + 1)));
    return n;
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  for (const auto& h : headers) {
    if (h.first == name) return &h.second;
  }
  return nullptr;
}

// Milliseconds the steady clock can add to now without overflow for
// centuries, and that fit the transfer's own time limit (a long).
constexpr int64_t kMaxTimeoutMs = (int64_t(1) << 31) - 1;

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that belong to the first host only.
bool IsCredentialHeader(const std::string& canonicalName) {
  return canonicalName == "Authorization" || canonicalName == "Www-Authenticate" || canonicalName == "Cookie" ||
         canonicalName == "Cookie2";
}

}  // namespace

std::shared_ptr<Client> Client::New(std::string userAgent, Limits limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<Client>(new Client(std::move(userAgent), limits));
}

Client::Client(std::string userAgent, Limits limits)
    : userAgent_(std::move(userAgent)), limits_(limits), shared_(std::make_unique<Shared>()) {
  shared_->share = curl_share_init();
  if (shared_->share) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  idle_.clear();
  if (shared_->share) curl_share_cleanup(shared_->share);
}

void* Client::TakeHandle() {
  {
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::ReturnHandle(void* handle) {
  // A reset handle keeps its open connections for the next request.
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard lock(idleMu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

base::Result<PreparedRequest> PrepareRequest(const NativeHTTPRequest& request, const std::string& userAgent,
                                             const Limits& limits) {
  PreparedRequest out;
  const std::string& url = out.url = base::TrimSpace(request.url);
  if (url.empty()) return base::Error::New("request url is empty");
  auto scheme = SchemeOf(url);
  if (!scheme.ok()) return base::Error::New("parse request url: parse " + Quoted(url) + ": " + scheme.error().message());
  if (*scheme != "http" && *scheme != "https") return base::Error::New("unsupported request scheme: " + *scheme);
  auto target = ParseTarget(url);
  if (!target.ok()) return base::Error::New("parse request url: parse " + Quoted(url) + ": " + target.error().message());
  out.wireURL = std::move(target->wireURL);
  out.hostPort = std::move(target->hostPort);

  if (std::string b64 = base::TrimSpace(request.bodyBase64); !b64.empty()) {
    auto decoded = base::Base64Decode(b64);
    if (!decoded.ok()) return base::Error::Wrap("decode request body: ", decoded.error());
    out.body = std::move(*decoded);
  }

  std::string& method = out.method = base::ToLower(base::TrimSpace(request.method));
  for (char& c : method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return base::Error::New("create request: invalid method \"" + method + "\"");

  // Canonical names; a later value of a name replaces an earlier one.
  auto& headers = out.headers;
  for (const auto& [rawName, value] : request.headers) {
    std::string name = base::TrimSpace(rawName);
    if (name.empty()) continue;
    name = CanonicalHeaderKey(name);
    // The transfer writes these itself from the URL and the body.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    const std::string op = MethodWord(method) + " " + Quoted(url);
    if (!IsToken(name)) return base::Error::New("perform request: " + op + ": invalid header field name \"" + name + "\"");
    if (!IsHeaderValue(value)) {
      return base::Error::New("perform request: " + op + ": invalid header field value for \"" + name + "\"");
    }
    bool replaced = false;
    for (auto& h : headers) {
      if (h.first == name) {
        h.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }
  const std::string* ua = FindHeader(headers, "User-Agent");
  if (!ua || base::TrimSpace(*ua).empty()) {
    std::erase_if(headers, [](const auto& h) { return h.first == "User-Agent"; });
    headers.emplace_back("User-Agent", userAgent);
  }

  // A limit beyond what the clock can add is no limit in practice; it is held
  // to the longest one the transfer can be given.
  out.timeout = request.timeoutMs > 0 ? std::chrono::milliseconds(std::min(request.timeoutMs, kMaxTimeoutMs))
                                      : limits.defaultTimeout;
  return out;
}

base::Result<NativeHTTPResponse> Client::Do(const NativeHTTPRequest& request) {
  auto prepared = PrepareRequest(request, userAgent_, limits_);
  if (!prepared.ok()) return prepared.error();
  const std::string& url = prepared->url;
  const std::string& body = prepared->body;
  std::string method = prepared->method;
  auto headers = std::move(prepared->headers);
  auto headerValue = [&](const char* name) { return FindHeader(headers, name); };
  const bool askGzip = headerValue("Accept-Encoding") == nullptr;
  const auto deadline = std::chrono::steady_clock::now() + prepared->timeout;

  CURL* h = static_cast<CURL*>(TakeHandle());
  if (!h) return base::Error::New("create request: cannot make a transfer handle");
  struct Returner {
    Client* client;
    CURL* h;
    ~Returner() { client->ReturnHandle(h); }
  } returner{this, h};

  Transfer transfer;
  transfer.maxBody = limits_.maxResponseBody;
  std::string currentURL = prepared->wireURL;
  std::string currentHost = prepared->hostPort;
  bool sendBody = !body.empty();
  long status = 0;
  for (int hop = 0;; ++hop) {
    transfer.Reset();
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList list;
    bool haveContentType = false;
    for (const auto& [name, value] : headers) {
      if (name == "Content-Type") haveContentType = true;
      if (!list.Add(value.empty() ? name + ";" : name + ": " + value)) return base::Error::New("create request: out of memory");
    }
    // No headers beyond the page's own: no "Expect", no default "Accept",
    // no form content type for a body the page did not describe.
    list.Add("Expect:");
    if (!headerValue("Accept")) list.Add("Accept:");
    if (sendBody && !haveContentType) list.Add("Content-Type:");

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const long leftMs = std::max<long>(1, static_cast<long>(left.count()));

    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_URL, currentURL.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, leftMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, leftMs);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (askGzip) {
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    // Reset the method settings of a previous hop.
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendBody || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sendBody ? body.size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, sendBody ? body.data() : "");
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    const std::string op = MethodWord(method) + " " + Quoted(url);
    if (rc != CURLE_OK) {
      std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
      if (transfer.tooLarge) {
        return base::Error::New("read response body: response body exceeds " + std::to_string(limits_.maxResponseBody) +
                                " bytes");
      }
      if (transfer.headersComplete) return base::Error::New("read response body: " + cause);
      return base::Error::New("perform request: " + op + ": " + cause);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || location == nullptr) break;

    if (hop >= limits_.maxRedirects) {
      return base::Error::New("perform request: " + op + ": stopped after " + std::to_string(limits_.maxRedirects) +
                              " redirects");
    }
    std::string next = location;
    auto nextScheme = SchemeOf(next);
    if (!nextScheme.ok() || (*nextScheme != "http" && *nextScheme != "https")) {
      return base::Error::New("perform request: " + op + ": unsupported protocol scheme \"" + nextScheme.ValueOr("") + "\"");
    }
    auto nextTarget = ParseTarget(next);
    if (!nextTarget.ok()) return base::Error::New("perform request: " + op + ": " + nextTarget.error().message());
    if (status == 301 || status == 302 || status == 303) {
      // The redirected request is a GET without the body (HEAD stays HEAD).
      if (method != "GET" && method != "HEAD") method = "GET";
      if (sendBody) std::erase_if(headers, [](const auto& hd) { return hd.first == "Content-Type"; });
      sendBody = false;
    }
    if (nextTarget->hostPort != currentHost) {
      std::erase_if(headers, [](const auto& hd) { return IsCredentialHeader(hd.first); });
    }
    currentURL = nextTarget->wireURL;
    currentHost = nextTarget->hostPort;
  }

  NativeHTTPResponse response;
  response.url = url;
  response.status = status;
  bool decoded = false;
  if (askGzip) {
    for (const auto& [name, value] : transfer.headers) {
      if (name == "Content-Encoding" && !base::EqualFold(base::TrimSpace(value), "identity")) decoded = true;
    }
  }
  for (auto& [name, value] : transfer.headers) {
    // The body is handed over whole and de-chunked; a decoded body no longer
    // has the encoding or length the server gave.
    if (name == "Transfer-Encoding") continue;
    if (decoded && (name == "Content-Encoding" || name == "Content-Length")) continue;
    response.headers[name].push_back(std::move(value));
  }
  response.bodyBase64 = base::Base64Encode(transfer.body);
  return response;
}

}  // namespace velmora::app::nativehttp
