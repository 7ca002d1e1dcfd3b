// The small HTTP client the updater fetches its feed and packages with: GET
// only, a time limit that covers the whole body, cancellation through the
// caller's context, and the answer's status line for error texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::updater {

struct HttpStatus {
  int code = 0;
  std::string text;  // the status line's code and reason, "503 Service Unavailable"

  bool ok() const { return code >= 200 && code <= 299; }
};

struct HttpClientOptions {
  // Covers the whole request, body included.
  std::chrono::milliseconds timeout{30000};
  // Whether http:// is followed at all (redirects included); https always is.
  bool allowPlainHttp = false;
};

class HttpClient {
 public:
  using BodySink = std::function<base::Error(std::string_view chunk)>;
  virtual ~HttpClient() = default;
  // GETs url. The body of a 2xx answer goes to sink piece by piece (an error
  // from the sink ends the transfer and is returned); other answers' bodies
  // are dropped and only their status is returned.
  virtual base::Result<HttpStatus> Get(const base::Context& ctx, const std::string& url, const BodySink& sink) = 0;
};

// The client over the program's HTTP client; redirects are followed (at most 10).
std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options);

}  // namespace velmora::updater
