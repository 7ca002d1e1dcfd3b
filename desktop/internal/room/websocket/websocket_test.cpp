/*
 * Checks URL parsing and the client's failure paths against loopback sockets: a refused port, a
 * server that never answers the upgrade, and one that stops sending while the client writes. The
 * servers run on threads of their own with blocking calls. Each listens before the client
 * connects, so no test waits for a server to come up. Results shared with the close handler are
 * guarded by a mutex.
 */
#include "internal/room/websocket/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velmora::room {
namespace {

TEST(ParseWebSocketURL, Forms) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:7880/rtc?x=1", true, false, "127.0.0.1", "7880", "/rtc?x=1"},
      {"wss://example.test/rtc", true, true, "example.test", "443", "/rtc"},
      {"http://localhost:8080", true, false, "localhost", "8080", "/"},
      {"HTTPS://[::1]:9443/rtc", true, true, "::1", "9443", "/rtc"},
      {"ws://host?q=1", true, false, "host", "80", "/?q=1"},
      {"ws://host:81/a?q=1#frag", true, false, "host", "81", "/a?q=1"},
      {"ws://host#frag", true, false, "host", "80", "/"},
      {"ftp://host/rtc", false, false, "", "", ""},
      {"host:7880/rtc", false, false, "", "", ""},
      {"ws://user:pw@host/rtc", false, false, "", "", ""},
      {"ws://host:70a/rtc", false, false, "", "", ""},
      {"ws:///rtc", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseWebSocketURL(c.url);
    ASSERT_EQ(u.ok(), c.ok) << c.url;
    // A refused URL yields no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(WebSocketClient, RefusedConnectionIsAnError) {
  // Port 1 on loopback: nothing listens there.
  auto u = ParseWebSocketURL("ws://127.0.0.1:1/rtc");
  ASSERT_TRUE(u.ok());
  WebSocketOptions options;
  options.connectTimeout = std::chrono::milliseconds(2000);
  auto ws = WebSocketClient::Connect(*u, options, nullptr, nullptr);
  ASSERT_FALSE(ws.ok());
  // The prefix shows that the TCP step failed, not the lookup or the handshake.
  EXPECT_NE(ws.error().message().find("websocket connect 127.0.0.1:1"), std::string::npos) << ws.error().message();
}

// A server that takes the connection and never answers the upgrade: the
// connect waits until it is given up.
TEST(WebSocketClient, AConnectWaitingOnTheServerEndsWhenStopped) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back for the URL.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto u = ParseWebSocketURL("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/rtc");
  ASSERT_TRUE(u.ok());
  std::stop_source stop;
  WebSocketOptions options;
  options.stop = stop.get_token();
  std::promise<void> returned;
  std::chrono::steady_clock::time_point stoppedAt;
  std::thread stopper([&] {
    boost::asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    // Taken before the stop is requested, so the measured time covers the client's whole reaction.
    stoppedAt = std::chrono::steady_clock::now();
    stop.request_stop();
    returned.get_future().wait();  // the connection stays open until the client gave up
  });
  auto ws = WebSocketClient::Connect(*u, options, nullptr, nullptr);
  const auto took = std::chrono::steady_clock::now() - stoppedAt;
  // Releases the server thread, which would otherwise wait forever and block the join.
  returned.set_value();
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message(), "websocket connect cancelled");
  // Far below the default 10 s connect time-out, so only the stop request can explain so quick a
  // return.
  EXPECT_LT(took, std::chrono::seconds(1));
  stopper.join();
}

// A server that takes the handshake, then ends its sending side (the client's
// read fails) while it goes on reading, so the client's writes are still in
// flight when the client learns of the end.
class HalfClosingServer {
 public:
  HalfClosingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::beast::error_code ec;
      boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io_);
      acceptor_.accept(ws.next_layer(), ec);
      if (ec) return;
      ws.accept(ec);
      if (ec) return;
      // Ends the stream without a WebSocket close frame, so the client sees a lost connection and
      // not an orderly close.
      ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      std::vector<char> sink(1 << 16);
      while (!ec) ws.next_layer().read_some(boost::asio::buffer(sink), ec);
    });
  }
  // Waits for the client to go, so a client must be destroyed or disconnected before its server.
  // In the test below it is declared after the server and therefore destroyed first.
  ~HalfClosingServer() { thread_.join(); }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(WebSocketClient, ServerEndingDuringWritesIsReportedOnce) {
  // Where the failing read lands among the writes depends on timing, so several rounds are run.
  for (int round = 0; round < 5; ++round) {
    HalfClosingServer server;
    auto u = ParseWebSocketURL(server.URL());
    ASSERT_TRUE(u.ok());
    std::mutex mu;
    std::condition_variable cv;
    int closes = 0;
    base::Error reason;
    // Runs on the client's I/O thread. The variables it captures are declared before the client
    // and so outlive it.
    auto ws = WebSocketClient::Connect(*u, {}, nullptr, [&](const base::Error& why) {
      std::lock_guard lock(mu);
      ++closes;
      reason = why;
      cv.notify_all();
    });
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    // Small messages (one frame each) and large ones (many) keep writes queued
    // and in flight when the read fails.
    for (int i = 0; i < 400 && (*ws)->IsOpen(); ++i) {
      if ((*ws)->Send(std::string(i % 2 ? 100 : 64 * 1024, 'x'))) break;
    }
    {
      // Scoped so that the mutex is free again before Close, which joins the thread that runs the
      // handler.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return closes > 0; }));
    }
    // The client clears its open flag before it calls the handler, so by now a send must be
    // refused.
    EXPECT_FALSE((*ws)->Send("late").ok());
    (*ws)->Close();
    // Counted after Close has joined the I/O thread, so a second report could no longer arrive
    // unseen.
    std::lock_guard lock(mu);
    EXPECT_EQ(closes, 1);
    // The end came before Close was called, so the handler must have been given a reason.
    EXPECT_FALSE(reason.ok());
  }
}

}  // namespace
}  // namespace velmora::room
