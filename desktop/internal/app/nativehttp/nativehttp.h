// Native HTTP for the page: the page hands its API and media requests to the
// host, which performs them with the program's HTTP client over one in-memory
// cookie jar shared by every request of the process. Bodies travel as
// standard Base64.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/httpclient/httpclient.h"

namespace velmora::app::nativehttp {

struct NativeHTTPRequest {
  std::string url;
  std::string method;
  // Header name to one value, in the order the page gave them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bodyBase64;
  int64_t timeoutMs = 0;
};

struct NativeHTTPResponse {
  std::string url;
  int64_t status = 0;
  // Canonical header name to its values, in the order they arrived.
  std::map<std::string, std::vector<std::string>> headers;
  std::string bodyBase64;

  // {"url", "status", "headers", "bodyBase64"}.
  base::Json ToJson() const;
};

// Decodes the request object: keys match ignoring case, absent keys and nulls
// give empty values, a value of the wrong type is an error. A plain function
// over the JSON text so that it can be driven with arbitrary bytes.
base::Result<NativeHTTPRequest> ParseRequest(std::string_view jsonText);
base::Result<NativeHTTPRequest> RequestFromJson(const base::Json& json);

// First letter and every letter after "-" upper-case, the rest lower-case.
std::string CanonicalHeaderKey(std::string_view name);

// "Velmora Desktop (Windows) <version>", or without the version when blank.
std::string DesktopUserAgent(std::string_view appVersion);

struct Limits {
  // Time limit of a request whose "timeoutMs" is 0 or less.
  std::chrono::milliseconds defaultTimeout{30000};
  int maxRedirects = 10;
  // Larger response bodies end the request with an error instead of being
  // held in memory: the page keeps bodies whole on both sides of the bridge.
  size_t maxResponseBody = size_t(128) << 20;
  // Requests with more headers, or more header bytes (names and values), are
  // refused before anything is sent; browsers and servers hold far fewer.
  size_t maxRequestHeaders = 100;
  size_t maxRequestHeaderBytes = size_t(64) << 10;
};

// A request checked and put into the form the transfer sends.
struct PreparedRequest {
  std::string url;       // the page's URL, trimmed; error texts and the response name it
  std::string wireURL;   // what the transfer asks for
  std::string hostPort;  // lower-cased host and port, to tell a redirect to another host
  std::string method;    // an upper-case token
  // Canonical names, each once, with the program's User-Agent where the page gave none.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // positive
};

// Checks the URL, method, headers and body of a request and fills in the
// defaults, without sending anything.
base::Result<PreparedRequest> PrepareRequest(const NativeHTTPRequest& request, const std::string& userAgent,
                                             const Limits& limits);

// The process's cookie jar and the transfer client whose idle handles keep
// their connections for reuse. Safe for concurrent use.
class Client {
 public:
  static std::shared_ptr<Client> New(std::string userAgent, Limits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every status code is an answer; only a failure to build, send or read the
  // request is an error. The request ends early, with ctx's error as the
  // cause, when ctx ends: the program's quit does not wait for a server that
  // never answers.
  base::Result<NativeHTTPResponse> Do(const NativeHTTPRequest& request,
                                      const base::Context& ctx = base::Context::Background());

  const std::string& UserAgent() const { return userAgent_; }

 private:
  Client(std::string userAgent, Limits limits);

  std::string userAgent_;
  Limits limits_;
  std::shared_ptr<httpclient::CookieJar> jar_;
  std::unique_ptr<httpclient::Client> http_;
};

}  // namespace velmora::app::nativehttp
