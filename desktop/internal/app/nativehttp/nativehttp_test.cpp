/*
 * Drives Client::Do against a local server and checks both what the server received and what the
 * page would get back. Route picks the answer by path, and some paths echo the request in their
 * body or headers, which is how a test sees what was sent. The fixture gives each test a fresh
 * server and client, so cookies, connections and counters start empty. The last tests call
 * ParseRequest, PrepareRequest and ToJson directly and need no server.
 */
#include "internal/app/nativehttp/nativehttp.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include "internal/httpclient/test_server.h"
#include "internal/base/base64.h"
#include "internal/base/strings.h"

namespace velmora::app::nativehttp {
namespace {

using httpclient::testing::Request;
using httpclient::testing::Response;
using httpclient::testing::Server;

// Window bits of 31 mean the largest window, 15, plus 16 for a gzip header instead of a zlib one.
// The buffer is sized from deflateBound, so a single deflate call with Z_FINISH completes the
// stream, and total_out then gives its true length.
std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A body that is not Base64 becomes a visible text, so the comparison fails with a readable
// message.
std::string Body(const NativeHTTPResponse& r) { return base::Base64Decode(r.bodyBase64).ValueOr("<bad base64>"); }

// Only the URL is set: the blank method becomes GET and the timeout of 0 becomes the default of 30
// seconds.
NativeHTTPRequest Get(const std::string& url) {
  NativeHTTPRequest r;
  r.url = url;
  return r;
}

// The answers the tests need, by path.
Response Route(const Request& req, Server& server) {
  const std::string& t = req.target;
  if (t == "/set-cookie") return {200, {{"Set-Cookie", "session=abc123; Path=/; HttpOnly"}}, "set"};
  // Returns the body unchanged and reports method, content type and length in headers. "none"
  // tells an absent header from one that was sent empty.
  if (t == "/echo") {
    Response r{200, {{"Content-Type", "application/octet-stream"}}, req.body};
    r.headers.push_back({"X-Method", req.method});
    r.headers.push_back({"X-Had-Content-Type", req.HasHeader("content-type") ? req.Header("content-type") : "none"});
    r.headers.push_back({"X-Content-Length", req.HasHeader("content-length") ? req.Header("content-length") : "none"});
    return r;
  }
  if (t == "/headers") {
    std::string text;
    // One "name=value" line per header, with the names in lower case. A search that ends in "\n"
    // therefore checks the whole value, not just its start.
    for (auto& [k, v] : req.headers) text += k + "=" + v + "\n";
    // The names are in mixed case on purpose, to show that the client makes them canonical and
    // joins the two X-Multi values.
    return {200, {{"X-Multi", "one"}, {"x-multi", "two"}, {"content-TYPE", "text/plain"}}, text};
  }
  if (t == "/slow") {
    // Far longer than any limit or cancellation used on this path, so a request that ends early
    // did so on the client's side.
    server.HoldFor(std::chrono::seconds(20));
    return {200, {}, "late"};
  }
  if (t == "/stall-body") {
    // The body is 1000 bytes but stops after 10, which leaves the client with a status and
    // headers, waiting for the rest.
    Response r{200, {}, std::string(1000, 'x')};
    r.stallAfterBodyBytes = 10;
    return r;
  }
  if (t == "/gzip") return {200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, Gzip("hello gzip world")};
  if (t == "/no-content") return {204, {}, ""};
  if (t == "/fail") return {500, {}, "boom"};
  if (t == "/big") return {200, {}, std::string(5000, 'b')};
  if (base::HasPrefix(t, "/redirect?to=")) {
    // The request picks the redirect's status through X-Status, so one path serves 302, 303, 307
    // and 308.
    int status = req.Header("x-status").empty() ? 302 : std::stoi(req.Header("x-status"));
    return {status, {{"Location", t.substr(std::string("/redirect?to=").size())}}, ""};
  }
  // Redirects to itself, so only the client's limit on redirects ends the chain.
  if (base::HasPrefix(t, "/loop")) return {302, {{"Location", "/loop"}}, ""};
  // Dropping the 3 characters of "/n/" leaves the number: "/n/7" answers "body of 7:" and then the
  // request's body.
  if (base::HasPrefix(t, "/n/")) return {200, {}, "body of " + t.substr(3) + ":" + req.body};
  return {404, {}, "not found"};
}

class NativeHTTP : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a server that did not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  // Declared before client_, so the client is destroyed first and the server is still there while
  // it closes its connections.
  Server server_{Route};
  std::shared_ptr<Client> client_ = Client::New(DesktopUserAgent("1.0.3"));
};

TEST_F(NativeHTTP, CookieFromOneResponseIsSentByARequestOnAnotherThread) {
  auto set = client_->Do(Get(server_.Base() + "/set-cookie"));
  ASSERT_TRUE(set.ok()) << set.error().message();
  // Running on another thread shows that the cookies belong to the client and not to the thread
  // that received them.
  auto later = std::async(std::launch::async, [&] { return client_->Do(Get(server_.Base() + "/headers")); }).get();
  ASSERT_TRUE(later.ok()) << later.error().message();
  // The newline right after the value shows that only the pair is sent back, without Path or
  // HttpOnly.
  EXPECT_NE(Body(*later).find("cookie=session=abc123\n"), std::string::npos) << Body(*later);

  // The jar belongs to the client: another one starts empty.
  auto other = Client::New("x")->Do(Get(server_.Base() + "/headers"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(Body(*other).find("cookie="), std::string::npos);
}

TEST_F(NativeHTTP, BinaryBodyOfEveryByteValueRoundTrips) {
  std::string bytes;
  // 256 leaves 1 when divided by 3, so each round shifts the bytes by one place within Base64's
  // groups of three, and every value is tried in every place. The total of 1024 bytes also leaves
  // 1 over, which needs padding.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  }
  NativeHTTPRequest req = Get(server_.Base() + "/echo");
  // Lower case with spaces around it, to show that the method is trimmed and made upper case.
  req.method = " post ";
  req.bodyBase64 = base::Base64Encode(bytes);
  auto res = client_->Do(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Body(*res), bytes);
  EXPECT_EQ(res->headers["X-Method"], std::vector<std::string>{"POST"});
  // No form content type or other header the page did not give.
  EXPECT_EQ(res->headers["X-Had-Content-Type"], std::vector<std::string>{"none"});
  EXPECT_EQ(res->url, server_.Base() + "/echo");
}

TEST_F(NativeHTTP, MethodsAndBodies) {
  // wantLength is the Content-Length the server saw. An empty POST must state 0, while GET and
  // DELETE without a body must not send the header.
  struct Case {
    const char* method;
    std::string body;
    const char* wantMethod;
    const char* wantLength;
  } cases[] = {
      {"", "", "GET", "none"},
      {"POST", "", "POST", "0"},       // an empty POST says so
      {"put", "abc", "PUT", "3"},
      {"DELETE", "", "DELETE", "none"},
  };
  for (const auto& c : cases) {
    NativeHTTPRequest req = Get(server_.Base() + "/echo");
    req.method = c.method;
    req.bodyBase64 = base::Base64Encode(c.body);
    auto res = client_->Do(req);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().message();
    EXPECT_EQ(res->headers["X-Method"], std::vector<std::string>{c.wantMethod}) << c.method;
    EXPECT_EQ(res->headers["X-Content-Length"], std::vector<std::string>{c.wantLength}) << c.method;
    EXPECT_EQ(Body(*res), c.body) << c.method;
  }
  // A GET of this path gives 5000 bytes. For HEAD the client must return the status with an empty
  // body and not wait for one.
  NativeHTTPRequest head = Get(server_.Base() + "/big");
  head.method = "HEAD";
  auto res = client_->Do(head);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->bodyBase64, "");
}

TEST_F(NativeHTTP, HeadersAreCanonicalAndTheUserAgentIsAddedOnlyWhenMissing) {
  NativeHTTPRequest req = Get(server_.Base() + "/headers");
  // The first two become one X-Custom with the later value, 2, and the blank name is skipped
  // without an error.
  req.headers = {{"x-custom", "1"}, {"X-CUSTOM", "2"}, {" ", "ignored"}};
  auto res = client_->Do(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  std::string seen = Body(*res);
  EXPECT_NE(seen.find("user-agent=Velmora Desktop (Windows) 1.0.3\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("x-custom=2\n"), std::string::npos) << seen;
  // The page gave neither header, so neither may be sent. The search cannot hit
  // "accept-encoding=gzip", where a "-" follows "accept".
  EXPECT_EQ(seen.find("accept="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("expect="), std::string::npos) << seen;
  EXPECT_EQ(res->headers["X-Multi"], (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(res->headers["Content-Type"], std::vector<std::string>{"text/plain"});

  // The lower-case name still counts as the page's own User-Agent, so the program's is not added.
  req.headers = {{"user-agent", "PageAgent/2"}};
  res = client_->Do(req);
  ASSERT_TRUE(res.ok());
  EXPECT_NE(Body(*res).find("user-agent=PageAgent/2\n"), std::string::npos) << Body(*res);
  EXPECT_EQ(DesktopUserAgent("  "), "Velmora Desktop (Windows)");

  // A header that would break the request line is refused, not sent.
  req.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  res = client_->Do(req);
  ASSERT_FALSE(res.ok());
  // The text says "perform request" although PrepareRequest refuses the value before anything is
  // sent.
  EXPECT_TRUE(base::HasPrefix(res.error().message(), "perform request: ")) << res.error().message();
}

TEST_F(NativeHTTP, StatusCodesAreAnswersAndGzipIsDecoded) {
  auto noContent = client_->Do(Get(server_.Base() + "/no-content"));
  ASSERT_TRUE(noContent.ok());
  EXPECT_EQ(noContent->status, 204);
  EXPECT_EQ(noContent->bodyBase64, "");
  auto fail = client_->Do(Get(server_.Base() + "/fail"));
  // A 500 is still a successful call; the page learns of it from the status.
  ASSERT_TRUE(fail.ok());
  EXPECT_EQ(fail->status, 500);
  EXPECT_EQ(Body(*fail), "boom");

  auto gz = client_->Do(Get(server_.Base() + "/gzip"));
  ASSERT_TRUE(gz.ok()) << gz.error().message();
  EXPECT_EQ(Body(*gz), "hello gzip world");
  // Both headers describe the compressed bytes and would be wrong for the decoded body.
  EXPECT_EQ(gz->headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(gz->headers.count("Content-Length"), 0u);

  // A page that names its own encodings gets the bytes as sent.
  NativeHTTPRequest raw = Get(server_.Base() + "/gzip");
  raw.headers = {{"Accept-Encoding", "gzip"}};
  auto rawRes = client_->Do(raw);
  ASSERT_TRUE(rawRes.ok());
  // Compressing the same text again with the same settings gives the same bytes, so this shows the
  // body came through undecoded.
  EXPECT_EQ(Body(*rawRes), Gzip("hello gzip world"));
  EXPECT_EQ(rawRes->headers["Content-Encoding"], std::vector<std::string>{"gzip"});
}

TEST_F(NativeHTTP, FailuresGiveTheirTexts) {
  // Stopping a server that had started yields an address where nothing listens. Base is read
  // before Stop so that the port is known.
  Server closed(Route);
  const std::string refusedBase = closed.Base();
  closed.Stop();
  // A limit of 1000 makes the 5000 bytes of /big fail, while the 1000 bytes announced by
  // /stall-body would just fit, so that case can fail only by its timeout.
  auto shortClient = Client::New("ua", Limits{.maxResponseBody = 1000});

  // A timeoutMs of 0 leaves the default limit; the two cases that wait on the server set 300 ms.
  // Only the start of each text is compared, because the rest may depend on the system.
  struct Case {
    std::string url;
    std::string bodyBase64;
    std::string method;
    int64_t timeoutMs;
    std::string wantPrefix;
  } cases[] = {
      {"   ", "", "", 0, "request url is empty"},
      {"ftp://127.0.0.1/x", "", "", 0, "unsupported request scheme: ftp"},
      {"/api/relative", "", "", 0, "unsupported request scheme: "},
      {"://nothing", "", "", 0, "parse request url: parse \"://nothing\": missing protocol scheme"},
      {"http://bad host/", "", "", 0, "parse request url: "},
      {"http://127.0.0.1:99999/", "", "", 0, "parse request url: "},
      {server_.Base() + "/echo", "not base64!", "POST", 0, "decode request body: illegal base64 data at input byte 3"},
      {server_.Base() + "/echo", "", "GE T", 0, "create request: invalid method \"GE T\""},
      {refusedBase + "/x", "", "", 0, "perform request: Get \"" + refusedBase + "/x\": "},
      {server_.Base() + "/slow", "", "", 300, "perform request: Get \"" + server_.Base() + "/slow\": "},
      {server_.Base() + "/stall-body", "", "", 300, "read response body: "},
      {server_.Base() + "/big", "", "", 0, "read response body: response body exceeds 1000 bytes"},
      {server_.Base() + "/loop", "", "", 0, "perform request: Get \"" + server_.Base() + "/loop\": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    NativeHTTPRequest req = Get(c.url);
    req.bodyBase64 = c.bodyBase64;
    req.method = c.method;
    req.timeoutMs = c.timeoutMs;
    auto start = std::chrono::steady_clock::now();
    auto res = shortClient->Do(req);
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_TRUE(base::HasPrefix(res.error().message(), c.wantPrefix)) << c.url << ": " << res.error().message();
    if (c.timeoutMs > 0) {
      EXPECT_NE(res.error().message().find("timed out"), std::string::npos) << res.error().message();
      // 5 seconds is well below both the server's hold of 20 seconds and the default limit of 30,
      // so passing shows that the 300 ms were applied.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
  }
}

// The program's quit ends the context its requests run under: a request
// still waiting for its answer, or for the rest of a body, ends at once with
// that as its cause, long before its own time limit.
TEST_F(NativeHTTP, AnEndedContextEndsTheRequestWhereverItWaits) {
  struct Case {
    std::string path;
    std::string want;
    // Where the request waits: the server has read it, or has sent the
    // head and the first body bytes (already in the client's socket).
    size_t (Server::*reached)() const;
  } cases[] = {
      {"/slow", "perform request: Get \"" + server_.Base() + "/slow\": context canceled", &Server::requests},
      {"/stall-body", "read response body: context canceled", &Server::stalls},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Read before the request starts, or its arrival could be missed. The loop waits for a change
    // and not for a fixed number, because both cases use the same server.
    const size_t before = (server_.*c.reached)();
    // The task holds its own ctx, since Do passes on the context's address and it must stay valid
    // until the call returns.
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return client_->Do(Get(server_.Base() + c.path), ctx); });
    const auto arrived = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((server_.*c.reached)() == before && std::chrono::steady_clock::now() < arrived) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Tells a request that never arrived from one that arrived in time, as the loop above ends in
    // both cases.
    ASSERT_GT((server_.*c.reached)(), before) << c.path;
    const auto ended = std::chrono::steady_clock::now();
    cancel();
    // Allows 5 seconds, less than the server's hold and the default limit, so only the
    // cancellation can explain an end in time. If this fails, the test still waits for the task,
    // because a future from std::async joins when destroyed.
    ASSERT_EQ(pending.wait_until(ended + std::chrono::seconds(5)), std::future_status::ready) << c.path;
    auto res = pending.get();
    ASSERT_FALSE(res.ok()) << c.path;
    EXPECT_EQ(res.error().message(), c.want);
  }
}

TEST_F(NativeHTTP, AccessTokensNeverAppearInErrorTexts) {
  // A refused connection gives an error text that names the URL, which is where the token would
  // show.
  Server closed(Route);
  const std::string url = closed.Base() + "/rtc?access_token=secret-token&x=1";
  closed.Stop();
  auto res = client_->Do(Get(url));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().find("secret-token"), std::string::npos) << res.error().message();
}

TEST_F(NativeHTTP, RedirectsFollowTheMethodRulesAndDropCredentialsForAnotherHost) {
  // A second loopback address, so that the target differs in host and not only in port.
  Server other(Route, "127.0.0.2");
  ASSERT_TRUE(other.ok());

  // A 302 or 303 after a POST is followed with a GET without a body, whichever host it leads to is
  // not varied there; the 308 case goes to the other host and still keeps method and body.
  struct Case {
    std::string to;
    const char* status;
    const char* wantMethod;
    std::string wantBody;
  } cases[] = {
      {server_.Base() + "/echo", "302", "GET", ""},
      {server_.Base() + "/echo", "303", "GET", ""},
      {server_.Base() + "/echo", "307", "POST", "payload"},  // 307 and 308 keep method and body
      {other.Base() + "/echo", "308", "POST", "payload"},
  };
  for (const auto& c : cases) {
    NativeHTTPRequest req = Get(server_.Base() + "/redirect?to=" + c.to);
    req.method = "POST";
    req.bodyBase64 = base::Base64Encode("payload");
    req.headers = {{"X-Status", c.status}};
    auto res = client_->Do(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    // The answer names the URL the page asked for, not the redirect's target.
    EXPECT_EQ(res->url, req.url);
    EXPECT_EQ(res->headers["X-Method"], std::vector<std::string>{c.wantMethod}) << c.status;
    EXPECT_EQ(Body(*res), c.wantBody) << c.status;
  }

  // What the target saw, through the header echo.
  for (const auto& [base, wantAuth] : {std::pair{server_.Base(), true}, std::pair{other.Base(), false}}) {
    // Without X-Status this is a 302. The Authorization and Cookie headers set by the page must
    // reach a target on the same host and must be gone when the redirect leads to the other one.
    NativeHTTPRequest req = Get(server_.Base() + "/redirect?to=" + base + "/headers");
    req.headers = {{"Authorization", "Bearer first-host-token"}, {"Cookie", "manual=1"}};
    auto res = client_->Do(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    std::string seen = Body(*res);
    EXPECT_EQ(seen.find("authorization=Bearer first-host-token") != std::string::npos, wantAuth) << base << "\n" << seen;
    EXPECT_EQ(seen.find("cookie=manual=1") != std::string::npos, wantAuth) << base << "\n" << seen;
  }
}

TEST_F(NativeHTTP, FiftyConcurrentRequestsEachGetTheirOwnBody) {
  constexpr int kCount = 50;
  std::vector<std::future<base::Result<NativeHTTPResponse>>> futures;
  for (int i = 0; i < kCount; ++i) {
    // i is captured by value because the loop moves on while the task runs. Captures by reference
    // are fine for the rest, which outlives the tasks.
    futures.push_back(std::async(std::launch::async, [&, i] {
      NativeHTTPRequest req = Get(server_.Base() + "/n/" + std::to_string(i));
      req.method = "POST";
      // Length and letter both depend on i, so a mixed-up body shows: request 27 sends 127 times
      // 'b'.
      req.bodyBase64 = base::Base64Encode(std::string(size_t(100 + i), char('a' + i % 26)));
      return client_->Do(req);
    }));
  }
  for (int i = 0; i < kCount; ++i) {
    auto res = futures[size_t(i)].get();
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().message();
    EXPECT_EQ(Body(*res), "body of " + std::to_string(i) + ":" + std::string(size_t(100 + i), char('a' + i % 26)));
  }
}

TEST_F(NativeHTTP, ConnectionsAreReusedAcrossRequests) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client_->Do(Get(server_.Base() + "/n/" + std::to_string(i))).ok());
  // The requests run one after another, so each finds the connection of the one before it idle,
  // and the server must have accepted only one.
  EXPECT_EQ(server_.connections(), 1u);
}

TEST(NativeHTTPRequestDecoding, KeysMatchAnyCaseAndWrongTypesAreErrors) {
  auto r = ParseRequest(R"({"URL":"http://x/","Method":"post","HEADERS":{"A":"1","b":null},"bodybase64":"YQ==","TimeoutMS":5})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->url, "http://x/");
  // Decoding leaves the value as given; trimming and upper case come later, in PrepareRequest.
  EXPECT_EQ(r->method, "post");
  EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"b", ""}}));
  EXPECT_EQ(r->bodyBase64, "YQ==");
  EXPECT_EQ(r->timeoutMs, 5);

  auto empty = ParseRequest("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->url, "");
  EXPECT_EQ(empty->timeoutMs, 0);

  // The texts are compared whole. A nested value is named by its path, as in "headers.A".
  const std::pair<const char*, const char*> bad[] = {
      {R"({"url":5})", "json: cannot unmarshal number into field url of type string"},
      {R"({"headers":["a"]})", "json: cannot unmarshal array into field headers of type map of strings"},
      {R"({"headers":{"A":1}})", "json: cannot unmarshal number into field headers.A of type string"},
      {R"({"timeoutMs":1.5})", "json: cannot unmarshal number into field timeoutMs of type int64"},
      {R"("text")", "json: cannot unmarshal string into object"},
  };
  for (auto [text, want] : bad) {
    auto res = ParseRequest(text);
    ASSERT_FALSE(res.ok()) << text;
    EXPECT_EQ(res.error().message(), want);
  }
  EXPECT_FALSE(ParseRequest("{").ok());
  EXPECT_EQ(CanonicalHeaderKey("x-rEQUEST-id"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("user-agent"), "User-Agent");
}

// Any time limit the page gives leaves a deadline the clock can count down
// to: one too long to add to the clock's time is held to the longest the
// transfer takes, instead of wrapping into the past.
TEST(NativeHTTPRequestPreparation, TimeLimits) {
  // 0 and below give the default of 30000 ms, and 15000 is kept. The last two are held to
  // 2147483647 ms, about 24.8 days. INT64_MAX / 1000 would still be too long for a clock that
  // counts nanoseconds in 64 bits, although it fits as milliseconds.
  const struct {
    int64_t timeoutMs;
    int64_t want;
  } cases[] = {{0, 30000}, {-5, 30000}, {15000, 15000}, {INT64_MAX, 2147483647}, {INT64_MAX / 1000, 2147483647}};
  for (const auto& c : cases) {
    NativeHTTPRequest req{.url = "http://127.0.0.1:1/x", .timeoutMs = c.timeoutMs};
    auto prepared = PrepareRequest(req, "ua", Limits{});
    ASSERT_TRUE(prepared.ok()) << c.timeoutMs;
    EXPECT_EQ(prepared->timeout.count(), c.want) << c.timeoutMs;
    // A sum that had wrapped would lie in the past. The shortest timeout here is 15 seconds, so
    // the moment between the two clock readings does not matter.
    EXPECT_GT(std::chrono::steady_clock::now() + prepared->timeout, std::chrono::steady_clock::now()) << c.timeoutMs;
  }
}

// Headers the page hands over are checked before anything is sent: control
// characters in a value, and more headers or header bytes than any real
// request has, are refused at once (a flood of headers is not worked through).
TEST(NativeHTTPRequestPreparation, HeaderValuesAndAmountsAreChecked) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Headers many;
  // All names differ, so without the early count the merging loop would compare each with all
  // earlier ones, about 20 billion comparisons in all.
  for (int i = 0; i < 200000; ++i) many.emplace_back("X-H" + std::to_string(i), "v");
  // Exactly the default limit, which must still be accepted.
  Headers atLimit(many.begin(), many.begin() + 100);
  const struct {
    // In the last case the 70000 bytes of the value and the 5 of "X-Big" make 70005, above the
    // limit of 65536.
    const char* name;
    Headers headers;
    const char* wantPrefix;  // nullptr: accepted
  } cases[] = {
      {"tab and bytes of other encodings", {{"X-Ok", "a\tb \xD0\xAF"}}, nullptr},
      {"carriage return", {{"X-Bad", "a\rb"}}, "perform request: Get \"http://127.0.0.1:1/x\": invalid header field value for \"X-Bad\""},
      {"line feed", {{"X-Bad", "a\nb"}}, "perform request: Get \"http://127.0.0.1:1/x\": invalid header field value for \"X-Bad\""},
      {"0x01", {{"X-Bad", "a\x01b"}}, "perform request: Get \"http://127.0.0.1:1/x\": invalid header field value for \"X-Bad\""},
      {"0x7F", {{"X-Bad", "a\x7F"}}, "perform request: Get \"http://127.0.0.1:1/x\": invalid header field value for \"X-Bad\""},
      {"a hundred headers", atLimit, nullptr},
      {"200000 headers", many, "create request: 200000 headers, at most 100 allowed"},
      {"one huge value", {{"X-Big", std::string(70000, 'v')}}, "create request: headers of 70005 bytes, at most 65536 allowed"},
  };
  for (const auto& c : cases) {
    NativeHTTPRequest req{.url = "http://127.0.0.1:1/x", .headers = c.headers};
    const auto started = std::chrono::steady_clock::now();
    auto prepared = PrepareRequest(req, "ua", Limits{});
    // The time limit is what shows that a flood of headers is refused up front and not worked
    // through first.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.name;
    if (c.wantPrefix == nullptr) {
      EXPECT_TRUE(prepared.ok()) << c.name << ": " << prepared.error().message();
    } else {
      ASSERT_FALSE(prepared.ok()) << c.name;
      // Compares the whole text, not just its start.
      EXPECT_EQ(prepared.error().message(), c.wantPrefix) << c.name;
    }
  }
}

TEST(NativeHTTPResponseRecord, KeysInOrder) {
  // B is given before A to show that the names come out sorted, while the values of A keep their
  // order.
  NativeHTTPResponse r{"u", 201, {{"B", {"2"}}, {"A", {"1", "3"}}}, "eA=="};
  EXPECT_EQ(base::WriteJson(r.ToJson()), R"({"url":"u","status":201,"headers":{"A":["1","3"],"B":["2"]},"bodyBase64":"eA=="})");
}

}  // namespace
}  // namespace velmora::app::nativehttp
