// Test helper: a small HTTP/1.1 server on 127.0.0.1 that answers each
// request from a handler, one connection at a time, and can cut a body short.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::updater::testing {

// Answers HTTP requests on a free loopback port for tests. The constructor binds, listens and
// starts one thread in Serve, which accepts a connection, lets Handle read the request and send
// one answer, and closes it. The handler runs on that thread, so a slow one holds up the next
// connection. The request counts are shared with the test's thread under mu_. The destructor shuts
// the listening socket down to wake accept4, joins the thread and only then closes the descriptor.
class TestHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    // When set, the answer announces the whole body but the connection is
    // closed after this many bytes.
    std::optional<size_t> cutAfter;
  };
  using Handler = std::function<Response(const std::string& path)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one, before the
    // thread starts.
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // On failure no thread is started and port_ stays 0, which is why the destructor tests
    // joinable.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    // Indexing adds a zero entry for a path not requested yet, so this method cannot be const.
    return counts_[path];
  }

 private:
  void Serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These two errors concern a single call or connection; others, such as the one after
        // shutdown, end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Handle(c);
      ::close(c);
    }
  }

  void Handle(int c) {
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers. A peer that closes earlier gets no answer
    // and is not counted.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 give
    // "/a".
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // The lock ends before the handler runs, so a handler may call Requests, and its own request
      // is already counted.
      std::lock_guard lock(mu_);
      ++counts_[path];
    }
    Response r = handler_(path);
    // Content-Length states the full body size even when cutAfter is set: a body of 10 with
    // cutAfter 3 announces 10 and sends 3.
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\nContent-Length: " +
                       std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + r.body.substr(0, r.cutAfter.value_or(r.body.size()));
    for (size_t sent = 0; sent < out.size();) {
      // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of SIGPIPE.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

}  // namespace velmora::updater::testing
