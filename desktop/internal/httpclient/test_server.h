// A small HTTP/1.1 server on a loopback address for the HTTP client's tests and
// benchmarks: one thread a connection, keep-alive, bodies by Content-Length.
// Handlers may hold an answer back until the server stops.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmora::httpclient::testing {

// One parsed request. When a header name is repeated, the last value replaces the earlier ones.
struct Request {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // Gives an empty string both for a missing header and for an empty one; HasHeader tells them
  // apart. The name must be passed in lower case, since the lookup is exact.
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// A "Content-Length" among the headers, spelled exactly so, replaces the one the server would work
// out from the body.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Write the head and this many body bytes, then hold the rest back until
  // the server stops (a body that never completes).
  long stallAfterBodyBytes = -1;
};

// The acceptor thread starts one worker for each connection. The mutex guards the stop flag, the
// open descriptors and the worker list, which Stop and those threads share.
class Server {
 public:
  using Handler = std::function<Response(const Request&, Server&)>;

  // address: a loopback address such as "127.0.0.1" or "127.0.0.2".
  explicit Server(Handler handler, const std::string& address = "127.0.0.1") : handler_(std::move(handler)) {
    address_ = address;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // Port 0 lets the system choose a free one; getsockname reads it back below.
    sa.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 256) != 0) {
      ::close(listen_);
      // The port stays 0 and no thread starts, which is how ok() reports the failure.
      listen_ = -1;
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() { Stop(); }

  // Ends the threads and waits for them; a second call returns at once, so the destructor may
  // follow an explicit stop. A handler must not call it, because it would wait for its own thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      // Only shut down, which wakes a blocked recv. The worker still owns the descriptor and
      // closes it itself.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // Makes the blocked accept fail so the acceptor returns. The descriptor is closed only after
    // the join, when that thread can no longer use its number.
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_ >= 0) ::close(listen_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // Joined outside the lock, because a finishing worker needs it in Close. With the acceptor
      // gone, nothing adds to the list any more.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string Base() const { return "http://" + address_ + ":" + std::to_string(port_); }

  // Blocks a handler until the server stops or the time passes.
  void HoldFor(std::chrono::milliseconds most) {
    std::unique_lock lock(mu_);
    // The lock is released during the wait, so other connections go on. If the server has already
    // stopped, this returns at once.
    cv_.wait_for(lock, most, [&] { return stopped_; });
  }

  size_t requests() const { return requests_.load(); }
  // Answers whose head and first body bytes went out before the hold.
  size_t stalls() const { return stalls_.load(); }
  size_t connections() const { return connections_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      // Stop has already gone through the open descriptors, so a connection accepted this late
      // would never be shut down and its worker never joined.
      if (stopped_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.insert(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // False when the peer closed, the read failed or Stop shut the socket down; the caller then ends
  // the connection.
  bool ReadMore(int fd, std::string& buf) {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    return true;
  }

  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      // Without the flag, writing to a client that has hung up would raise SIGPIPE and end the
      // test process. A short write continues with the rest.
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }

  // Answers requests in turn on one connection. Bytes read past the end of one request stay in the
  // buffer for the next.
  void Serve(int fd) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buf)) return Close(fd);
      }
      Request req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from 4
      // on, "/ok".
      size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
      req.method = requestLine.substr(0, sp1);
      req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (at < head.size()) {
        size_t next = head.find("\r\n", at);
        // The last header line has no line break left, as it was cut off with the blank line.
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(at, next - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
          size_t v = line.find_first_not_of(' ', colon + 1);
          // A header with nothing after its colon is kept with an empty value, so HasHeader still
          // finds it.
          req.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        at = next + 2;
      }
      size_t length = req.HasHeader("content-length") ? std::stoul(req.Header("content-length")) : 0;
      // Part of the body may have arrived together with the head, so only the remainder is read.
      while (buf.size() < length) {
        if (!ReadMore(fd, buf)) return Close(fd);
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      ++requests_;

      Response res = handler_(req, *this);
      std::string out = "HTTP/1.1 " + std::to_string(res.status) + " Status\r\n";
      bool hasLength = false;
      for (auto& [k, v] : res.headers) {
        out += k + ": " + v + "\r\n";
        hasLength = hasLength || k == "Content-Length";
      }
      // These answers have no body in HTTP; a client would take extra bytes for the start of the
      // next answer.
      const bool headless = req.method == "HEAD" || res.status == 204 || res.status == 304;
      if (!hasLength && !headless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
      out += "\r\n";
      if (res.stallAfterBodyBytes >= 0) {
        out += res.body.substr(0, size_t(res.stallAfterBodyBytes));
        WriteAll(fd, out.data(), out.size());
        // Raised after the write, so a test that sees the count change knows those bytes were
        // handed to the socket.
        ++stalls_;
        HoldFor(std::chrono::seconds(30));
        return Close(fd);
      }
      if (!headless) out += res.body;
      if (!WriteAll(fd, out.data(), out.size())) return Close(fd);
    }
  }

  void Close(int fd) {
    std::lock_guard lock(mu_);
    // Removed and closed under one lock, so Stop cannot shut down a number the system has since
    // given to another socket.
    open_.erase(fd);
    ::close(fd);
  }

  Handler handler_;
  std::string address_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  // Atomic so that tests can poll them while connections are being served, without taking the
  // mutex.
  std::atomic<size_t> requests_{0}, connections_{0}, stalls_{0};
};

}  // namespace velmora::httpclient::testing
