/*
 * Adapts the shared HTTP client to the updater's Get: it builds one request per call, passes the
 * body of a 2xx answer to the caller's sink chunk by chunk, and turns the outcome into a status or
 * an error.
 */
#include "internal/updater/http_client.h"

#include "internal/base/strings.h"
#include "internal/httpclient/httpclient.h"

namespace velmora::updater {

namespace {

class FeedHttpClient : public HttpClient {
 public:
  explicit FeedHttpClient(const HttpClientOptions& o) : options_(o), http_(ClientOptions(o)) {}

  base::Result<HttpStatus> Get(const base::Context& ctx, const std::string& url, const BodySink& sink) override {
    httpclient::Request req;
    req.url = url;
    req.headers = {{"User-Agent", "VelmoraDesktop-Updater"}};
    req.timeout = options_.timeout;
    req.ctx = &ctx;
    req.acceptEncoding = "";
    auto outcome = http_.Do(req, [&](const httpclient::Head& head, std::string_view chunk) {
      // Only a successful answer's body is the caller's.
      if (head.status < 200 || head.status > 299 || !sink) return base::Error();
      // The sink's error goes back through the client, which is how the manifest size cap reaches
      // Check.
      return sink(chunk);
    });
    if (!outcome.ok()) return outcome.error;
    // An answer such as 404 is a value here, not an error, so the caller has to test the status
    // too.
    return HttpStatus{int(outcome.head.status), outcome.head.statusText};
  }

 private:
  static httpclient::Options ClientOptions(const HttpClientOptions& o) {
    httpclient::Options options;
    options.protocols = o.allowPlainHttp ? "http,https" : "https";
    options.followRedirects = true;
    options.maxRedirects = 10;
    return options;
  }

  HttpClientOptions options_;
  httpclient::Client http_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_shared<FeedHttpClient>(options);
}

}  // namespace velmora::updater
