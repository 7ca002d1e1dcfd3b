// Reads the protocol's lines from a byte stream (a pipe end, usually), telling
// the end of input apart from a failure. A line longer than the limit is
// dropped whole and reported once as ErrLineTooLong(), after which reading
// goes on with the next line, so an over-long line never stalls a reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.h"

namespace velmora::capturehelperprotocol {

// Limits of the desktop program's event reader.
inline constexpr size_t kMaxEventLineBytes = 4 << 20;
inline constexpr size_t kInitialLineBuffer = 64 << 10;

// The error of a dropped over-long line (compare with Is).
const base::Error& ErrLineTooLong();

struct LineResult {
  enum class Kind { kLine, kEof, kError };
  Kind kind = Kind::kEof;
  std::string line;   // without its line end ("\n" or "\r\n")
  base::Error error;  // for kError

  bool isLine() const { return kind == Kind::kLine; }
  bool isEof() const { return kind == Kind::kEof; }
  bool isError() const { return kind == Kind::kError; }
};

class LineReader {
 public:
  // Reads up to n bytes into buf: the count, 0 at the end, or -1 with errno set.
  using ReadFn = std::function<ssize_t(char* buf, size_t n)>;

  // Reads the file descriptor (not owned; the caller closes it).
  explicit LineReader(int fd, size_t maxLineBytes = kMaxEventLineBytes, size_t initialBuffer = kInitialLineBuffer);
  LineReader(ReadFn read, size_t maxLineBytes = kMaxEventLineBytes, size_t initialBuffer = kInitialLineBuffer);

  // The next line; a last line without a line end still counts at the end of
  // input, but a partial line cut off by a read failure is reported as that
  // failure. After the end or a read failure every further call gives the
  // same result again.
  LineResult Next();

 private:
  LineResult Take(size_t stop, size_t next);

  ReadFn read_;
  size_t maxLine_;
  std::vector<char> buf_;
  size_t begin_ = 0;    // first unconsumed byte
  size_t end_ = 0;      // one past the last buffered byte
  size_t scanned_ = 0;  // bytes from begin_ known to hold no "\n"
  bool dropping_ = false;  // inside an over-long line
  bool eof_ = false;
  base::Error readError_;
};

}  // namespace velmora::capturehelperprotocol
