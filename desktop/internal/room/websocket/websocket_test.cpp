#include "internal/room/websocket/websocket.h"

#include <gtest/gtest.h>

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
      {"ftp://host/rtc", false, false, "", "", ""},
      {"host:7880/rtc", false, false, "", "", ""},
      {"ws://user:pw@host/rtc", false, false, "", "", ""},
      {"ws://host:70a/rtc", false, false, "", "", ""},
      {"ws:///rtc", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseWebSocketURL(c.url);
    ASSERT_EQ(u.ok(), c.ok) << c.url;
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
  EXPECT_NE(ws.error().message().find("websocket connect 127.0.0.1:1"), std::string::npos) << ws.error().message();
}

}  // namespace
}  // namespace velmora::room
