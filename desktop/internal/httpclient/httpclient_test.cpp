/*
 * Runs the client against a real loopback server inside the test process and checks what comes out
 * of whole transfers. The fixture gives each test its own server, whose answers Route picks by the
 * request's path. A test builds a request, passes it to a client with a collecting sink, a
 * limiting one or none, and then compares the outcome's stage, error text and head, along with
 * what the sink or the server saw. The cancellation test also uses the server's request count to
 * time its step.
 */
#include "internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/base/strings.h"
#include "internal/httpclient/test_server.h"

namespace velmora::httpclient {
namespace {

using testing::Server;
using namespace std::chrono_literals;

// Runs on the server's connection threads, possibly several at once, so it keeps no state of its
// own. A path it does not list gets the 404 at the end.
testing::Response Route(const testing::Request& req, Server& server) {
  const std::string& t = req.target;
  if (t == "/ok") return {200, {{"X-Reason", "fine"}}, "hello"};
  if (base::HasPrefix(t, "/hop/")) {
    // /hop/N redirects N more times, then answers with its body.
    int left = std::stoi(t.substr(5));
    if (left == 0) return {200, {}, "arrived"};
    // "/hop/3" leads to /hop/2, /hop/1 and /hop/0: three redirects, four requests. The redirect
    // carries a body so that a test can notice if it leaks into the sink.
    return {302, {{"Location", "/hop/" + std::to_string(left - 1)}}, "redirect body"};
  }
  if (t == "/to-ftp") return {302, {{"Location", "ftp://127.0.0.1/x"}}, ""};
  if (t == "/headers") {
    std::string text;
    // The server has lower-cased the names, so tests look for "x-empty=" and not "X-Empty=".
    for (auto& [k, v] : req.headers) text += k + "=" + v + "\n";
    return {200, {}, text};
  }
  if (t == "/set-cookie") return {200, {{"Set-Cookie", "jar=1; Path=/"}}, ""};
  if (t == "/hold") {
    // Longer than the 10 s limit Get sets, so an answer cannot arrive before a test's request ends
    // some other way. Stopping the server releases it early.
    server.HoldFor(20s);
    return {200, {}, "late"};
  }
  if (t == "/stall-body") {
    testing::Response r{200, {}, std::string(1000, 'x')};
    // The head still announces 1000 bytes, so after these 10 the client goes on waiting inside the
    // body.
    r.stallAfterBodyBytes = 10;
    return r;
  }
  if (t == "/big") return {200, {}, std::string(100000, 'b')};
  return {404, {}, "missing"};
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

// The sink captures this object's address, so the object has to stay in place until the transfer
// returns.
struct Collected {
  std::string body;
  std::vector<long> statuses;  // the status each chunk came with
  BodySink Sink() {
    return [this](const Head& head, std::string_view chunk) {
      body.append(chunk);
      statuses.push_back(head.status);
      return base::Error();
    };
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  // A server that could not bind fails the test here, before its body runs.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  Server server_{Route};
};

TEST_F(HttpClientTest, RedirectsReachTheSinkOnlyWithTheFinalAnswer) {
  // The status is compared only in rows that succeed. An empty error tail matches any text, so the
  // https-only row checks just the stage and the start of the message.
  struct Case {
    Options options;
    std::string path;
    Outcome::Stage stage;
    long status;
    std::string body;  // what the sink got, or the error's tail
  } cases[] = {
      {{.maxRedirects = 3}, "/hop/3", Outcome::Stage::kNone, 200, "arrived"},
      {{.maxRedirects = 2}, "/hop/3", Outcome::Stage::kRequest, 0, ": stopped after 2 redirects"},
      // Not following: the redirect is the answer, its body included.
      {{.followRedirects = false}, "/hop/1", Outcome::Stage::kNone, 302, "redirect body"},
      {{.protocols = "http,https"}, "/to-ftp", Outcome::Stage::kRequest, 0, ": unsupported protocol scheme \"ftp\""},
      {{.protocols = "https"}, "/ok", Outcome::Stage::kRequest, 0, ""},
  };
  for (auto& c : cases) {
    Client client(c.options);
    Collected got;
    auto out = client.Do(Get(server_.Base() + c.path), got.Sink());
    EXPECT_EQ(out.stage, c.stage) << c.path;
    if (c.stage == Outcome::Stage::kNone) {
      ASSERT_TRUE(out.ok()) << c.path << ": " << out.error.message();
      EXPECT_EQ(out.head.status, c.status);
      EXPECT_EQ(got.body, c.body);
      // The expected list is as long as the one received, so the body may arrive in any number of
      // pieces as long as each came with the final status.
      EXPECT_EQ(got.statuses, std::vector<long>(got.statuses.size(), c.status)) << c.path;
    } else {
      ASSERT_FALSE(out.ok()) << c.path;
      // The message names the URL first asked for, even when a later hop is what failed.
      EXPECT_TRUE(base::HasPrefix(out.error.message(), "Get \"" + server_.Base() + c.path + "\": ")) << out.error.message();
      EXPECT_TRUE(base::HasSuffix(out.error.message(), c.body)) << out.error.message();
      EXPECT_EQ(got.body, "") << c.path;  // no redirect's body reached the sink
    }
  }
}

TEST_F(HttpClientTest, TimeLimitSinkAndCancellationEndTheTransferInTheirStage) {
  Client client({});
  // A time limit that runs out while the body is read: the head is kept.
  Request stall = Get(server_.Base() + "/stall-body");
  // Enough for the head and the first bytes to arrive, and far below the server's 30 s hold, so
  // the limit runs out in the body.
  stall.timeout = 300ms;
  auto slow = client.Do(stall, nullptr);
  EXPECT_EQ(slow.stage, Outcome::Stage::kBody);
  EXPECT_EQ(slow.head.status, 200);
  EXPECT_NE(slow.cause.find("timed out"), std::string::npos) << slow.cause;

  // The sink's own error comes back as it is and stops the transfer.
  const base::Error tooBig = base::Error::New("too big");
  size_t seen = 0;
  auto capped = client.Do(Get(server_.Base() + "/big"), [&](const Head&, std::string_view chunk) {
    seen += chunk.size();
    // The piece is counted before the check, so the one that crosses 1000 bytes is the one
    // refused.
    return seen > 1000 ? tooBig : base::Error();
  });
  EXPECT_EQ(capped.stage, Outcome::Stage::kBody);
  EXPECT_TRUE(capped.bySink);
  EXPECT_TRUE(capped.error.SameAs(tooBig));
  EXPECT_LT(seen, 100000u);

  // A cancelled context ends a request waiting on its answer, with the context's error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Request held = Get(server_.Base() + "/hold");
  held.ctx = &ctx;
  // The server raises this count once it has read a request and before it calls the handler.
  // Waiting for the change therefore makes the cancel land while the client waits for its answer,
  // not while it connects.
  const size_t before = server_.requests();
  auto start = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return client.Do(held, nullptr); });
  while (server_.requests() == before) std::this_thread::sleep_for(1ms);
  cancel();
  auto canceled = pending.get();
  EXPECT_EQ(canceled.stage, Outcome::Stage::kRequest);
  EXPECT_TRUE(canceled.error.Is(base::ErrCanceled())) << canceled.error.message();
  // Ending below the request's own 10 s limit shows that the cancellation stopped it, not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpClientTest, ErrorTextsNeverCarryAnAccessToken) {
  // Started and stopped again to get a port where nothing listens, so the connection fails before
  // a request goes out.
  Server closed(Route);
  const std::string base = closed.Base();
  closed.Stop();
  int sent = 0;
  // The empty text makes the error fall back to the wire URL, the other one is shown in its place.
  // Both hold a token, and the search for "secret" below catches either.
  for (const std::string& shown : {std::string(), base + "/page?access_token=shown-secret"}) {
    Client client({});
    Request req = Get(base + "/rtc?access_token=wire-secret&x=1");
    req.displayURL = shown;
    req.onSent = [&] { ++sent; };
    auto out = client.Do(req, nullptr);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.stage, Outcome::Stage::kRequest);
    const std::string& text = out.error.message();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("access_token=REDACTED"), std::string::npos) << text;
  }
  // A request that never went out still tells its caller once.
  EXPECT_EQ(sent, 2);
}

TEST_F(HttpClientTest, HeadersAreSentAsGivenAndStatusLinesRead) {
  Client client({});
  Request req = Get(server_.Base() + "/headers");
  req.headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}};
  int sent = 0;
  req.onSent = [&] { ++sent; };
  Collected got;
  auto out = client.Do(req, got.Sink());
  ASSERT_TRUE(out.ok()) << out.error.message();
  EXPECT_EQ(sent, 1);
  EXPECT_NE(got.body.find("authorization=Bearer t\n"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("x-empty=\n"), std::string::npos) << got.body;
  // Looked up in the echoed list, so these are headers the server did not receive, whatever the
  // transfer library would add by default.
  for (const char* absent : {"accept=", "expect=", "user-agent=", "accept-encoding="}) {
    EXPECT_EQ(got.body.find(absent), std::string::npos) << absent << "\n" << got.body;
  }
  // The test server's reason phrase is "Status"; the text is what the line says.
  auto missing = client.Do(Get(server_.Base() + "/nothing"), nullptr);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.head.statusText, "404 Status");
  EXPECT_EQ(StatusReason(503), "Service Unavailable");
}

TEST_F(HttpClientTest, ClientsOnOneJarShareCookiesAcrossThreads) {
  auto jar = CookieJar::New();
  Client first({.cookies = jar});
  Client second({.cookies = jar, .idleHandles = 2});
  Client alone({});
  ASSERT_TRUE(first.Do(Get(server_.Base() + "/set-cookie"), nullptr).ok());
  auto headersSeenBy = [&](Client& c) {
    // Runs on a thread other than the one that received the cookie. The immediate get() keeps the
    // requests one after another, so the cookie is in the jar before it is looked for.
    return std::async(std::launch::async, [&] {
      Collected got;
      auto out = c.Do(Get(server_.Base() + "/headers"), got.Sink());
      return out.ok() ? got.body : out.error.message();
    }).get();
  };
  EXPECT_NE(headersSeenBy(second).find("cookie=jar=1\n"), std::string::npos);
  EXPECT_EQ(headersSeenBy(alone).find("cookie="), std::string::npos);
}

}  // namespace
}  // namespace velmora::httpclient
