// A one-thread HTTP server on 127.0.0.1 for tests: answers every request with
// a fixed status and body and keeps what it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::capture::testing {

// The constructor binds a loopback socket, reads back the port it got and starts one thread on
// Serve. That thread takes connections one after another, records what it read under mu_ and
// answers, while the test thread fetches copies through Requests and Times. The destructor shuts
// the listening socket to end the thread and then joins it.
class HttpStub {
 public:
  HttpStub(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // sin_port was left at 0, so the kernel picked a free port, and getsockname tells which one.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpStub() {
    // Set before the socket is shut down, so that the thread woken from accept4 finds the loop
    // over; without the wake-up the join below would hang.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  int port() const { return port_; }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Steady-clock times at which each request had fully arrived.
  std::vector<std::chrono::steady_clock::time_point> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      // Reading ends at the blank line after the headers, so body bytes are kept just when they
      // came in with those reads. A peer that closes early has its partial text recorded.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      {
        std::lock_guard lock(mu_);
        // Both vectors grow under one lock, so index i in Requests and in Times means the same
        // request.
        requests_.push_back(req);
        times_.push_back(std::chrono::steady_clock::now());
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                         std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::thread thread_;
};

}  // namespace velmora::capture::testing
