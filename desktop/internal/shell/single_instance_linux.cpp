// One instance per user session: the running instance holds an exclusive
// lock on a file beside a user-private local socket and listens on that
// socket; a second launch hands its arguments and working folder over the
// socket and ends.
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "internal/shell/shell_linux.h"

namespace velmora::shell {

namespace {

// A launch line longer than this is not one of ours.
constexpr qsizetype kMaxLaunchLine = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready for events or the deadline passed.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool HandOverToRunningInstance(const std::string& socketPath, const LaunchRequest& request, int timeoutMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // A missing socket, or one left by a crash (nobody accepts), means no
  // instance is running.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return false;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string message = EncodeLaunchRequest(request);
  size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd.get(), POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }

  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    char chunk[256];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
    if (n > 0) {
      answer.append(chunk, size_t(n));
      if (answer.size() > kLaunchAck.size()) break;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd.get(), POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return answer == kLaunchAck;
}

InstanceLock::~InstanceLock() { ::close(fd_); }

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::TryAcquire(const std::string& lockPath) {
  // Close-on-exec: a child must never keep the lock alive after us.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("open single-instance lock " + lockPath + ": " + std::strerror(errno));
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return base::Error::New("lock " + lockPath + ": " + std::strerror(e));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

base::Result<InstanceClaim> ClaimInstance(const std::string& socketPath, const LaunchRequest& request,
                                          std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (HandOverToRunningInstance(socketPath, request, int(std::max<int64_t>(left.count(), 1)))) {
      return InstanceClaim{.handedOver = true};
    }
    auto lock = InstanceLock::TryAcquire(socketPath + ".lock");
    if (!lock.ok()) return lock.error();
    if (*lock) return InstanceClaim{.lock = std::move(*lock)};
    // Another launch holds the lock and is still on its way to listening.
    if (Clock::now() >= deadline) return InstanceClaim{};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

InstanceServer::InstanceServer(std::function<void(LaunchRequest)> onLaunch) : onLaunch_(std::move(onLaunch)) {}

InstanceServer::~InstanceServer() { Close(); }

base::Error InstanceServer::Listen(const std::string& socketPath) {
  const QString name = QString::fromStdString(socketPath);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) {
    base::Error err = base::Error::New("listen on single-instance socket " + socketPath + ": " +
                                       server_->errorString().toStdString());
    server_.reset();
    return err;
  }
  QLocalServer* server = server_.get();
  QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      auto buffer = std::make_shared<QByteArray>();
      auto answered = std::make_shared<bool>(false);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer, answered] {
        if (*answered) {
          socket->readAll();
          return;
        }
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf('\n');
        if (end < 0) {
          if (buffer->size() > kMaxLaunchLine) socket->abort();
          return;
        }
        const std::string line = buffer->left(end).toStdString();
        buffer->clear();
        *answered = true;
        // Only a launch this instance takes is acknowledged: a line it cannot
        // read is refused by closing without the answer, so its sender does
        // not take it for handed over.
        auto request = DecodeLaunchRequest(line);
        if (!request.ok()) {
          std::fprintf(stderr, "shell: second launch refused: %s\n", request.error().message().c_str());
          socket->abort();
          return;
        }
        socket->write(kLaunchAck.data(), qint64(kLaunchAck.size()));
        socket->disconnectFromServer();
        if (onLaunch_) onLaunch_(std::move(*request));
      });
    }
  });
  return {};
}

void InstanceServer::Close() {
  if (server_) server_->close();
  server_.reset();
}

}  // namespace velmora::shell
