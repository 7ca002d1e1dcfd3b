/*
 * Starts child processes with fork and exec and tracks each one through a Process object. Spawn
 * makes the requested pipes plus a private report pipe, forks, and learns from that pipe whether
 * the exec worked before it hands the pid and pipe ends to the Process. Wait, TryWait, Kill and
 * the destructor share status_: once it is set, the child has been reaped and none of them touches
 * the pid again.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/process.h"

extern char** environ;

namespace velmora::base {
namespace {

// Resetting to -1 makes a second close harmless, which the destructor needs after CloseStdin.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child that exits with 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

// Destroying the object kills a program that is still running, so the holder must keep it until
// the child is done.
Process::~Process() {
  CloseFd(stdin_);
  CloseFd(stdout_);
  CloseFd(stderr_);
  // Reap a child that is still running so no zombie is left behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

void Process::CloseStdin() { CloseFd(stdin_); }

// Blocks without reading the pipes: a child stuck on a full stdout pipe that nobody drains never
// exits. The status is kept because a child can be reaped only once.
Result<int> Process::Wait() {
  if (status_) return *status_;
  int st = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Error::New(std::string("wait: ") + std::strerror(errno));
  }
  status_ = DecodeStatus(st);
  return *status_;
}

std::optional<int> Process::TryWait() {
  if (status_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = DecodeStatus(st);
  return status_;
}

Error Process::Kill() {
  // After the reap the system may give the pid to another process, so no signal is sent.
  if (status_) return Error();
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Error::New(std::string("kill: ") + std::strerror(errno));
  return Error();
}

Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Error::New("exec: no command");
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if ((o.stdinMode == Stdio::kPipe && ::pipe2(in, O_CLOEXEC) != 0) ||
      (o.stdoutMode == Stdio::kPipe && ::pipe2(out, O_CLOEXEC) != 0) ||
      (o.stderrMode == Stdio::kPipe && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because the closes may change errno.
    int e = errno;
    closeAll();
    return Error::New(std::string("pipe: ") + std::strerror(e));
  }
  // Built before the fork, since allocating memory is not async-signal-safe in the child. The
  // pointers borrow from the strings in o.
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return Error::New(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    // Any descriptor we use may itself be 0, 1 or 2 when the parent runs with
    // a standard descriptor closed; each is first moved above 2, so that no
    // dup2 below replaces a descriptor that a later one still needs.
    int reportFd = report[1];
    auto lift = [](int fd) { return fd >= 0 && fd <= 2 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; };
    reportFd = lift(reportFd);
    // Sends the error number to the parent. _exit skips the exit handlers and stdio buffers copied
    // from it.
    auto fail = [&](int e) {
      (void)!::write(reportFd, &e, sizeof e);
      ::_exit(127);
    };
    if (reportFd < 0) ::_exit(127);
    struct Plan {
      Stdio mode;
      int pipeEnd;
      int flags;
    };
    const Plan plans[3] = {{o.stdinMode, in[0], O_RDONLY}, {o.stdoutMode, out[1], O_WRONLY},
                           {o.stderrMode, err[1], O_WRONLY}};
    // Every source carries close-on-exec: after exec only the targets remain.
    int sources[3] = {-1, -1, -1};
    for (int target = 0; target < 3; ++target) {
      const Plan& plan = plans[target];
      int fd = -1;
      if (plan.mode == Stdio::kPipe) {
        fd = plan.pipeEnd;
      } else if (plan.mode == Stdio::kNull) {
        fd = ::open("/dev/null", plan.flags | O_CLOEXEC);
        if (fd < 0) fail(errno);
      } else {
        continue;
      }
      sources[target] = lift(fd);
      if (sources[target] < 0) fail(errno);
    }
    // Runs once all sources are above 2, so source and target differ and dup2 makes a copy without
    // close-on-exec.
    for (int target = 0; target < 3; ++target) {
      if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) fail(errno);
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (!o.workingDir.empty() && ::chdir(o.workingDir.c_str()) != 0) fail(errno);
    // execvp reads PATH from environ, so the name lookup uses the new environment too.
    if (o.env) {
      environ = envp.data();
    }
    ::execvp(argv[0], argv.data());
    fail(errno);
  }
  // A successful exec closes the child's write end and the read below returns 0; with the parent's
  // copy still open it would block forever.
  CloseFd(report[1]);
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  CloseFd(report[0]);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  // A whole int means the child failed before or in exec. It is reaped here because no Process
  // will exist to do it.
  if (n == sizeof childErr) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    CloseFd(in[1]);
    CloseFd(out[0]);
    CloseFd(err[0]);
    return Error::New("exec " + o.argv[0] + ": " + std::strerror(childErr));
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdin_ = in[1];
  p->stdout_ = out[0];
  p->stderr_ = err[0];
  return p;
}

Result<int> RunToExit(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  o.stdoutMode = Stdio::kNull;
  o.stderrMode = Stdio::kNull;
  auto p = Spawn(o);
  if (!p.ok()) return p.error();
  return (*p)->Wait();
}

}  // namespace velmora::base
