// A small client of the web engine's DevTools endpoint for end-to-end tests
// and benchmarks: finds the program's page on the loopback debugging port and
// evaluates scripts in it over the page's WebSocket, so tests drive the page
// exactly as its own scripts run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <map>
#include <memory>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

// POSIX leaves this declaration to the program. StartDesktop walks the array, which ends with a
// null pointer, to copy this process's variables.
extern char** environ;

namespace velmora::testing {

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  // The address keeps port 0, which asks the kernel to pick a free port; getsockname then tells
  // which. The result is 0 if either call fails. The socket is closed before returning so that the
  // started program can bind the port itself.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// Where a started program keeps its files, and its DevTools port.
struct DesktopHome {
  std::string home, runtimeDir, workingDir;
  int devToolsPort = 0;

  // Has to agree with the XDG_CONFIG_HOME that StartDesktop sets, which is the .config folder
  // under the same home.
  std::string ConfigDir() const { return base::JoinPath(home, ".config/Velmora"); }
};

// Starts the program with a home of its own and the DevTools endpoint on,
// in the development environment, with this process's other variables
// (display, bus, sandbox switch) but none of the program's own settings.
// extraEnv adds or replaces variables after that.
inline base::Result<std::unique_ptr<base::Process>> StartDesktop(
    const std::string& program, const DesktopHome& at, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& extraEnv = {}) {
  // Keyed by name, so a later assignment replaces an inherited value and the child gets one entry
  // for each variable.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // This filter runs before VL_DESKTOP_ENV is set below; run afterwards, it would drop that
    // variable too.
    if (eq == std::string::npos || base::HasPrefix(kv, "VL_") || base::HasPrefix(kv, "VITE_")) continue;
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c.
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["HOME"] = at.home;
  vars["XDG_CONFIG_HOME"] = base::JoinPath(at.home, ".config");
  vars["XDG_RUNTIME_DIR"] = at.runtimeDir;
  vars["VL_DESKTOP_ENV"] = "development";
  vars["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(at.devToolsPort);
  // Applied last, so a caller can replace even HOME or the DevTools address.
  for (const auto& [k, v] : extraEnv) vars[k] = v;
  base::SpawnOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  o.env = std::move(env);
  o.workingDir = at.workingDir;
  // Nothing here reads the program's output, and a pipe left unread could fill up and block it.
  o.stdoutMode = base::Stdio::kNull;
  o.stderrMode = base::Stdio::kNull;
  return base::Spawn(o);
}

// An async page script in which App is the bound host object, once the
// shell's runtime has appeared in the page and its bridge is up.
inline std::string WithHostApp(const std::string& body) {
  // Waits up to 400 * 25 ms = 10 s. If the shell is still absent, reading its ready member throws
  // and Evaluate reports an error. The body is pasted in as function statements, so it needs its
  // own return to give a value.
  return "(async () => { for (let i = 0; i < 400 && !window.__vlshell__; i++) await new Promise((r) => setTimeout(r, 25));"
         " await window.__vlshell__.ready; const App = window.vlhost.app.App; " +
         body + " })()";
}

// Owns one socket, which is why it can't be copied. Connect has to succeed before Evaluate is
// called. Calls must not overlap: each one reads the shared stream until its own reply and drops
// the other messages, so two at once would lose each other's answers.
class DevToolsPage {
 public:
  DevToolsPage() = default;
  ~DevToolsPage() { Close(); }
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;

  // Waits until the endpoint lists a page whose URL starts with urlPrefix and
  // opens that page's socket.
  base::Error Connect(int port, const std::string& urlPrefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string socketPath;
    // A refused connection, an unreadable list and a list without the page all mean "not yet"
    // while the program starts, and lead to another try after 100 ms.
    while (socketPath.empty()) {
      auto list = HttpGet(port, "/json/list");
      if (list.ok()) {
        auto pages = base::ParseJson(*list);
        if (pages.ok() && pages->is_array()) {
          for (const auto& p : *pages) {
            if (p.value("type", "") == "page" && base::HasPrefix(p.value("url", ""), urlPrefix)) {
              std::string ws = p.value("webSocketDebuggerUrl", "");
              size_t at = ws.find("/devtools/");
              if (at != std::string::npos) socketPath = ws.substr(at);
            }
          }
        }
      }
      if (!socketPath.empty()) break;
      if (std::chrono::steady_clock::now() > deadline) return base::Error::New("no page at " + urlPrefix + " on the DevTools port");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // HttpGet closed its own connection, so the WebSocket gets a new one that stays open until
    // Close.
    fd_ = Dial(port);
    if (fd_ < 0) return base::Error::New("connect to the DevTools port failed");
    std::string key = RandomKey();
    std::string request = "GET " + socketPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(request)) return base::Error::New("websocket handshake: send failed");
    std::string head;
    // Reads one byte at a time to stop exactly at the blank line. A larger read could swallow the
    // start of the first frame, which ReadExact would then never see.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return base::Error::New("websocket handshake: connection closed");
      head.push_back(c);
    }
    if (head.find(" 101 ") == std::string::npos) return base::Error::New("websocket handshake refused: " + head);
    return {};
  }

  // Evaluates a script expression in the page, waiting for a promise it
  // gives; the value comes back as JSON, a thrown error as an error with the
  // page's text.
  base::Result<base::Json> Evaluate(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A new id for each call ties the reply to its request. The reply to an earlier call that
    // timed out carries a lower id and is skipped below, as are events, which have none.
    const int64_t id = ++nextId_;
    base::Json msg = {{"id", id},
                      {"method", "Runtime.evaluate"},
                      {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
    if (!SendFrame(base::WriteJson(msg, {.escapeHtml = false}))) return base::Error::New("devtools: send failed");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto text = ReadMessage(deadline);
      if (!text.ok()) return text.error();
      auto reply = base::ParseJson(*text);
      if (!reply.ok() || !reply->is_object() || !reply->contains("id") || (*reply)["id"] != id) continue;
      // An error member means that the protocol request itself failed. A script that throws still
      // gets a normal result, with exceptionDetails inside it.
      if (reply->contains("error")) return base::Error::New("devtools: " + (*reply)["error"].dump());
      const base::Json& result = (*reply)["result"];
      if (result.contains("exceptionDetails")) {
        const base::Json& details = result["exceptionDetails"];
        std::string description = details.contains("exception") ? details["exception"].value("description", "") : "";
        // A thrown value that isn't an object, such as a plain string, brings no description, so
        // the general text of the details stands in.
        if (description.empty()) description = details.value("text", "exception");
        return base::Error::New(description);
      }
      const base::Json& value = result["result"];
      // A script that gives undefined has no value member in its reply and comes back as JSON
      // null.
      return value.contains("value") ? value["value"] : base::Json();
    }
  }

  // Waits until the page's bridge answers; the first document may still be
  // replaced by the program's page meanwhile.
  base::Error WaitForBridge(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A try can fail because its document was replaced while the script ran, so an error only
      // leads to another round. The deadline is checked between tries, so the wait can outlast the
      // timeout by about one try of 15 s.
      auto r = Evaluate(WithHostApp("return typeof App.Bootstrap;"), std::chrono::seconds(15));
      if (r.ok() && *r == "function") return {};
      if (std::chrono::steady_clock::now() > deadline) {
        return base::Error::New("the page's bridge did not come up: " + (r.ok() ? r->dump() : r.error().message()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Can be called repeatedly: -1 marks the socket as closed, and the destructor then does nothing
  // more.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Gives a connected socket that the caller has to close, or -1 with nothing left open.
  static int Dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    // Sends small frames at once instead of holding them back until earlier data is acknowledged,
    // which would slow each short request.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  static base::Result<std::string> HttpGet(int port, const std::string& path) {
    int fd = Dial(port);
    if (fd < 0) return base::Error::New("connect failed");
    // Limits each recv to two seconds. A silent endpoint then ends the read loop, and Connect can
    // try again.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // The endpoint keeps the connection open: read the head, then its length.
    std::string out;
    char buf[4096];
    // head stays npos until the blank line has arrived; want is the body length, and stays 0 if
    // the head doesn't give one.
    size_t head = std::string::npos, want = 0;
    for (;;) {
      if (head == std::string::npos && (head = out.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = base::ToLower(out.substr(0, head));
        size_t at = lower.find("content-length:");
        if (at == std::string::npos) break;
        // 15 is the length of "content-length:", and stoul skips the space after it. The head was
        // lowercased because header names may come in any case.
        want = std::stoul(lower.substr(at + 15));
      }
      // The 4 is the blank line's \r\n\r\n. With head at 100 and a length of 500, the body starts
      // at 104 and is complete at 604 bytes.
      if (head != std::string::npos && out.size() >= head + 4 + want) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    ::close(fd);
    if (head == std::string::npos) return base::Error::New("malformed answer");
    return out.substr(head + 4, want);
  }

  // The WebSocket handshake asks for 16 random bytes in Base64, which makes 24 characters.
  static std::string RandomKey() {
    std::random_device rd;
    std::string bytes(16, '\0');
    for (char& c : bytes) c = static_cast<char>(rd());
    return base::Base64Encode(bytes);
  }

  bool SendAll(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      // send may take only part of the data, so the loop goes on from what was accepted.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the test process.
      ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }

  // One masked text frame, as clients send them.
  bool SendFrame(const std::string& payload, uint8_t opcode = 0x1) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t n = payload.size();
    // Lengths below 126 fit in the second byte. Otherwise 126 or 127 there announces a 2 or 8 byte
    // length, highest byte first: 300 is sent as 126, then 0x01 and 0x2C. The 0x80 bit says that a
    // mask follows.
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    // The receiver undoes this with the four bytes just sent, counting from the start of the
    // payload, so byte i has to use mask[i % 4].
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return SendAll(frame);
  }

  // Takes bytes from buffered_ first and goes to the socket only when it is empty. One recv may
  // bring several frames; what this call doesn't need stays for the next. For n = 0 it returns at
  // once, which covers empty payloads.
  base::Error ReadExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
      if (buffered_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::Error::New("devtools: no answer in time");
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the remaining time decides
        // whether to wait again or give up.
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) return base::Error::New("devtools: connection closed");
        buffered_.append(buf, size_t(got));
      }
      // With 10 bytes wanted and 4 buffered, this copies 4 and the loop waits for the other 6.
      size_t take = std::min(n, buffered_.size());
      std::copy(buffered_.begin(), buffered_.begin() + long(take), out);
      buffered_.erase(0, take);
      out += take;
      n -= take;
    }
    return {};
  }

  // The next whole text message; pings are answered, other control frames skipped.
  base::Result<std::string> ReadMessage(std::chrono::steady_clock::time_point deadline) {
    // Collects the fragments of one message. Control frames may come between them, so those are
    // handled without touching it.
    std::string message;
    for (;;) {
      unsigned char h[2];
      if (auto err = ReadExact(reinterpret_cast<char*>(h), 2, deadline)) return err;
      const bool fin = h[0] & 0x80;
      const uint8_t opcode = h[0] & 0x0F;
      // Frames from a server are not masked, so the payload follows the length directly, with no
      // mask to read.
      uint64_t n = h[1] & 0x7F;
      if (n == 126 || n == 127) {
        unsigned char ext[8];
        const size_t width = n == 126 ? 2 : 8;
        if (auto err = ReadExact(reinterpret_cast<char*>(ext), width, deadline)) return err;
        n = 0;
        // Builds the number from the highest byte down: 0x01 and 0x2C give 1, then 1 * 256 + 44 =
        // 300.
        for (size_t i = 0; i < width; ++i) n = (n << 8) | ext[i];
      }
      // The payload is read before the opcode is acted on. Even a skipped frame is thus fully
      // consumed, and the next read starts at a frame header.
      std::string payload(n, '\0');
      if (auto err = ReadExact(payload.data(), n, deadline)) return err;
      if (opcode == 0x9) {
        // A pong has to return the ping's own payload.
        SendFrame(payload, 0xA);
        continue;
      }
      if (opcode == 0x8) return base::Error::New("devtools: socket closed by the page");
      if (opcode >= 0x8) continue;
      message += payload;
      if (fin) return message;
    }
  }

  int fd_ = -1;
  int64_t nextId_ = 0;
  // Bytes received but not yet consumed. They carry over between ReadExact calls, and so from one
  // Evaluate to the next.
  std::string buffered_;
};

}  // namespace velmora::testing
