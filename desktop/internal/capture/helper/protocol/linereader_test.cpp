/*
 * Runs the line reader over real pipes and over scripted read callbacks, to pin how it splits
 * lines, drops over-long ones and tells the end of input from a failed read. PipeFeed supplies the
 * bytes from a thread of its own, and Drain turns the results into tagged strings that a test
 * compares in one go. Interrupted reads, one-byte reads and a failure in mid-line come from
 * callbacks, which give them on demand. A feed has to outlive the reads from it, because its
 * destructor closes the descriptor that the reader merely borrows.
 */
#include "internal/capture/helper/protocol/linereader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "internal/capture/helper/protocol/protocol.h"

namespace velmora::capturehelperprotocol {
namespace {

// Writes data into a pipe from a task of its own and closes the write end,
// so the reader sees the end of input after the data.
class PipeFeed {
 public:
  explicit PipeFeed(std::string data) {
    ::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not end the test
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    // The thread alone closes the write end, and that close gives the reader its end of input. The
    // largest test sends over 7 MiB, far more than a pipe holds, so writing it before the first
    // read would block for good.
    writer_ = std::thread([w = fds[1], data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(w, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // reader went away
        off += static_cast<size_t>(n);
      }
      ::close(w);
    });
  }
  // The read end is closed before the join: a writer blocked on a full pipe then fails with EPIPE
  // and leaves its loop, while joining first could wait forever.
  ~PipeFeed() {
    ::close(readFd_);
    writer_.join();
  }
  int fd() const { return readFd_; }

 private:
  int readFd_ = -1;
  std::thread writer_;
};

// Every result until the end of input, lines as "L:<line>", dropped lines as "E:<error>".
std::vector<std::string> Drain(LineReader& r) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    LineResult res = r.Next();
    if (res.isEof()) return out;
    out.push_back(res.isLine() ? "L:" + res.line : "E:" + res.error.message());
    // A read failure comes back on every further call, so it is recorded once and ends the run; a
    // dropped line is followed by more results.
    if (res.isError() && !res.error.Is(ErrLineTooLong())) return out;
  }
  ADD_FAILURE() << "reader never reached the end";
  return out;
}

TEST(LineReader, SplitsLinesAndReportsTheEndOnce) {
  PipeFeed feed("a\nb\r\n\n{\"type\":\"stop\"}\nlast");
  LineReader r(feed.fd());
  EXPECT_EQ(Drain(r), (std::vector<std::string>{"L:a", "L:b", "L:", "L:{\"type\":\"stop\"}", "L:last"}));
  EXPECT_TRUE(r.Next().isEof());  // the end stays the end
}

TEST(LineReader, EndOfInputIsNotABadLine) {
  PipeFeed empty("");
  LineReader atEnd(empty.fd());
  EXPECT_TRUE(atEnd.Next().isEof());

  // An event reader skips what does not decode and goes on to the end.
  PipeFeed feed("garbage\n{\"type\":\"state\"}\n{\"type\":\n");
  LineReader r(feed.fd());
  std::vector<std::string> events;
  int skipped = 0;
  for (LineResult res = r.Next(); !res.isEof(); res = r.Next()) {
    // Both bad inputs are whole lines to the reader; "garbage" and the cut-off object fail in
    // DecodeLine, which makes the two skipped.
    ASSERT_TRUE(res.isLine());
    auto ev = DecodeLine<NativePublisherEvent>(res.line);
    if (ev.ok()) {
      events.push_back(ev->type);
    } else {
      ++skipped;
    }
  }
  EXPECT_EQ(events, std::vector<std::string>{"state"});
  EXPECT_EQ(skipped, 2);
}

TEST(LineReader, DropsOverLongLinesAndReadsOn) {
  const std::string tooLong = "E:" + ErrLineTooLong().message();
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"at the limit", std::string(16, 'x') + "\nok\n", {"L:" + std::string(16, 'x'), "L:ok"}},
      {"one over", std::string(17, 'x') + "\nok\n", {tooLong, "L:ok"}},
      {"far over", std::string(1000, 'x') + "\nok\n" + std::string(40, 'y') + "\n", {tooLong, "L:ok", tooLong}},
      {"over at the end", "ok\n" + std::string(100, 'z'), {"L:ok", tooLong}},
  };
  for (const auto& c : cases) {
    PipeFeed feed(c.input);
    // The buffer grows from 4 bytes to 8, 16 and then 17, one more than the limit: 16 bytes and
    // their line end just fit, while a 17th byte that is no line end marks the line as over-long.
    LineReader r(feed.fd(), 16, 4);
    EXPECT_EQ(Drain(r), c.want) << c.name;
  }
}

TEST(LineReader, FullSizeLinesThroughAPipe) {
  std::string big(3 << 20, 'a');
  std::string huge(kMaxEventLineBytes + 1, 'b');
  PipeFeed feed(big + "\n" + huge + "\nafter\n");
  LineReader r(feed.fd());
  LineResult first = r.Next();
  ASSERT_TRUE(first.isLine());
  EXPECT_EQ(first.line.size(), big.size());
  LineResult second = r.Next();
  ASSERT_TRUE(second.isError());
  EXPECT_TRUE(second.error.Is(ErrLineTooLong()));
  LineResult third = r.Next();
  ASSERT_TRUE(third.isLine());
  EXPECT_EQ(third.line, "after");
  EXPECT_TRUE(r.Next().isEof());
}

TEST(LineReader, InterruptedAndShortReadsKeepLinesWhole) {
  std::string data = "first line\r\nsecond\n";
  size_t pos = 0;
  bool interrupt = true;
  LineReader r(
      [&](char* buf, size_t n) -> ssize_t {
        if (n == 0) return 0;
        // The first call and every second one after it fail with EINTR; the calls between give a
        // single byte.
        interrupt = !interrupt;
        if (!interrupt) {
          errno = EINTR;
          return -1;
        }
        if (pos == data.size()) return 0;
        buf[0] = data[pos++];
        return 1;
      },
      64, 2);
  EXPECT_EQ(Drain(r), (std::vector<std::string>{"L:first line", "L:second"}));
}

TEST(LineReader, ReadFailureIsAnErrorNotTheEnd) {
  LineReader r(-1);
  LineResult res = r.Next();
  ASSERT_TRUE(res.isError());
  EXPECT_FALSE(res.error.Is(ErrLineTooLong()));
  EXPECT_EQ(res.error.message(), std::string("read: ") + std::strerror(EBADF));
  // The reader keeps the failure, so this call returns it without reading again.
  EXPECT_TRUE(r.Next().isError());
}

TEST(LineReader, PartialLineCutOffByAReadErrorIsAnError) {
  // Whole lines before the failure still arrive; the bytes after the last
  // line end never pass for a complete line.
  std::string data = "whole\npart";
  size_t pos = 0;
  // Starting with 4 bytes of room, the reads give "whol", "e\npa" and "rt", so "part" is already
  // buffered when EIO comes.
  LineReader r(
      [&](char* buf, size_t n) -> ssize_t {
        if (pos == data.size()) {
          errno = EIO;
          return -1;
        }
        size_t take = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, take);
        pos += take;
        return ssize_t(take);
      },
      64, 4);
  LineResult first = r.Next();
  ASSERT_TRUE(first.isLine());
  EXPECT_EQ(first.line, "whole");
  LineResult cut = r.Next();
  ASSERT_TRUE(cut.isError()) << cut.line;
  EXPECT_EQ(cut.error.message(), std::string("read: ") + std::strerror(EIO));
  EXPECT_TRUE(r.Next().isError());
}

}  // namespace
}  // namespace velmora::capturehelperprotocol
