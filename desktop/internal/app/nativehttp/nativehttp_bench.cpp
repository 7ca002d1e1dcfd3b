// The cost of a native request as the page makes it (JSON arguments in,
// JSON answer out, Base64 both ways) against the same requests made with a
// bare libcurl handle, both over kept-alive connections to a local server.
// Prints per-request wall time (p50, p99, mean) and the process's CPU time
// over all threads per request.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/app/nativehttp/nativehttp.h"
#include "internal/httpclient/test_server.h"
#include "internal/base/base64.h"

namespace velmora::app::nativehttp {
namespace {

constexpr int kRequests = 200;

// User plus system time of the whole process. The test server runs in this process too, so its
// work counts in both measurements.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// All in microseconds per request. cpuUs is an average over the run, as CPU time is read only
// before and after it.
struct Figures {
  double p50Us, p99Us, meanUs, cpuUs;
};

// Runs the request kRequests times, one after another. The 20 warm-up calls come before the first
// CPU reading and their results are ignored; a failure after that ends the program, since figures
// with failed requests would mean nothing.
Figures Measure(const std::function<bool(int)>& one) {
  for (int i = 0; i < 20; ++i) one(i);  // warm the connection and caches
  std::vector<double> times;
  const double cpu0 = CpuSeconds();
  for (int i = 0; i < kRequests; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!one(i)) {
      std::fprintf(stderr, "request %d failed\n", i);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Seconds for the whole run become microseconds for one request: 0.1 s over 200 requests is 500
  // us.
  const double cpu = (CpuSeconds() - cpu0) / kRequests * 1e6;
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : times) sum += t;
  // With 200 times sorted upward, p50 is the one at index 100 and p99 the one at index 198, the
  // second slowest.
  return {sorted[sorted.size() / 2], sorted[sorted.size() * 99 / 100], sum / double(times.size()), cpu};
}

// libcurl takes any return value other than the number of bytes offered as a failed write and ends
// the transfer. Zeros of the same length are stored in place of the data, enough for the size
// check afterwards.
size_t Discard(char*, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(size * count, '\0');
  return size * count;
}

int Run() {
  // Only the answer to a request without a body. Both measurements send 1 KiB, which the server
  // echoes.
  const std::string payload(4096, 'p');
  httpclient::testing::Server server([&](const httpclient::testing::Request& req, httpclient::testing::Server&) {
    return httpclient::testing::Response{200, {{"Content-Type", "application/json"}}, req.body.empty() ? payload : req.body};
  });
  if (!server.ok()) return 1;
  const std::string url = server.Base() + "/api/v1/bench";
  const std::string body(1024, 'q');

  auto client = Client::New(DesktopUserAgent("1.0.3"));
  const std::string argsText = base::WriteJson(base::Json{{"url", url},
                                                          {"method", "POST"},
                                                          {"headers", {{"content-type", "application/json"}}},
                                                          {"bodyBase64", base::Base64Encode(body)},
                                                          {"timeoutMs", 30000}});
  // The arguments are parsed and the answer serialized on every call, so the JSON and Base64 work
  // is part of the time.
  Figures native = Measure([&](int) {
    auto req = ParseRequest(argsText);
    if (!req.ok()) return false;
    auto res = client->Do(*req);
    if (!res.ok()) return false;
    return !base::WriteJson(res->ToJson()).empty();
  });

  // One handle serves all calls, which lets libcurl keep its connection open between them.
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A name with nothing after the colon removes the header, so libcurl cannot send "Expect:
  // 100-continue" and wait for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  std::string sink;
  Figures bare = Measure([&](int) {
    sink.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps this pointer without copying the data, so body must outlive the transfers. The
    // same holds for the header list, which is freed only after the last one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    return curl_easy_perform(h) == CURLE_OK && sink.size() == body.size();
  });
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  std::printf("%d POST requests (1 KiB body each way) to a local server, per request:\n", kRequests);
  std::printf("  %-26s p50 %7.1f us  p99 %7.1f us  mean %7.1f us  cpu %7.1f us\n", "DoHTTPRequest (JSON in/out)",
              native.p50Us, native.p99Us, native.meanUs, native.cpuUs);
  std::printf("  %-26s p50 %7.1f us  p99 %7.1f us  mean %7.1f us  cpu %7.1f us\n", "bare libcurl handle", bare.p50Us,
              bare.p99Us, bare.meanUs, bare.cpuUs);
  std::printf("  overhead: p50 %+.1f us (%.2fx), mean %+.1f us, cpu %+.1f us\n", native.p50Us - bare.p50Us,
              native.p50Us / bare.p50Us, native.meanUs - bare.meanUs, native.cpuUs - bare.cpuUs);
  return 0;
}

}  // namespace
}  // namespace velmora::app::nativehttp

int main() { return velmora::app::nativehttp::Run(); }
