// A WebSocket client for binary messages over plain TCP or TLS (OpenSSL), with
// its own I/O thread. Messages and the end of the connection are reported on
// that thread. Trust for TLS is the system's (OpenSSL's default paths, which
// honour SSL_CERT_FILE and SSL_CERT_DIR).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velmora::room {

struct WebSocketURL {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string target;  // path and query, at least "/"
};

// ws, wss, http and https URLs (http becomes ws, https becomes wss).
[[nodiscard]] base::Result<WebSocketURL> ParseWebSocketURL(std::string_view url);

struct WebSocketOptions {
  std::chrono::milliseconds connectTimeout{10000};
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t maxMessageBytes = 8 * 1024 * 1024;
  // A stop requested on it gives the connect up at once.
  std::stop_token stop;
};

class WebSocketClient {
 public:
  using MessageHandler = std::function<void(std::string_view message)>;
  // Called once when an open connection ends: empty after our own Close(),
  // else the reason.
  using CloseHandler = std::function<void(const base::Error& reason)>;

  // Connects and completes the opening handshake. A refused handshake gives
  // "websocket handshake refused: <status> <body>" with the server's text.
  [[nodiscard]] static base::Result<std::unique_ptr<WebSocketClient>> Connect(const WebSocketURL& url,
                                                                              const WebSocketOptions& options,
                                                                              MessageHandler onMessage,
                                                                              CloseHandler onClose);
  virtual ~WebSocketClient() = default;

  // Queues one binary message; fails once the connection has ended.
  [[nodiscard]] virtual base::Error Send(std::string message) = 0;
  // Sends a close frame (bounded wait), stops the I/O thread. Safe to call
  // more than once, but not from the handlers.
  virtual void Close() = 0;
  // Drops the connection without the close handshake, for a peer that
  // stopped answering (Close would only wait out its bound). Safe to call
  // more than once, but not from the handlers.
  virtual void Abort() = 0;
  virtual bool IsOpen() const = 0;
};

}  // namespace velmora::room
