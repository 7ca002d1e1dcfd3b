/*
 * Runs HTTP requests over pooled libcurl handles and follows redirects itself. Client::Do takes a
 * handle and loops once per hop: it sets the handle up, performs the transfer, then either returns
 * or works out the next URL, method and headers. During a transfer the Hop callbacks gather the
 * response head, pass body bytes to the caller's sink, watch the context and report when the
 * request has gone out. A CookieJar wraps a libcurl share object with its own locks, so that
 * several handles can use it at once.
 */
#include "internal/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>

#include "internal/base/strings.h"

namespace velmora::httpclient {

namespace {

// The jar, the client and ParseTarget each call this before they touch libcurl. call_once makes
// repeats harmless and holds other threads until the first call is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Other 3xx codes, such as 304, are final answers and go to the caller.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that belong to the first host only.
bool IsCredentialHeader(const std::string& canonicalName) {
  return canonicalName == "Authorization" || canonicalName == "Www-Authenticate" || canonicalName == "Cookie" ||
         canonicalName == "Cookie2";
}

// The scheme must already be in lower case, as SchemeOf returns it.
bool AllowsScheme(const std::string& protocols, const std::string& scheme) {
  for (const std::string& p : base::Split(protocols, ",")) {
    if (base::TrimSpace(p) == scheme) return true;
  }
  return false;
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

// Owns the list for one hop. libcurl does not copy it, so it has to live until the transfer has
// ended.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    // On failure the append returns null and leaves the old list intact, so the result is stored
    // only after the check and the destructor can still free the rest.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Gives the first match, compared exactly, so names must be in canonical spelling. The pointer is
// good only until the headers change.
const std::string* FindHeader(const Headers& headers, const char* name) {
  for (const auto& h : headers) {
    if (h.first == name) return &h.second;
  }
  return nullptr;
}

// One hop of an exchange: what the callbacks collect.
struct Hop {
  const BodySink* sink = nullptr;
  const base::Context* ctx = nullptr;
  const std::function<void()>* onSent = nullptr;
  // Points at a flag in Do that outlives the hop, so onSent runs once per request however many
  // redirects follow.
  bool* signalled = nullptr;
  bool follow = false;

  Head head;
  bool headComplete = false;  // the final (non-informational) header block ended
  bool followed = false;      // this answer is a redirect that will be followed: its body is not the caller's
  base::Error sinkError;

  void Signal() {
    if (*signalled) return;
    *signalled = true;
    if (onSent && *onSent) (*onSent)();
  }

  // libcurl hands over one whole header line per call and aborts the transfer when the returned
  // count differs, so lines that are skipped still count as taken.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* h = static_cast<Hop*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (base::HasPrefix(line, "HTTP/")) {
      // A new answer: an informational one or the next.
      h->head = Head{};
      h->headComplete = false;
      h->followed = false;
      // From "HTTP/1.1 404 Not Found" the loop below reads 404 and leaves "Not Found" as the
      // reason. HTTP/2 carries no reason, so StatusReason fills it in.
      size_t sp = line.find(' ');
      std::string rest = sp == std::string_view::npos ? "" : base::TrimSpace(line.substr(sp + 1));
      size_t i = 0;
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) h->head.status = h->head.status * 10 + (rest[i] - '0');
      std::string reason = base::TrimSpace(std::string_view(rest).substr(i));
      if (reason.empty()) reason = std::string(StatusReason(h->head.status));
      h->head.statusText = std::to_string(h->head.status) + (reason.empty() ? "" : " " + reason);
      return n;
    }
    if (line.empty()) {
      // A 1xx block also ends in an empty line; it is passed over, and the next status line clears
      // what it gathered.
      if (h->head.status >= 200) {
        h->headComplete = true;
        const std::string* location = FindHeader(h->head.headers, "Location");
        // Settled before any body arrives, because OnBody needs it. A redirect status without a
        // Location counts as a final answer.
        h->followed = h->follow && IsRedirect(h->head.status) && location != nullptr && !location->empty();
      }
      return n;
    }
    auto& headers = h->head.headers;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // A folded continuation of the previous header.
      headers.back().second += " " + base::TrimSpace(line);
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    // Stored in canonical spelling so that FindHeader matches whatever case the server used;
    // HTTP/2 sends names in lower case.
    headers.emplace_back(CanonicalHeaderKey(base::TrimSpace(line.substr(0, colon))), base::TrimSpace(line.substr(colon + 1)));
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* h = static_cast<Hop*>(user);
    const size_t n = size * count;
    // Unwanted bytes are reported as taken, which lets the transfer run to its end instead of
    // failing.
    if (h->followed || h->sink == nullptr || !*h->sink) return n;
    if (auto err = (*h->sink)(h->head, std::string_view(data, n))) {
      h->sinkError = err;
      // Taking fewer bytes than offered makes libcurl end with a write error; Do then returns
      // sinkError in its place.
      return 0;
    }
    return n;
  }

  // Installed only when the request has a context, so ctx is not null here. A nonzero result ends
  // the transfer with CURLE_ABORTED_BY_CALLBACK.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Hop*>(user)->ctx->Done() ? 1 : 0;
  }

  static int OnDebug(CURL*, curl_infotype type, char*, size_t, void* user) {
    if (type == CURLINFO_HEADER_OUT) static_cast<Hop*>(user)->Signal();
    return 0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Cookie jar

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so that work on cookies does not hold up a DNS lookup.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Shared and single access are both taken as exclusive, since std::mutex has no reader mode.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

std::shared_ptr<CookieJar> CookieJar::New() { return std::shared_ptr<CookieJar>(new CookieJar()); }

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->share = curl_share_init();
  // A jar without a share can still be passed around: Do checks for it and then runs the request
  // without shared cookies.
  if (!impl_->share) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  // The callbacks get the Impl, whose address stays the same because it lives on the heap.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CookieJar::~CookieJar() {
  // libcurl refuses to free a share that a handle still uses, so the handles must be gone first.
  // The locks are still alive here, as impl_ is destroyed after this body.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

// ---------------------------------------------------------------------------
// Helpers

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // True at the start and after each "-": "content-TYPE" becomes "Content-Type" and "ETag" becomes
  // "Etag".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The views point to literals, so they stay valid. An unlisted code gives an empty view, and the
// status text is then the bare number.
std::string_view StatusReason(long code) {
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

// Shapes the method for error texts: "POST" becomes "Post".
std::string MethodWord(std::string_view method) {
  if (method.empty()) return std::string();
  return std::string(method.substr(0, 1)) + base::ToLower(method.substr(1));
}

// Has three results: an error for a text that begins with ":", the lower-case scheme, or an empty
// string when there is none.
base::Result<std::string> SchemeOf(const std::string& url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Setting bit 0x20 maps A to Z onto a to z, so one range covers both cases.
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

base::Result<Target> ParseTarget(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::Error::New("invalid control character in URL");
  }
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return base::Error::New("out of memory");
  Target out;
  std::string wire = EscapeForWire(url);
  // Without flags libcurl refuses a URL that has no scheme instead of guessing one.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, wire.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* full = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // Each part is read only if the one before succeeded, which keeps the first error code. Parts
    // that were not read stay null, and curl_free accepts that.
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

// ---------------------------------------------------------------------------
// Client

Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }

Client::~Client() {
  // Handles go before the jar they may be attached to.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  idle_.clear();
}

// Hands out the handle returned last, whose connections are the most likely to be open still. A
// new handle is made outside the lock and may be null, which Do checks.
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
    if (idle_.size() < options_.idleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  // The pool is full. Closing happens outside the lock because shutting connections down can take
  // time.
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

// Blocks until the answer is complete or has failed. When onSent is set it runs exactly once, on
// failures as well, so a caller waiting for it is not left hanging.
Outcome Client::Do(const Request& request, const BodySink& sink) {
  Outcome out;
  bool signalled = false;
  auto signal = [&] {
    if (signalled) return;
    signalled = true;
    if (request.onSent) request.onSent();
  };
  std::string method = request.method.empty() ? "GET" : request.method;
  // The form of the URL used in error texts; the transfer itself uses request.url.
  const std::string shown = base::RedactAccessTokens(request.displayURL.empty() ? request.url : request.displayURL);
  // Moves out away, so it belongs only in a return statement. A kCreate error is the bare cause;
  // the later stages put the method and URL in front.
  auto fail = [&](Outcome::Stage stage, const std::string& cause) {
    signal();
    out.stage = stage;
    out.cause = cause;
    out.error = stage == Outcome::Stage::kCreate ? base::Error::New(cause)
                                                 : base::Error::New(MethodWord(method) + " " + base::Quote(shown) + ": " + cause);
    return std::move(out);
  };

  // Fixed once, so all hops share one time budget; a context deadline can only shorten it.
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  if (request.ctx) {
    if (auto err = request.ctx->Err()) {
      signal();
      out.stage = Outcome::Stage::kRequest;
      out.error = base::Error::Wrap(MethodWord(method) + " " + base::Quote(shown) + ": ", err);
      return out;
    }
    if (auto d = request.ctx->Deadline()) deadline = std::min(deadline, *d);
  }

  CURL* h = static_cast<CURL*>(TakeHandle());
  if (!h) return fail(Outcome::Stage::kCreate, "cannot make a transfer handle");
  // Gives the handle back on every return. Declared before the loop, it runs after a hop's list
  // and state are gone, and ReturnHandle's reset keeps their addresses out of the pool.
  struct Returner {
    Client* client;
    CURL* h;
    ~Returner() { client->ReturnHandle(h); }
  } returner{this, h};

  // A copy, because redirects may strip headers from it.
  Headers headers = request.headers;
  auto headerValue = [&](const char* name) { return FindHeader(headers, name); };
  std::string currentURL = request.url;
  std::string currentHost;
  // The host is needed only to compare redirect targets; otherwise libcurl judges the URL by
  // itself.
  if (options_.followRedirects) {
    auto target = ParseTarget(request.url);
    if (!target.ok()) return fail(Outcome::Stage::kRequest, target.error().message());
    currentHost = target->hostPort;
  }
  bool sendBody = !request.body.empty();
  for (int hop = 0;; ++hop) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList list;
    bool haveContentType = false;
    for (const auto& [name, value] : headers) {
      if (name == "Content-Type") haveContentType = true;
      // "Name;" is how libcurl is told to send a header with an empty value; "Name:" would remove
      // the header instead.
      if (!list.Add(value.empty() ? name + ";" : name + ": " + value)) return fail(Outcome::Stage::kCreate, "out of memory");
    }
    // No headers beyond the caller's own.
    list.Add("Expect:");
    // libcurl would add an Accept header by itself, and a form Content-Type to a posted body. A
    // name with a bare colon holds them back.
    if (!headerValue("Accept")) list.Add("Accept:");
    if (sendBody && !haveContentType) list.Add("Content-Type:");

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero means no limit to libcurl, so a deadline that has passed becomes 1 ms.
    const long leftMs = std::max<long>(1, static_cast<long>(left.count()));

    Hop state;
    state.sink = &sink;
    state.ctx = request.ctx;
    state.onSent = &request.onSent;
    state.signalled = &signalled;
    state.follow = options_.followRedirects;

    if (options_.cookies && options_.cookies->impl()->share) {
      curl_easy_setopt(h, CURLOPT_SHARE, options_.cookies->impl()->share);
      // This option switches on the handle's cookie engine; the cookies themselves lie in the
      // share.
      curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
    // Kept off so that each redirect goes through the scheme check and header stripping below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_URL, currentURL.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, leftMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, leftMs);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    if (request.acceptEncoding) {
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, request.acceptEncoding->c_str());
    } else {
      // With no encoding asked for, the sink gets the body bytes just as the server sent them.
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (request.ctx) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.onSent && !signalled) {
      // The debug callback is the one that tells when the head has gone out;
      // it writes nothing anywhere.
      curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Hop::OnDebug);
      curl_easy_setopt(h, CURLOPT_DEBUGDATA, &state);
      curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    }
    // Reset the method settings of a previous hop.
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
      // Setting HEAD as a custom verb would leave libcurl waiting for a body that never comes.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendBody || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so
      // request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sendBody ? request.body.size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, sendBody ? request.body.data() : "");
      // Only the verb on the request line changes; the body is still sent the POST way.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    // Covers transfers that ended before a request head went out; otherwise the flag makes this do
    // nothing.
    signal();
    const bool inBody = state.headComplete && !state.followed;
    // Kept even when the body breaks off, so the caller still sees the status and headers.
    if (inBody) out.head = state.head;
    if (rc != CURLE_OK) {
      // Checked first because libcurl's code says only that writing failed, while the sink's own
      // error tells why.
      if (state.sinkError) {
        out.stage = Outcome::Stage::kBody;
        out.bySink = true;
        out.error = state.sinkError;
        return out;
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK && request.ctx && request.ctx->Done()) {
        out.stage = inBody ? Outcome::Stage::kBody : Outcome::Stage::kRequest;
        out.cause = request.ctx->Err().message();
        out.error = base::Error::Wrap(MethodWord(method) + " " + base::Quote(shown) + ": ", request.ctx->Err());
        return out;
      }
      // libcurl does not fill the buffer for every error; the general text for the code stands in
      // then.
      std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
      return fail(inBody ? Outcome::Stage::kBody : Outcome::Stage::kRequest, cause);
    }
    if (!state.followed) {
      out.head = state.head;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.head.status);
      return out;
    }

    // hop counts the redirects already followed: with a limit of 10 the eleventh one fails here,
    // and with 0 the first.
    if (hop >= options_.maxRedirects) {
      return fail(Outcome::Stage::kRequest, "stopped after " + std::to_string(options_.maxRedirects) + " redirects");
    }
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) {
      return fail(Outcome::Stage::kRequest,
                  "failed to parse Location header " + base::Quote(*FindHeader(state.head.headers, "Location")));
    }
    std::string next = location;
    auto nextScheme = SchemeOf(next);
    if (!nextScheme.ok() || !AllowsScheme(options_.protocols, *nextScheme)) {
      return fail(Outcome::Stage::kRequest, "unsupported protocol scheme \"" + nextScheme.ValueOr("") + "\"");
    }
    auto nextTarget = ParseTarget(next);
    if (!nextTarget.ok()) return fail(Outcome::Stage::kRequest, nextTarget.error().message());
    const long status = state.head.status;
    // 307 and 308 skip this branch and repeat the method and the body.
    if (status == 301 || status == 302 || status == 303) {
      // The redirected request is a GET without the body (HEAD stays HEAD).
      if (method != "GET" && method != "HEAD") method = "GET";
      if (sendBody) std::erase_if(headers, [](const auto& hd) { return hd.first == "Content-Type"; });
      sendBody = false;
    }
    // The port is part of the comparison, so going from https to http on one host (443 to 80) also
    // drops these headers. They stay dropped if a later hop leads back.
    if (nextTarget->hostPort != currentHost) {
      std::erase_if(headers, [](const auto& hd) { return IsCredentialHeader(hd.first); });
    }
    currentURL = nextTarget->wireURL;
    currentHost = nextTarget->hostPort;
  }
}

}  // namespace velmora::httpclient
