// The program's one HTTP client over libcurl, used by the page's native
// requests, the update feed and the room-token preflight. Each caller keeps
// its own limits and error texts; this layer does the transfer itself: the
// request line and headers exactly as given, redirects, one time limit over
// the whole exchange, cancellation, the body streamed to the caller, cookies
// shared through a jar, and connection reuse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An in-memory cookie jar (with the DNS and TLS session caches): every
// client given the same jar sends the cookies any of them received, from any
// thread. Nothing is ever written to disk.
class CookieJar {
 public:
  static std::shared_ptr<CookieJar> New();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  CookieJar();
  std::unique_ptr<Impl> impl_;
};

struct Options {
  // Schemes the request and every redirect may use ("http,https" or "https").
  std::string protocols = "http,https";
  // When false a redirect is the answer; when true up to maxRedirects are
  // followed and one more is an error.
  bool followRedirects = true;
  int maxRedirects = 10;
  std::shared_ptr<CookieJar> cookies;  // none: no cookies kept between requests
  // Transfer handles kept between requests so their connections are reused.
  size_t idleHandles = 0;
};

struct Request {
  std::string method = "GET";  // an upper-case token
  std::string url;             // absolute http or https URL in its wire form
  std::string displayURL;      // what error texts name (access tokens redacted); url when empty
  // Canonical names, each once, sent as given and nothing else: no default
  // Accept, Expect or form Content-Type. An empty value sends an empty header.
  Headers headers;
  // Sent when not empty; POST, PUT and PATCH send an empty one as such.
  std::string body;
  // Covers the whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{30000};
  // Ends the transfer when it ends; its deadline also bounds the time limit.
  const base::Context* ctx = nullptr;
  // The content codings asked for and decoded ("" for every one the
  // transfer knows); none: no Accept-Encoding and the body as sent.
  std::optional<std::string> acceptEncoding;
  // Called once, when the request's head has gone out or the exchange failed
  // before that.
  std::function<void()> onSent;
};

struct Head {
  long status = 0;
  std::string statusText;  // the status line's code and reason, "503 Service Unavailable"
  Headers headers;         // canonical names in arrival order
};

// Takes the final answer's body piece by piece (never a followed redirect's);
// an error stops the transfer and is returned as it is.
using BodySink = std::function<base::Error(const Head& head, std::string_view chunk)>;

struct [[nodiscard]] Outcome {
  enum class Stage {
    kNone,     // success
    kCreate,   // the transfer could not be set up
    kRequest,  // no final answer: connect, send, head, redirect
    kBody,     // the final answer's head came, its body broke off
  };
  Stage stage = Stage::kNone;
  // kCreate: the cause. kRequest and kBody: `Get "url": cause` (a context's
  // error kept as the cause). A sink's error as the sink gave it.
  base::Error error;
  std::string cause;    // the transfer's own text for kRequest and kBody (an ended context's error)
  bool bySink = false;  // the sink stopped the transfer
  Head head;            // the final answer's, also when its body broke off

  bool ok() const { return error.ok(); }
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe for concurrent use.
  Outcome Do(const Request& request, const BodySink& sink);

 private:
  void* TakeHandle();
  void ReturnHandle(void* handle);

  Options options_;
  std::mutex idleMu_;
  std::vector<void*> idle_;
};

// First letter and every letter after "-" upper-case, the rest lower-case.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of a status code ("" when it has none here).
std::string_view StatusReason(long code);

// "Get", "Post": the form error texts name the method in.
std::string MethodWord(std::string_view method);

// Scheme of an absolute URL (lower-cased); empty for a relative reference.
// Fails ("missing protocol scheme") for a text that starts with ":".
base::Result<std::string> SchemeOf(const std::string& url);

struct Target {
  std::string wireURL;   // spaces and bytes outside ASCII after the authority escaped
  std::string hostPort;  // lower-cased host with its port (the scheme's default when absent)
};

// Checks a URL and gives the form the transfer sends.
base::Result<Target> ParseTarget(const std::string& url);

}  // namespace velmora::httpclient
