/*
 * Parses WebSocket URLs and runs a client connection on an I/O thread of its own. Opening goes
 * through resolve, TCP connect, a TLS handshake for wss and the HTTP upgrade, each step started by
 * the previous one's completion, while the caller waits on a future. Once open, a read loop hands
 * messages to the caller's handler, and sends from other threads are posted to the strand, where a
 * queue feeds one write at a time. The queue and the ended and writing flags are touched on the
 * strand alone, so they need no lock; the open and closing flags cross threads and are atomic.
 * Teardown stops the I/O context and joins the thread before the members go.
 */
#include "internal/room/websocket/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "internal/base/strings.h"

namespace velmora::room {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

base::Result<WebSocketURL> ParseWebSocketURL(std::string_view raw) {
  auto sep = raw.find("://");
  if (sep == std::string_view::npos) return base::Error::New("websocket url is missing a scheme");
  std::string scheme = base::ToLower(raw.substr(0, sep));
  WebSocketURL u;
  if (scheme == "ws" || scheme == "http") {
    u.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    u.tls = true;
  } else {
    return base::Error::New("websocket url scheme \"" + scheme + "\" is unsupported");
  }
  std::string_view rest = raw.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A fragment is never sent to a server. With "#frag" alone the target becomes empty here and
  // then "/".
  u.target = u.target.substr(0, u.target.find('#'));
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  // Tested on the authority alone, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return base::Error::New("websocket url must not carry credentials");
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Error::New("websocket url has a malformed host");
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Error::New("websocket url has a malformed host");
      u.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return base::Error::New("websocket url has no host");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  // The resolver also takes service names, so without this check a port such as "http" would pass.
  for (char c : u.port) {
    if (c < '0' || c > '9') return base::Error::New("websocket url has a malformed port");
  }
  return u;
}

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Members are destroyed in reverse order, so the I/O context and the TLS context are declared
// before the stream that uses them.
class Client final : public WebSocketClient {
 public:
  Client(MessageHandler onMessage, CloseHandler onClose)
      : onMessage_(std::move(onMessage)), onClose_(std::move(onClose)), strand_(asio::make_strand(io_)),
        ssl_(asio::ssl::context::tls_client) {}

  ~Client() override { Close(); }

  // Blocks the caller until the handshake ends, fails, is cancelled or times out. Each failing
  // path calls Stop first, so the I/O thread is joined and no handler can run on a client that
  // Connect is about to delete.
  base::Error Open(const WebSocketURL& url, const WebSocketOptions& options) {
    if (url.tls) {
      // Set before the stream is made, because the stream's SSL object copies the verify mode from
      // the context when it is created.
      ssl_.set_default_verify_paths();
      ssl_.set_verify_mode(asio::ssl::verify_peer);
      stream_.emplace<TlsStream>(strand_, ssl_);
    } else {
      stream_.emplace<PlainStream>(strand_);
    }
    // Shared, because after a cancel or time-out pending handlers still hold the promise when this
    // function has returned.
    auto done = std::make_shared<std::promise<base::Error>>();
    auto result = done->get_future();
    // Keeps run() from returning while nothing is pending, as between the end of the handshake and
    // the first read; that read would otherwise never start.
    work_.emplace(asio::make_work_guard(io_));
    thread_ = std::thread([this] { io_.run(); });
    asio::post(strand_, [this, url, options, done] { StartConnect(url, options, done); });
    // Two seconds beyond the stream's own timer, so that a slow connect normally ends with its own
    // error. This deadline is also the one limit on name resolution. With the default 10 s it
    // falls at 12 s.
    const auto deadline = std::chrono::steady_clock::now() + options.connectTimeout + std::chrono::seconds(2);
    // Polls, so that a stop request is noticed within about 20 ms.
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (options.stop.stop_requested()) {
        Stop();
        return base::Error::New("websocket connect cancelled");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        Stop();
        return base::Error::New("websocket connect timed out");
      }
    }
    base::Error err = result.get();
    if (err) {
      Stop();
      return err;
    }
    // Set before the read is posted: a read failing at once clears the flag, and setting it
    // afterwards would leave a dead connection marked open. Handlers may run before Connect has
    // returned to its caller.
    open_ = true;
    asio::post(strand_, [this] { Read(); });
    return {};
  }

  // Success means queued, not sent. A message posted just before the connection ends is dropped on
  // the strand.
  base::Error Send(std::string message) override {
    if (!open_) return base::Error::New("websocket is closed");
    asio::post(strand_, [this, m = std::move(message)]() mutable {
      if (ended_) return;
      outbox_.push_back(std::move(m));
      if (!writing_) WriteNext();
    });
    return {};
  }

  void Close() override {
    // The I/O thread cannot join itself, so a call from it does nothing. After the first full
    // close the thread is no longer joinable, and later calls do nothing either.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
      closing_ = true;
      // The exchange lets one caller alone start the close handshake, and none does if the
      // connection has already ended.
      if (open_.exchange(false)) {
        auto closed = std::make_shared<std::promise<void>>();
        auto f = closed->get_future();
        asio::post(strand_, [this, closed] {
          WithStream([&](auto& ws) {
            // The stream gives up after 2 s, inside the 3 s wait below, so an unresponsive peer
            // delays the caller by a bounded time.
            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
            ws.async_close(websocket::close_code::normal, [closed](beast::error_code) { closed->set_value(); });
          });
        });
        f.wait_for(std::chrono::seconds(3));
      }
      Stop();
    }
  }

  void Abort() override {
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
      closing_ = true;
      open_ = false;
      Stop();
    }
  }

  bool IsOpen() const override { return open_; }

 private:
  // Calls f with whichever stream is held, and not at all before Open has made one. Both stream
  // types must compile in f, hence the generic lambdas.
  template <typename F>
  void WithStream(F&& f) {
    if (auto* p = std::get_if<PlainStream>(&stream_)) f(*p);
    if (auto* t = std::get_if<TlsStream>(&stream_)) f(*t);
  }

  // Must run on a thread other than the I/O thread, since it joins it. Stopping the context makes
  // run() return even with operations pending.
  void Stop() {
    work_.reset();
    asio::post(strand_, [this] {
      WithStream([](auto& ws) {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
      });
    });
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void StartConnect(WebSocketURL url, WebSocketOptions options, std::shared_ptr<std::promise<base::Error>> done) {
    // Settles the promise for success too, with an empty error. Each path must call it once: a
    // second set_value would throw on the I/O thread.
    auto fail = [done](base::Error e) { done->set_value(std::move(e)); };
    // The handler holds the resolver, since destroying it would cancel the lookup.
    auto resolver = std::make_shared<tcp::resolver>(strand_);
    resolver->async_resolve(url.host, url.port, [this, resolver, url, options, fail, done](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return fail(base::Error::New("websocket resolve " + url.host + ": " + ec.message()));
      WithStream([&](auto& ws) {
        auto& tcpStream = beast::get_lowest_layer(ws);
        // This one timer spans the TCP connect, the TLS handshake and the upgrade, until Upgrade
        // switches it off.
        tcpStream.expires_after(options.connectTimeout);
        tcpStream.async_connect(results, [this, url, options, fail, done, &ws](beast::error_code connectEc, tcp::endpoint) {
          if (connectEc) {
            return fail(base::Error::New("websocket connect " + url.host + ":" + url.port + ": " + connectEc.message()));
          }
          beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
          TlsThenUpgrade(ws, url, options, fail, done);
        });
      });
    });
  }

  template <typename WS, typename Fail>
  void TlsThenUpgrade(WS& ws, const WebSocketURL& url, const WebSocketOptions& options, Fail fail,
                      std::shared_ptr<std::promise<base::Error>> done) {
    // Decided at compile time, as the plain stream has no TLS layer to ask for a handle.
    if constexpr (std::is_same_v<WS, TlsStream>) {
      SSL* ssl = ws.next_layer().native_handle();
      beast::error_code addrEc;
      // Peer verification checks the certificate chain but not whom it was issued to, so the
      // expected name or address is set here. "example.test" does not parse as an address and is
      // also sent as SNI; "::1" does, and is matched against the certificate's IP entries.
      auto addr = asio::ip::make_address(url.host, addrEc);
      if (addrEc) {
        SSL_set_tlsext_host_name(ssl, url.host.c_str());
        SSL_set1_host(ssl, url.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), addr.to_string().c_str());
      }
      ws.next_layer().async_handshake(asio::ssl::stream_base::client, [this, &ws, url, options, fail, done](beast::error_code ec) {
        if (ec) return fail(base::Error::New("websocket tls handshake: " + ec.message()));
        Upgrade(ws, url, options, fail, done);
      });
    } else {
      Upgrade(ws, url, options, fail, done);
    }
  }

  template <typename WS, typename Fail>
  void Upgrade(WS& ws, const WebSocketURL& url, const WebSocketOptions& options, Fail fail,
               std::shared_ptr<std::promise<base::Error>> /*done*/) {
    ws.read_message_max(options.maxMessageBytes);
    ws.binary(true);
    auto headers = options.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "velmora-room-client");
      // Applied after the default user agent, so a caller's header of that name replaces it; of
      // repeated names the last one wins.
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // The colons of an IPv6 host would run into the port: "::1" and "9443" become "[::1]:9443".
    std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    hostHeader += ":" + url.port;
    auto res = std::make_shared<websocket::response_type>();
    ws.async_handshake(*res, hostHeader, url.target, [this, &ws, res, fail](beast::error_code ec) {
      if (ec) {
        if (res->result_int() != 0 && res->result_int() != 101) {
          // Redacted before the cut to 512 bytes, so that the redaction sees the text whole.
          std::string body = base::RedactAccessTokens(res->body());
          if (body.size() > 512) body.resize(512);
          while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.pop_back();
          return fail(base::Error::New("websocket handshake refused: " + std::to_string(res->result_int()) +
                                       (body.empty() ? "" : " " + body)));
        }
        return fail(base::Error::New("websocket handshake: " + ec.message()));
      }
      // After the handshake the idle time-out is the caller's (pings).
      beast::get_lowest_layer(ws).expires_never();
      // The 10 s bound handshakes, the closing one included. Without an idle limit a quiet
      // connection stays up, and no pings are sent automatically.
      ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
      fail(base::Error());
    });
  }

  void Read() {
    WithStream([this](auto& ws) {
      // The flat buffer holds the message in one piece, so a single view covers it. The view is
      // valid only during the handler, as the buffer is emptied right after, and the next read
      // waits for the handler to return.
      ws.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        if (ec) return Ended(ec);
        auto data = buffer_.cdata();
        std::string_view msg(static_cast<const char*>(data.data()), data.size());
        if (onMessage_) onMessage_(msg);
        buffer_.consume(buffer_.size());
        Read();
      });
    });
  }

  // One write at a time, from the queue's front; the front stays queued until
  // its write completes, since the write reads from it until then.
  void WriteNext() {
    if (writing_ || ended_ || outbox_.empty()) return;
    writing_ = true;
    WithStream([this](auto& ws) {
      ws.async_write(asio::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
        writing_ = false;
        if (ec) Ended(ec);
        // The read may have failed during this write. With A in flight and B queued, Ended left
        // both in place; they are dropped here and B is never sent.
        if (ended_) {
          outbox_.clear();
          return;
        }
        outbox_.pop_front();
        WriteNext();
      });
    });
  }

  // A failing read and a failing write can both arrive here; the first one decides the reason and
  // the second is ignored.
  void Ended(beast::error_code ec) {
    if (ended_) return;
    ended_ = true;
    bool wasOpen = open_.exchange(false);
    // A write in flight still reads its message: the queue is cleared when it completes.
    if (!writing_) outbox_.clear();
    if (!onClose_) return;
    if (closing_ || (!wasOpen && closing_)) {
      onClose_(base::Error());
    } else if (ec == websocket::error::closed) {
      onClose_(base::Error::New("websocket closed by the server"));
    } else {
      onClose_(base::Error::New("websocket connection lost: " + ec.message()));
    }
  }

  MessageHandler onMessage_;
  CloseHandler onClose_;
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::ssl::context ssl_;
  std::variant<std::monostate, PlainStream, TlsStream> stream_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::thread thread_;
  std::atomic<bool> open_{false};
  std::atomic<bool> closing_{false};
  bool ended_ = false;
  bool writing_ = false;
};

}  // namespace

// If Open fails, neither handler is ever called, because reading and writing start only after it
// succeeds.
base::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Connect(const WebSocketURL& url,
                                                                        const WebSocketOptions& options,
                                                                        MessageHandler onMessage, CloseHandler onClose) {
  auto client = std::make_unique<Client>(std::move(onMessage), std::move(onClose));
  if (auto err = client->Open(url, options)) return err;
  return std::unique_ptr<WebSocketClient>(std::move(client));
}

}  // namespace velmora::room
